# One bounded fuzzer run for CTest: RUNS inputs from the seed corpus CORPUS,
# with a fixed seed; new inputs and findings go to SCRATCH, so the seeds
# stay as written. A finding fails the test and names the file to replay:
#   FUZZER SCRATCH/crash-...
file(MAKE_DIRECTORY ${SCRATCH} ${CORPUS})
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -print_final_stats=1 -artifact_prefix=${SCRATCH}/ ${SCRATCH} ${CORPUS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER}: a finding (exit ${result}); its input is in ${SCRATCH}")
endif()

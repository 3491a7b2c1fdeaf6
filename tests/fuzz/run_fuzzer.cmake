# One bounded fuzzer run for CTest: RUNS inputs from the seed corpus CORPUS
# (a folder, or a zip unpacked first), with a fixed seed; new inputs and
# findings go to SCRATCH, so the seeds stay as written. OPTIONS, when given,
# is the fuzzer's .options file of the cluster build: its dictionary and
# max_len are passed on. A finding fails the test and names the file to
# replay:
#   FUZZER SCRATCH/crash-...
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(_corpus ${CORPUS})
if(NOT CORPUS MATCHES "\\.zip$")
  file(MAKE_DIRECTORY ${CORPUS})  # a fuzzer without seeds starts from an empty folder
endif()
if(CORPUS MATCHES "\\.zip$")
  set(_corpus ${SCRATCH}-seeds)
  file(REMOVE_RECURSE ${_corpus})
  file(MAKE_DIRECTORY ${_corpus})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${CORPUS} WORKING_DIRECTORY ${_corpus} RESULT_VARIABLE unpacked)
  if(NOT unpacked EQUAL 0)
    message(FATAL_ERROR "${CORPUS}: cannot unpack it")
  endif()
endif()
set(_flags)
if(DEFINED OPTIONS)
  get_filename_component(_dir ${OPTIONS} DIRECTORY)
  file(STRINGS ${OPTIONS} _lines)
  foreach(line IN LISTS _lines)
    if(line MATCHES "^dict = (.+)$")
      list(APPEND _flags -dict=${_dir}/${CMAKE_MATCH_1})
    elseif(line MATCHES "^max_len = ([0-9]+)$")
      list(APPEND _flags -max_len=${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -print_final_stats=1 ${_flags} -artifact_prefix=${SCRATCH}/ ${SCRATCH} ${_corpus}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER}: a finding (exit ${result}); its input is in ${SCRATCH}")
endif()

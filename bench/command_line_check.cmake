# Runs korvel_bench with ARGS (separated by '|') and checks its exit status
# and that its output (standard output and error) matches EXPECTED.
#   cmake -DBENCH=korvel_bench -DARGS=a|b -DSTATUS=2 -DEXPECTED=regex -P command_line_check.cmake
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${BENCH} ${args} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 60)
if(NOT status STREQUAL "${STATUS}")
  message(FATAL_ERROR "korvel_bench ${args}: exit status ${status}, expected ${STATUS}\n${out}${err}")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECTED}")
  message(FATAL_ERROR "korvel_bench ${args}: output does not match \"${EXPECTED}\":\n${out}${err}")
endif()

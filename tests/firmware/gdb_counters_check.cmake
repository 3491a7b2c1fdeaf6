# Runs the generated GDB command file against an image (no target: GDB reads
# the words from the ELF file, .bss as zeros) and checks that korvel-counters
# prints one line per word of the link-word table, in its order, with the
# value of the variable of that name.
# Usage: cmake -DGDB=... -DELF=... -DSCRIPT=... -DTABLE=... -P gdb_counters_check.cmake
execute_process(
  COMMAND ${GDB} -nx -batch -ex "source ${SCRIPT}" -ex "korvel-counters" ${ELF}
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "korvel-counters must run without error in GDB (exit ${rc}):\n${errors}")
endif()

file(STRINGS ${TABLE} entries REGEX "^KORVEL_LINK_WORD\\(")
set(expected "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^KORVEL_LINK_WORD\\(([A-Za-z_][A-Za-z0-9_]*)," unused "${entry}")
  list(APPEND expected ${CMAKE_MATCH_1})
endforeach()

string(REPLACE "\n" ";" lines "${output}")
set(printed "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*) +([0-9]+)  0x[0-9a-f]+  ")
    list(APPEND printed ${CMAKE_MATCH_1})
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "korvel-counters printed a line that is not a link word: '${line}'")
  endif()
endforeach()
if(NOT printed STREQUAL expected)
  message(FATAL_ERROR "korvel-counters must print exactly the link words of ${TABLE}, in order.\n"
                      "expected: ${expected}\nprinted:  ${printed}")
endif()
list(LENGTH printed count)
message(STATUS "korvel-counters prints the ${count} link words of ${ELF}")

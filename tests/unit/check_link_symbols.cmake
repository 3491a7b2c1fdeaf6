# Checks one host object of the main module with nm: every variable of the
# link state is an external symbol under its own name and of its own size,
# and none of the link logic's private functions is external.
#
#   cmake -DNM=nm -DOBJECT=main.o -DTABLE=link_counters.def [-DSANITIZED=ON] -P check_link_symbols.cmake
#
# AddressSanitizer (clang) pads every global with a redzone that nm counts in
# its size; for such an object a symbol must be at least its own size.

foreach(var NM OBJECT TABLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_link_symbols: ${var} is not set")
  endif()
endforeach()

# The scalar words with their sizes come from the link-word table; the four
# buffers are the rest of the link state.
file(STRINGS ${TABLE} rows REGEX "^KORVEL_LINK_WORD\\(")
set(expected "rx_byte=1" "idle_chunk=32" "rx_ring=256" "line_buffer=96")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^KORVEL_LINK_WORD\\(([a-z_]+), \"([a-z0-9_ ]+)\"")
    message(FATAL_ERROR "check_link_symbols: cannot read the table row: ${row}")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(type ${CMAKE_MATCH_2})
  if(type MATCHES "uint32_t$")
    list(APPEND expected "${name}=4")
  elseif(type MATCHES "uint8_t$")
    list(APPEND expected "${name}=1")
  else()
    message(FATAL_ERROR "check_link_symbols: no size known for the type \"${type}\" of ${name}")
  endif()
endforeach()
list(LENGTH expected count)
if(NOT count EQUAL 26)
  message(FATAL_ERROR "check_link_symbols: the link state has 26 variables, the table gives ${count}")
endif()

execute_process(COMMAND ${NM} --defined-only --print-size ${OBJECT}
  OUTPUT_VARIABLE listing RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "check_link_symbols: ${NM} failed on ${OBJECT}")
endif()
string(REPLACE "\n" ";" lines "${listing}")

set(failures "")
foreach(entry IN LISTS expected)
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 name)
  list(GET pair 1 size)
  set(found "")
  foreach(line IN LISTS lines)
    # address size type name
    if(line MATCHES "^[0-9a-f]+ ([0-9a-f]+) ([A-Za-z]) ${name}$")
      set(found "${CMAKE_MATCH_2}")
      math(EXPR actual "0x${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(found STREQUAL "")
    string(APPEND failures "  ${name}: no symbol under its own name (internal, or renamed)\n")
  elseif(NOT found MATCHES "^[BDGS]$")
    string(APPEND failures "  ${name}: symbol type ${found}, not an external variable\n")
  elseif(SANITIZED AND actual LESS size)
    string(APPEND failures "  ${name}: ${actual} bytes, the link state gives ${size}\n")
  elseif(NOT SANITIZED AND NOT actual EQUAL size)
    string(APPEND failures "  ${name}: ${actual} bytes, the link state gives ${size}\n")
  endif()
endforeach()

# C++ names: a private function is mangled with the internal-linkage
# prefix (_ZL) or inlined away; an external one would be _Z<len><name> or,
# with C linkage, the plain name.
foreach(name Start_Rx Ring_Push Ring_Pop Service_Recovery Feed_Byte Process_Line Hex_Value)
  string(LENGTH ${name} length)
  foreach(line IN LISTS lines)
    if(line MATCHES " [A-Z] (_Z${length}${name}[A-Za-z0-9_]*|${name})$")
      string(APPEND failures "  ${name}: external (${CMAKE_MATCH_1}); the link logic keeps it private\n")
    endif()
  endforeach()
endforeach()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "link state and link logic in ${OBJECT}:\n${failures}")
endif()
message(STATUS "26 link variables external by name, no private function external")

# Prints the size of a firmware image: the toolchain's own report, then the
# flash it occupies (vector table, code, constants, tables and the load image
# of .data) and its static RAM (.data + .bss, without the heap and stack
# reservation).
# Usage: cmake -DSIZE=<arm-none-eabi-size> -DELF=<image.elf> -P firmware_size.cmake
execute_process(COMMAND ${SIZE} ${ELF} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SIZE} failed on ${ELF}")
endif()
execute_process(COMMAND ${SIZE} -A -d ${ELF} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SIZE} -A failed on ${ELF}")
endif()

set(flash_end 134217728)  # 0x08000000, the start of flash
set(data 0)
set(bss 0)
set(reserved 0)
string(REPLACE "\n" ";" lines "${sections}")
foreach(line IN LISTS lines)
  if(line MATCHES "^(\\.[A-Za-z0-9_.]+) +([0-9]+) +([0-9]+)")
    set(section ${CMAKE_MATCH_1})
    set(bytes ${CMAKE_MATCH_2})
    set(address ${CMAKE_MATCH_3})
    if(section STREQUAL ".data")
      math(EXPR data "${data} + ${bytes}")
    elseif(section STREQUAL ".bss")
      math(EXPR bss "${bss} + ${bytes}")
    elseif(section STREQUAL "._user_heap_stack")
      math(EXPR reserved "${reserved} + ${bytes}")
    elseif(address GREATER_EQUAL 134217728 AND address LESS 268435456)  # 0x08000000 to 0x10000000
      math(EXPR end "${address} + ${bytes}")
      if(end GREATER flash_end)
        set(flash_end ${end})
      endif()
    endif()
  endif()
endforeach()
# Flash from its start to the end of the last section placed there, padding
# included, then the load image of .data.
math(EXPR flash "${flash_end} - 134217728 + ${data}")
math(EXPR ram "${data} + ${bss}")
get_filename_component(name ${ELF} NAME_WE)
message(STATUS "${name}: flash ${flash} bytes, static RAM ${ram} bytes (.data ${data} + .bss ${bss}), "
               "heap and stack reservation ${reserved} bytes")

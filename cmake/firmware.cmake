# The two firmware images, korvel_chunk (KORVEL_IDLE_IT=1: reception to idle
# line) and korvel_byte (KORVEL_IDLE_IT=0: one byte per reception), built with
# the arm-none-eabi toolchain and newlib-nano. Everything but the main module
# is compiled once, as object libraries, and linked into both images; only
# main.cpp is compiled twice, once per variant.
#
# Per image: <name>.elf, .hex (Intel HEX), .bin, .map and a size report.
# flash_chunk / flash_byte (and flash, for KORVEL_FLASH_IMAGE) program a board
# through OpenOCD and an ST-LINK.
enable_language(ASM)

set(KORVEL_FIRMWARE_OPT -Os CACHE STRING "Optimisation level of the firmware images")
set(KORVEL_FLASH_IMAGE korvel_chunk CACHE STRING "Image that the flash target programs")
set(KORVEL_OPENOCD openocd CACHE STRING "OpenOCD executable")

# The images carry their own optimisation and full debug information, whatever
# the build type; no build type adds flags of its own (such as -DNDEBUG).
foreach(lang C CXX ASM)
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${config} "")
  endforeach()
endforeach()
add_compile_options(${KORVEL_FIRMWARE_OPT} -g3)
# The firmware tests what snprintf returns (a reply length outside 1 to 31
# counts a transmit failure and sends nothing). Without this option GCC works
# the range of the result out from the format string and drops the test, so a
# C library whose snprintf failed would have the reply buffer's stack bytes
# sent. tests/firmware checks in the emulator that the test is in the images.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fno-printf-return-value>)

add_subdirectory(platform)

# Board files: pins, USART1, handlers, heap hook, system start-up.
add_library(korvel_board OBJECT
  Core/Src/gpio.cpp
  Core/Src/usart.cpp
  Core/Src/stm32f3xx_hal_msp.cpp
  Core/Src/system_stm32f3xx.cpp
  Core/Src/stm32f3xx_it.cpp
  Core/Src/sysmem.cpp)
target_link_libraries(korvel_board PUBLIC korvel_platform_chip)
korvel_warnings(korvel_board)

add_library(korvel_startup OBJECT startup_stm32f303xc.s)
# Without debug information: the assembler describes every weak handler alias
# as a function of its own, so that a debugger finds two functions named
# USART1_IRQHandler (the alias and the handler that overrides it) and sets two
# breakpoint locations where there is one function.
target_compile_options(korvel_startup PRIVATE -Wall -Werror -g0)

set(KORVEL_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/STM32F303XC_FLASH.ld)

# The link words a debugger reads by name, as a GDB command file.
include(${PROJECT_SOURCE_DIR}/tools/gdb/korvel_counters.cmake)
korvel_gdb_counters(${PROJECT_SOURCE_DIR}/protocol/link_counters.def ${CMAKE_BINARY_DIR}/korvel-counters.gdb)

function(korvel_image name idle_it)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  add_executable(${name} Core/Src/main.cpp)
  set_target_properties(${name} PROPERTIES SUFFIX .elf LINK_DEPENDS ${KORVEL_LINKER_SCRIPT})
  target_compile_definitions(${name} PRIVATE KORVEL_IDLE_IT=${idle_it})
  target_link_libraries(${name} PRIVATE korvel_board korvel_platform_chip korvel_startup)
  korvel_warnings(${name})
  target_link_options(${name} PRIVATE
    -T${KORVEL_LINKER_SCRIPT}
    -Wl,-Map=${dir}/${name}.map
    -Wl,--fatal-warnings
    -Wl,--print-memory-usage)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${dir}/${name}.hex
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${dir}/${name}.bin
    COMMAND ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DELF=$<TARGET_FILE:${name}>
            -P ${PROJECT_SOURCE_DIR}/cmake/firmware_size.cmake
    BYPRODUCTS ${dir}/${name}.hex ${dir}/${name}.bin ${dir}/${name}.map
    VERBATIM)

  string(REPLACE korvel_ "" short ${name})
  add_custom_target(flash_${short}
    COMMAND ${KORVEL_OPENOCD} -f interface/stlink.cfg -f target/stm32f3x.cfg
            -c "program $<TARGET_FILE:${name}> verify reset exit"
    DEPENDS ${name}
    USES_TERMINAL
    VERBATIM)
endfunction()

korvel_image(korvel_chunk 1)
korvel_image(korvel_byte 0)

add_custom_target(flash
  COMMAND ${KORVEL_OPENOCD} -f interface/stlink.cfg -f target/stm32f3x.cfg
          -c "program $<TARGET_FILE:${KORVEL_FLASH_IMAGE}> verify reset exit"
  DEPENDS ${KORVEL_FLASH_IMAGE}
  USES_TERMINAL
  VERBATIM)

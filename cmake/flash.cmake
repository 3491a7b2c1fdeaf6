# Programming a board from the top-level build: flash_chunk and flash_byte
# write that image through OpenOCD and verify it, then reset the board to
# run it; flash writes the one KORVEL_FLASH_IMAGE names. The images come
# from the firmware sub-build (korvel_images), built first.
#
# KORVEL_OPENOCD_CONFIG lists OpenOCD's configuration files for the board:
# by default an ST-LINK on SWD and the STM32F3 target, which any
# STM32F303 board with an ST-LINK takes; board/stm32f3discovery.cfg for
# the STM32F3DISCOVERY (docs/board.md).
set(KORVEL_OPENOCD openocd CACHE STRING "OpenOCD executable")
set(KORVEL_OPENOCD_CONFIG "interface/stlink.cfg;target/stm32f3x.cfg" CACHE STRING
  "OpenOCD configuration files for the board, a list")
set(KORVEL_FLASH_IMAGE korvel_chunk CACHE STRING "Image that the flash target programs")

set(_openocd_files)
foreach(config IN LISTS KORVEL_OPENOCD_CONFIG)
  list(APPEND _openocd_files -f ${config})
endforeach()

function(korvel_flash_target target image)
  add_custom_target(${target}
    COMMAND ${KORVEL_OPENOCD} ${_openocd_files} -c "program {${KORVEL_IMAGE_DIR}/${image}.elf} verify reset exit"
    COMMENT "Programming ${image}.elf into the board with OpenOCD"
    USES_TERMINAL
    VERBATIM)
  add_dependencies(${target} korvel_images)
endfunction()

korvel_flash_target(flash_chunk korvel_chunk)
korvel_flash_target(flash_byte korvel_byte)
korvel_flash_target(flash ${KORVEL_FLASH_IMAGE})

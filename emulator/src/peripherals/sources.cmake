# The peripheral models of the board emulator. Include this file and add
# KORVEL_EMU_PERIPHERAL_SOURCES to the emulator library; its public headers
# are under KORVEL_EMU_INCLUDE_DIR (korvel/emu/peripherals/*.hpp).
set(KORVEL_EMU_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../../include)
set(KORVEL_EMU_PERIPHERAL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/register_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rcc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash_interface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_blocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_line.cpp
)

/*
 * The UART driver's weak defaults: the board hook and the three callbacks
 * of the interrupt service do nothing here, and the firmware replaces them
 * by name at link time. They live apart from the driver so that the
 * compiler, which sees no body for them there, calls them as tail calls
 * from the end of the interrupt service.
 */
#include "stm32f3xx_hal.h"

extern "C" __weak void HAL_UART_MspInit(UART_HandleTypeDef *huart)
{
  UNUSED(huart);
}

extern "C" __weak void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart)
{
  UNUSED(huart);
}

extern "C" __weak void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef *huart, uint16_t Size)
{
  UNUSED(huart);
  UNUSED(Size);
}

extern "C" __weak void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart)
{
  UNUSED(huart);
}

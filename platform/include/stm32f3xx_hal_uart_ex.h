/* UART driver, extension: reception to idle line and its event callback. */
#ifndef KORVEL_STM32F3XX_HAL_UART_EX_H
#define KORVEL_STM32F3XX_HAL_UART_EX_H

#include "stm32f3xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

HAL_StatusTypeDef HAL_UARTEx_ReceiveToIdle_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size);
void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef *huart, uint16_t Size);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_STM32F3XX_HAL_UART_EX_H */

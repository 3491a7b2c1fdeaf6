/* USART1: the handle and its set-up. */
#ifndef KORVEL_USART_H
#define KORVEL_USART_H

#include "main.h"

#ifdef __cplusplus
extern "C" {
#endif

extern UART_HandleTypeDef huart1;

void MX_USART1_UART_Init(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_USART_H */

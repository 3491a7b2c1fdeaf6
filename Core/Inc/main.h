/* The firmware's shared header: the board signals and the fatal stop. */
#ifndef KORVEL_MAIN_H
#define KORVEL_MAIN_H

#include "stm32f3xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* User LED: push-pull output, low at start, toggled once per accepted frame. */
#define USER_LED_Pin GPIO_PIN_6
#define USER_LED_GPIO_Port GPIOB

/* The fatal stop: masks interrupts and spins until the next reset. */
[[noreturn]] void Error_Handler(void);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_MAIN_H */

/* General-purpose I/O, extension: alternate function numbers. */
#ifndef KORVEL_STM32F3XX_HAL_GPIO_EX_H
#define KORVEL_STM32F3XX_HAL_GPIO_EX_H

#define GPIO_AF7_USART1 ((uint8_t)0x07U)

#endif /* KORVEL_STM32F3XX_HAL_GPIO_EX_H */

/* Enabled in the configuration; the firmware calls no operation of it. */
#ifndef KORVEL_STM32F3XX_HAL_EXTI_H
#define KORVEL_STM32F3XX_HAL_EXTI_H

#include "stm32f3xx_hal_def.h"

#endif /* KORVEL_STM32F3XX_HAL_EXTI_H */

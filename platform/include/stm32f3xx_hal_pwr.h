/* Power control: the firmware only switches its clock on (RCC). */
#ifndef KORVEL_STM32F3XX_HAL_PWR_H
#define KORVEL_STM32F3XX_HAL_PWR_H

#include "stm32f3xx_hal_def.h"

#endif /* KORVEL_STM32F3XX_HAL_PWR_H */

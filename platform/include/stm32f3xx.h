/* STM32F3xx family header: picks the device and gives the register access
 * helpers. Every helper writes a register with a plain assignment, so no
 * compound assignment on a volatile object appears anywhere. */
#ifndef KORVEL_STM32F3XX_H
#define KORVEL_STM32F3XX_H

#if defined(STM32F303xC)
#include "stm32f303xc.h"
#else
#error "select the device: define STM32F303xC"
#endif

typedef enum
{
  RESET = 0U,
  SET = !RESET
} FlagStatus,
    ITStatus;

typedef enum
{
  DISABLE = 0U,
  ENABLE = !DISABLE
} FunctionalState;

#define SET_BIT(REG, BIT) ((REG) = (REG) | (BIT))
#define CLEAR_BIT(REG, BIT) ((REG) = (REG) & ~(BIT))
#define READ_BIT(REG, BIT) ((REG) & (BIT))
#define CLEAR_REG(REG) ((REG) = (0x0U))
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_REG(REG) ((REG))
#define MODIFY_REG(REG, CLEARMASK, SETMASK) \
  WRITE_REG((REG), ((READ_REG(REG) & (~(CLEARMASK))) | (SETMASK)))

#endif /* KORVEL_STM32F3XX_H */

/* Common definitions of the HAL layer: status codes, the handle lock. */
#ifndef KORVEL_STM32F3XX_HAL_DEF_H
#define KORVEL_STM32F3XX_HAL_DEF_H

#include <stddef.h>

#include "stm32f3xx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result of an operation; every value but HAL_OK is a failure. */
typedef enum
{
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U
} HAL_StatusTypeDef;

typedef enum
{
  HAL_UNLOCKED = 0x00U,
  HAL_LOCKED = 0x01U
} HAL_LockTypeDef;

#define HAL_MAX_DELAY 0xFFFFFFFFU

#define UNUSED(X) (void)(X)

#if defined(__GNUC__)
#define __weak __attribute__((weak))
#endif

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_STM32F3XX_HAL_DEF_H */

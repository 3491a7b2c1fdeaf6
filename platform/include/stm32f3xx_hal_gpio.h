/* General-purpose I/O: pin set-up, output levels. */
#ifndef KORVEL_STM32F3XX_HAL_GPIO_H
#define KORVEL_STM32F3XX_HAL_GPIO_H

#include "stm32f3xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
  /* One bit per pin, so masks combined with OR name several pins in one structure. */
  uint32_t Pin;       /* GPIO_PIN_* mask */
  uint32_t Mode;      /* GPIO_MODE_* */
  uint32_t Pull;      /* GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN */
  uint32_t Speed;     /* GPIO_SPEED_FREQ_* */
  uint32_t Alternate; /* GPIO_AFx_* for the alternate-function modes */
} GPIO_InitTypeDef;

typedef enum
{
  GPIO_PIN_RESET = 0U,
  /* Takes the value 1, one more than the enumerator before it. */
  GPIO_PIN_SET
} GPIO_PinState;

#define GPIO_PIN_0 ((uint16_t)0x0001U)
#define GPIO_PIN_1 ((uint16_t)0x0002U)
#define GPIO_PIN_2 ((uint16_t)0x0004U)
#define GPIO_PIN_3 ((uint16_t)0x0008U)
#define GPIO_PIN_4 ((uint16_t)0x0010U)
/* The set bit's position is the pin number: 1 shifted left by 5 is 0x0020. No two masks overlap,
   so OR joins them and GPIO_PIN_All is all sixteen together. */
#define GPIO_PIN_5 ((uint16_t)0x0020U)
#define GPIO_PIN_6 ((uint16_t)0x0040U)
#define GPIO_PIN_7 ((uint16_t)0x0080U)
#define GPIO_PIN_8 ((uint16_t)0x0100U)
#define GPIO_PIN_9 ((uint16_t)0x0200U)
#define GPIO_PIN_10 ((uint16_t)0x0400U)
#define GPIO_PIN_11 ((uint16_t)0x0800U)
#define GPIO_PIN_12 ((uint16_t)0x1000U)
#define GPIO_PIN_13 ((uint16_t)0x2000U)
#define GPIO_PIN_14 ((uint16_t)0x4000U)
#define GPIO_PIN_15 ((uint16_t)0x8000U)
#define GPIO_PIN_All ((uint16_t)0xFFFFU)

/* Mode: the MODER code in bits 0 and 1, open drain in bit 4. */
#define GPIO_MODE_INPUT (0x00000000U)
#define GPIO_MODE_OUTPUT_PP (0x00000001U)
/* Output code 1 plus the open-drain bit 0x10 gives 0x11. GPIO_MODE_AF_OD is built the same way
   from code 2, so masking with 3 recovers the MODER code from either. */
#define GPIO_MODE_OUTPUT_OD (0x00000011U)
#define GPIO_MODE_AF_PP (0x00000002U)
#define GPIO_MODE_AF_OD (0x00000012U)
#define GPIO_MODE_ANALOG (0x00000003U)

#define GPIO_SPEED_FREQ_LOW (0x00000000U)
#define GPIO_SPEED_FREQ_MEDIUM (0x00000001U)
/* High speed is code 3, not 2: the three values are not consecutive, so they can't be counted
   through. */
#define GPIO_SPEED_FREQ_HIGH (0x00000003U)

#define GPIO_NOPULL (0x00000000U)
#define GPIO_PULLUP (0x00000001U)
/* Pull-up and pull-down are alternative codes, not flags to be combined with OR. */
#define GPIO_PULLDOWN (0x00000002U)

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_Init);
GPIO_PinState HAL_GPIO_ReadPin(const GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);

#ifdef __cplusplus
}
#endif

#include "stm32f3xx_hal_gpio_ex.h"

#endif /* KORVEL_STM32F3XX_HAL_GPIO_H */

/*
 * General-purpose I/O: pin set-up and output levels.
 *
 * HAL_GPIO_Init handles the input, output, alternate-function and analog
 * modes (no EXTI). For each pin named in Pin, lowest first, it writes speed
 * and output type (output and alternate-function modes), pull (all but
 * analog), the alternate function (alternate-function modes) and only then
 * the mode, so a pin changes its function with everything else in place.
 * Output levels go through BSRR and BRR, which change only the pins named.
 */
#include "stm32f3xx_hal.h"

namespace
{

constexpr uint32_t MODE_CODE_MASK = 0x3U; /* the MODER code of GPIO_MODE_* */
constexpr uint32_t MODE_OPEN_DRAIN = 0x10U;
constexpr uint32_t MODER_OUTPUT = 0x1U;
constexpr uint32_t MODER_AF = 0x2U;
constexpr uint32_t MODER_ANALOG = 0x3U;

} // namespace

extern "C" void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_Init)
{
  const uint32_t code = GPIO_Init->Mode & MODE_CODE_MASK;
  const uint32_t open_drain = ((GPIO_Init->Mode & MODE_OPEN_DRAIN) != 0U) ? 1U : 0U;

  for (uint32_t pin = 0U; pin < 16U; pin++)
  {
    if ((GPIO_Init->Pin & (1UL << pin)) == 0U)
    {
      continue;
    }
    const uint32_t two = pin * 2U; /* position of the pin's 2-bit fields */

    if ((code == MODER_OUTPUT) || (code == MODER_AF))
    {
      MODIFY_REG(GPIOx->OSPEEDR, 0x3UL << two, (GPIO_Init->Speed & 0x3U) << two);
      MODIFY_REG(GPIOx->OTYPER, 1UL << pin, open_drain << pin);
    }
    if (code != MODER_ANALOG)
    {
      MODIFY_REG(GPIOx->PUPDR, 0x3UL << two, (GPIO_Init->Pull & 0x3U) << two);
    }
    if (code == MODER_AF)
    {
      const uint32_t nibble = (pin & 0x7U) * 4U;
      MODIFY_REG(GPIOx->AFR[pin >> 3U], 0xFUL << nibble, (GPIO_Init->Alternate & 0xFU) << nibble);
    }
    MODIFY_REG(GPIOx->MODER, 0x3UL << two, code << two);
  }
}

extern "C" GPIO_PinState HAL_GPIO_ReadPin(const GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin)
{
  return ((GPIOx->IDR & GPIO_Pin) != 0U) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

extern "C" void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState)
{
  if (PinState != GPIO_PIN_RESET)
  {
    GPIOx->BSRR = GPIO_Pin;
  }
  else
  {
    GPIOx->BRR = GPIO_Pin;
  }
}

/* One BSRR write from the output latch: pins that are high are reset (upper
 * half), pins that are low are set (lower half); other pins are untouched. */
extern "C" void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin)
{
  const uint32_t odr = GPIOx->ODR;

  GPIOx->BSRR = ((odr & GPIO_Pin) << 16U) | (~odr & GPIO_Pin);
}

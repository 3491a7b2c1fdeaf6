/* The HAL core, clock, GPIO and Cortex functions of the fake: each is
 * recorded in the call log; those that can fail return a programmed result;
 * GPIO and NVIC act on the register blocks in host memory. */
#include <string>

#include "fake_state.h"

using korvel::fake::Op;
using korvel::fake::results;
using korvel::fake::detail::record_call;
using korvel::fake::detail::state;

namespace
{

// The ports are told apart by address, so the pointer is only compared and not read. A pointer
// that matches none of the six, null included, gives "unknown port".
std::string port_name(const GPIO_TypeDef *port)
{
  if (port == GPIOA)
  {
    return "GPIOA";
  }
  if (port == GPIOB)
  {
    return "GPIOB";
  }
  if (port == GPIOC)
  {
    return "GPIOC";
  }
  if (port == GPIOD)
  {
    return "GPIOD";
  }
  if (port == GPIOE)
  {
    return "GPIOE";
  }
  if (port == GPIOF)
  {
    return "GPIOF";
  }
  return "unknown port";
}

/* Records "name(PORT)", without allocating once the name is known. */
void record_port_call(const char *name, const GPIO_TypeDef *port)
{
  // The string is static so that its capacity survives from call to call. The next call overwrites
  // its text, so no view of it may be kept as a log entry.
  static std::string with_port;
  with_port.assign(name).append("(").append(port_name(port)).append(")");
  record_call(with_port);
}

} // namespace

/* The board hook of HAL_Init; the board files replace it. */
extern "C" __weak void HAL_MspInit(void) {}

extern "C" HAL_StatusTypeDef HAL_Init(void)
{
  record_call("HAL_Init");
  NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  // The hook runs before the result is taken, so its effects and its log entries are there even
  // when HAL_Init is programmed to fail.
  HAL_MspInit();
  return results(Op::hal_init).take(HAL_OK);
}

// Reading the tick does not advance it, and the read is not logged.
extern "C" uint32_t HAL_GetTick(void)
{
  return state().tick;
}

extern "C" HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef *RCC_OscInitStruct)
{
  record_call("HAL_RCC_OscConfig");
  // The argument check gives only the natural result; a programmed one takes precedence, even
  // HAL_OK for a null pointer. The structure's fields are not read.
  return results(Op::rcc_osc_config).take((RCC_OscInitStruct == nullptr) ? HAL_ERROR : HAL_OK);
}

extern "C" HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef *RCC_ClkInitStruct,
                                                 uint32_t FLatency)
{
  record_call("HAL_RCC_ClockConfig");
  const HAL_StatusTypeDef result =
      results(Op::rcc_clock_config).take((RCC_ClkInitStruct == nullptr) ? HAL_ERROR : HAL_OK);
  // A failed call must leave the latency in the flash registers as it was.
  if (result == HAL_OK)
  {
    __HAL_FLASH_SET_LATENCY(FLatency);
  }
  return result;
}

extern "C" HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit)
{
  record_call("HAL_RCCEx_PeriphCLKConfig");
  return results(Op::rcc_periph_clk_config).take((PeriphClkInit == nullptr) ? HAL_ERROR : HAL_OK);
}

extern "C" void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, const GPIO_InitTypeDef *GPIO_Init)
{
  record_port_call("HAL_GPIO_Init", GPIOx);
  for (uint32_t pin = 0U; pin < 16U; pin++)
  {
    if ((GPIO_Init->Pin & (1U << pin)) != 0U)
    {
      // MODER holds two bits per pin: pin 5 in output mode (1) clears 3 << 10 and sets 1 << 10.
      // The mask drops the higher mode bits, which would spill into other pins' fields.
      const uint32_t shift = 2U * pin;
      MODIFY_REG(GPIOx->MODER, 3U << shift, (GPIO_Init->Mode & 3U) << shift);
    }
  }
}

// Input comes from IDR, which the write and toggle functions leave alone, so a driven level is not
// read back here.
extern "C" GPIO_PinState HAL_GPIO_ReadPin(const GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin)
{
  return ((GPIOx->IDR & GPIO_Pin) != 0U) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

extern "C" void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState)
{
  record_port_call("HAL_GPIO_WritePin", GPIOx);
  if (PinState == GPIO_PIN_SET)
  {
    SET_BIT(GPIOx->ODR, GPIO_Pin);
  }
  else
  {
    // Widened first, so that the complement is taken on an unsigned value and not on a promoted
    // int.
    CLEAR_BIT(GPIOx->ODR, static_cast<uint32_t>(GPIO_Pin));
  }
}

extern "C" void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin)
{
  record_port_call("HAL_GPIO_TogglePin", GPIOx);
  // One call makes one record, even when the mask names several pins.
  state().toggles.push_back({GPIOx, GPIO_Pin});
  GPIOx->ODR = GPIOx->ODR ^ GPIO_Pin;
}

extern "C" void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup)
{
  record_call("HAL_NVIC_SetPriorityGrouping");
  NVIC_SetPriorityGrouping(PriorityGroup);
}

extern "C" void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority)
{
  record_call("HAL_NVIC_SetPriority");
  // The grouping read back decides how the priority splits, so it must be set first. Under the
  // group 4 set by HAL_Init, the subpriority gets no bits.
  NVIC_SetPriority(IRQn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), PreemptPriority, SubPriority));
}

extern "C" void HAL_NVIC_EnableIRQ(IRQn_Type IRQn)
{
  record_call("HAL_NVIC_EnableIRQ");
  NVIC_EnableIRQ(IRQn);
}

extern "C" void HAL_NVIC_DisableIRQ(IRQn_Type IRQn)
{
  record_call("HAL_NVIC_DisableIRQ");
  NVIC_DisableIRQ(IRQn);
}

extern "C" uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb)
{
  record_call("HAL_SYSTICK_Config");
  return SysTick_Config(TicksNumb);
}

/*
 * Reset and clock control: the HSE oscillator, the PLL, the system clock
 * switch with its bus dividers, and the clock frequencies read back from the
 * registers.
 *
 * Only what the board uses is here: the HSE (on, bypassed or off) and the PLL
 * as oscillators; HSI, LSE and LSI requests give HAL_ERROR, and so does a
 * request for the HSE or the PLL while it drives SYSCLK, since neither can be
 * re-configured under the running clock. Every wait polls
 * the 1 ms tick and gives HAL_TIMEOUT once more than its limit has passed, so
 * these calls run in thread mode with the tick running (after HAL_Init).
 */
#include "stm32f3xx_hal.h"

namespace
{

/* Waits until the bits of mask in reg are all set (want_set) or all clear. */
HAL_StatusTypeDef Wait_Bits(const volatile uint32_t *reg, uint32_t mask, bool want_set, uint32_t timeout)
{
  const uint32_t tickstart = HAL_GetTick();

  while (((*reg & mask) == mask) != want_set)
  {
    if ((HAL_GetTick() - tickstart) > timeout)
    {
      return HAL_TIMEOUT;
    }
  }
  return HAL_OK;
}

uint32_t System_Clock_Source(void)
{
  return READ_BIT(RCC->CFGR, RCC_CFGR_SWS_Msk);
}

/* The HSE feeds SYSCLK directly or through the PLL. */
bool Hse_Drives_Sysclk(void)
{
  const uint32_t sws = System_Clock_Source();

  return (sws == RCC_CFGR_SWS_HSE) ||
         ((sws == RCC_CFGR_SWS_PLL) && (READ_BIT(RCC->CFGR, RCC_CFGR_PLLSRC) == RCC_CFGR_PLLSRC_HSE_PREDIV));
}

HAL_StatusTypeDef Hse_Config(const RCC_OscInitTypeDef *osc)
{
  if (Hse_Drives_Sysclk())
  {
    return HAL_ERROR;
  }
  if (osc->HSEState == RCC_HSE_OFF)
  {
    CLEAR_BIT(RCC->CR, RCC_CR_HSEON);
    CLEAR_BIT(RCC->CR, RCC_CR_HSEBYP);
    return Wait_Bits(&RCC->CR, RCC_CR_HSERDY, false, HSE_TIMEOUT_VALUE);
  }
  if (osc->HSEState == RCC_HSE_BYPASS)
  {
    SET_BIT(RCC->CR, RCC_CR_HSEBYP); /* only writable while the HSE is off */
  }
  SET_BIT(RCC->CR, RCC_CR_HSEON);
  MODIFY_REG(RCC->CFGR2, RCC_CFGR2_PREDIV, osc->HSEPredivValue);
  return Wait_Bits(&RCC->CR, RCC_CR_HSERDY, true, HSE_TIMEOUT_VALUE);
}

/* The PLL is stopped before it is re-configured, so it must not be driving
 * SYSCLK. */
HAL_StatusTypeDef Pll_Config(const RCC_PLLInitTypeDef *pll)
{
  if (System_Clock_Source() == RCC_CFGR_SWS_PLL)
  {
    return HAL_ERROR;
  }
  CLEAR_BIT(RCC->CR, RCC_CR_PLLON);
  const HAL_StatusTypeDef stopped = Wait_Bits(&RCC->CR, RCC_CR_PLLRDY, false, PLL_TIMEOUT_VALUE);
  if ((stopped != HAL_OK) || (pll->PLLState != RCC_PLL_ON))
  {
    return stopped;
  }
  MODIFY_REG(RCC->CFGR, RCC_CFGR_PLLSRC | RCC_CFGR_PLLMUL_Msk, pll->PLLSource | pll->PLLMUL);
  SET_BIT(RCC->CR, RCC_CR_PLLON);
  return Wait_Bits(&RCC->CR, RCC_CR_PLLRDY, true, PLL_TIMEOUT_VALUE);
}

/* Sets the flash wait states; HAL_ERROR if the flash does not take them. */
HAL_StatusTypeDef Set_Latency(uint32_t latency)
{
  __HAL_FLASH_SET_LATENCY(latency);
  return (__HAL_FLASH_GET_LATENCY() == latency) ? HAL_OK : HAL_ERROR;
}

bool Source_Ready(uint32_t source)
{
  uint32_t ready = RCC_CR_HSIRDY;

  if (source == RCC_SYSCLKSOURCE_PLLCLK)
  {
    ready = RCC_CR_PLLRDY;
  }
  else if (source == RCC_SYSCLKSOURCE_HSE)
  {
    ready = RCC_CR_HSERDY;
  }
  return READ_BIT(RCC->CR, ready) != 0U;
}

/* PPRE2 holds the same codes as PPRE1, three bits higher. */
constexpr uint32_t PPRE2_SHIFT = RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos;

} // namespace

extern "C" HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef *RCC_OscInitStruct)
{
  if (RCC_OscInitStruct == nullptr)
  {
    return HAL_ERROR;
  }
  const uint32_t unsupported = RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_LSE | RCC_OSCILLATORTYPE_LSI;
  if ((RCC_OscInitStruct->OscillatorType & unsupported) != 0U)
  {
    return HAL_ERROR;
  }
  if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U)
  {
    const HAL_StatusTypeDef status = Hse_Config(RCC_OscInitStruct);
    if (status != HAL_OK)
    {
      return status;
    }
  }
  if (RCC_OscInitStruct->PLL.PLLState != RCC_PLL_NONE)
  {
    return Pll_Config(&RCC_OscInitStruct->PLL);
  }
  return HAL_OK;
}

/*
 * Wait states are raised before the switch and lowered after it, so the flash
 * is never too slow for HCLK. From just before the SYSCLK switch until the
 * APB dividers are written (after it) both dividers stand at /16, so neither
 * bus runs above its limit in between; dividers not named in ClockType get
 * their old value back. Afterwards SystemCoreClock is HCLK and the tick is
 * re-programmed for it; the tick's result is not reported.
 */
extern "C" HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency)
{
  if ((RCC_ClkInitStruct == nullptr) || (FLatency > FLASH_LATENCY_2))
  {
    return HAL_ERROR;
  }
  const uint32_t types = RCC_ClkInitStruct->ClockType;
  const uint32_t apb_mask = RCC_CFGR_PPRE1_Msk | RCC_CFGR_PPRE2_Msk;
  uint32_t apb = READ_BIT(RCC->CFGR, apb_mask);

  if ((types & RCC_CLOCKTYPE_PCLK1) != 0U)
  {
    apb = (apb & ~RCC_CFGR_PPRE1_Msk) | RCC_ClkInitStruct->APB1CLKDivider;
  }
  if ((types & RCC_CLOCKTYPE_PCLK2) != 0U)
  {
    apb = (apb & ~RCC_CFGR_PPRE2_Msk) | (RCC_ClkInitStruct->APB2CLKDivider << PPRE2_SHIFT);
  }

  if ((FLatency > __HAL_FLASH_GET_LATENCY()) && (Set_Latency(FLatency) != HAL_OK))
  {
    return HAL_ERROR;
  }
  if ((types & RCC_CLOCKTYPE_HCLK) != 0U)
  {
    MODIFY_REG(RCC->CFGR, RCC_CFGR_HPRE_Msk, RCC_ClkInitStruct->AHBCLKDivider);
  }
  if ((types & RCC_CLOCKTYPE_SYSCLK) != 0U)
  {
    const uint32_t source = RCC_ClkInitStruct->SYSCLKSource;
    if (!Source_Ready(source))
    {
      return HAL_ERROR;
    }
    SET_BIT(RCC->CFGR, apb_mask); /* both APB dividers at /16 */
    MODIFY_REG(RCC->CFGR, RCC_CFGR_SW_Msk, source);
    const uint32_t tickstart = HAL_GetTick();
    while (System_Clock_Source() != (source << RCC_CFGR_SWS_Pos))
    {
      if ((HAL_GetTick() - tickstart) > CLOCKSWITCH_TIMEOUT_VALUE)
      {
        return HAL_TIMEOUT;
      }
    }
  }
  if ((FLatency < __HAL_FLASH_GET_LATENCY()) && (Set_Latency(FLatency) != HAL_OK))
  {
    return HAL_ERROR;
  }
  MODIFY_REG(RCC->CFGR, apb_mask, apb);

  const uint32_t hpre = READ_BIT(RCC->CFGR, RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos;
  SystemCoreClock = HAL_RCC_GetSysClockFreq() >> AHBPrescTable[hpre];
  (void)HAL_InitTick(uwTickPrio);
  return HAL_OK;
}

/* SYSCLK from the registers: the HSE, the PLL (HSE / PREDIV or HSI / 2,
 * times PLLMUL) or the HSI. */
extern "C" uint32_t HAL_RCC_GetSysClockFreq(void)
{
  const uint32_t cfgr = RCC->CFGR;
  const uint32_t sws = cfgr & RCC_CFGR_SWS_Msk;

  if (sws == RCC_CFGR_SWS_HSE)
  {
    return HSE_VALUE;
  }
  if (sws == RCC_CFGR_SWS_PLL)
  {
    uint32_t mul = ((cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos) + 2U;
    if (mul > 16U)
    {
      mul = 16U; /* the codes 14 and 15 both multiply by 16 */
    }
    if ((cfgr & RCC_CFGR_PLLSRC) == RCC_CFGR_PLLSRC_HSE_PREDIV)
    {
      const uint32_t prediv = (READ_BIT(RCC->CFGR2, RCC_CFGR2_PREDIV) >> RCC_CFGR2_PREDIV_Pos) + 1U;
      return (HSE_VALUE / prediv) * mul;
    }
    return (HSI_VALUE / 2U) * mul;
  }
  return HSI_VALUE;
}

extern "C" uint32_t HAL_RCC_GetHCLKFreq(void)
{
  return SystemCoreClock;
}

extern "C" uint32_t HAL_RCC_GetPCLK1Freq(void)
{
  const uint32_t ppre1 = READ_BIT(RCC->CFGR, RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos;

  return SystemCoreClock >> APBPrescTable[ppre1];
}

extern "C" uint32_t HAL_RCC_GetPCLK2Freq(void)
{
  const uint32_t ppre2 = READ_BIT(RCC->CFGR, RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos;

  return SystemCoreClock >> APBPrescTable[ppre2];
}

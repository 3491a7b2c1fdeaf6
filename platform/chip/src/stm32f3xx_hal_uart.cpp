/*
 * UART driver for the USART of the STM32F303xC: set-up, blocking transmit,
 * interrupt-driven reception (a fixed number of bytes, or up to an idle
 * line), abort of reception, and the interrupt service with its callbacks.
 *
 * What the driver promises
 * ------------------------
 * Handle. The transmit side lives in gState, the receive side in RxState;
 * they never wait for each other, and no operation takes the handle lock.
 * ErrorCode holds the error bits of the current reception (HAL_UART_ERROR_*).
 *
 * Set-up (HAL_UART_Init). HAL_ERROR for a null handle or a configuration
 * this driver does not carry (an instance other than USART1, advanced
 * features, 8-fold oversampling, nine data bits). A handle in
 * HAL_UART_STATE_RESET first gets Lock unlocked and the board hook
 * HAL_UART_MspInit. Then gState is BUSY, Mask gets the data bits of RDR for
 * the word length and parity, the USART is disabled, the frame format goes
 * to CR1 (M, PCE, PS, TE, RE, OVER8), CR2 (STOP) and CR3 (RTSE, CTSE,
 * ONEBIT), and the baud divisor is computed from the kernel clock of that
 * moment (RCC CFGR3 USART1SW) as (f_ck + BaudRate / 2) / BaudRate, the
 * nearest quotient with halves going up. A divisor outside UART_BRR_MIN to
 * UART_BRR_MAX, a kernel clock of 0 Hz or a rate of 0 give HAL_ERROR with
 * gState left BUSY. LIN, clock output, smartcard, half-duplex and IrDA are
 * switched off, the USART is enabled, ErrorCode is cleared, and the call
 * waits for TEACK (if TE) and then REACK (if RE), both limited to
 * HAL_UART_TIMEOUT_VALUE ms from one start tick; HAL_TIMEOUT leaves gState
 * BUSY. On success gState and RxState are READY, ReceptionType is STANDARD,
 * RxEventType is TC, and no USART interrupt is enabled.
 *
 * Transmit (HAL_UART_Transmit). HAL_BUSY at once if gState is not READY,
 * HAL_ERROR for a null buffer or a length of 0. Otherwise ErrorCode is
 * cleared, gState is BUSY_TX and one start tick is taken. Before each byte
 * the call waits for TXE, after the last one for TC: HAL_OK means the whole
 * buffer has left the TX pin. Whenever it is still waiting and more than
 * Timeout ticks have passed since the start (exactly Timeout is not yet too
 * many), it ends with HAL_TIMEOUT; the limit covers the whole call. gState
 * is READY again after success or a timeout. If other code takes gState out
 * of BUSY_TX meanwhile, the call ends with HAL_ERROR and leaves gState alone.
 * It polls only: no interrupt is enabled, the receive side (state, buffer,
 * interrupts, error flags) is not looked at, so reception under interrupt
 * goes on during the call.
 *
 * Arming (HAL_UART_Receive_IT, HAL_UARTEx_ReceiveToIdle_IT). HAL_BUSY when
 * RxState is not READY, HAL_ERROR for a null buffer or a size of 0. Otherwise
 * ErrorCode is cleared, RxState is BUSY_RX, filling restarts at the first
 * byte of the buffer, and the error interrupt (CR3 EIE: framing, noise,
 * overrun), the parity interrupt (with parity only) and the receive-data
 * interrupt (RXNEIE) are enabled, all with interrupts masked (PRIMASK is
 * put back as it was): an error flag already up when the call arms, such as
 * an overrun from before it, is served once the reception is fully armed.
 * Reception to idle line first clears a
 * pending idle flag and enables the idle interrupt. Neither waits nor looks
 * at the transmit side, so both may be called from a callback, with
 * interrupts masked, or during a transmit.
 *
 * Interrupt service (HAL_UART_IRQHandler), one entry:
 *  - No error flag collected: a waiting byte is stored at the next buffer
 *    position and the entry ends there. So an idle event is always handled in
 *    a later entry, after every byte received before it has been stored.
 *  - Errors: first every pending error flag is collected into ErrorCode and
 *    cleared in the USART: framing and noise while EIE is on, overrun while
 *    RXNEIE or EIE is on, parity while PEIE is on. Then a byte waiting at the
 *    same time is stored; if it completes the reception, the data callback
 *    runs now, while HAL_UART_GetError returns the error bits. Then, on an
 *    overrun (alone or with other errors) the reception is ended and
 *    HAL_UART_ErrorCallback is called, ErrorCode kept; on framing, noise or
 *    parity errors alone HAL_UART_ErrorCallback is called with the reception
 *    still running (unless the byte just completed it) and ErrorCode is
 *    cleared after the callback returns.
 *  - Idle line (reception to idle only): the idle flag is cleared. With bytes
 *    received, the reception ends and HAL_UARTEx_RxEventCallback gets their
 *    number (1 to size - 1); with none, nothing else happens, so the event
 *    never reports Size 0.
 * End of a reception: RxState READY, receive-data, parity, error and idle
 * interrupts off, ReceptionType back to STANDARD, and for a reception to idle
 * line a pending idle flag cleared; only then the data callback:
 * HAL_UART_RxCpltCallback for a fixed-length reception,
 * HAL_UARTEx_RxEventCallback with Size = the buffer size when a reception to
 * idle line is full. The buffer is not written again before the next arming,
 * and arming from inside the callback succeeds. Error flags raised while no
 * reception is armed cause no interrupt until reception is armed again.
 *
 * How the receive path stays short. An entry reads ISR first; only when one
 * of the four error flags is up does it look at CR3 and the error interrupts
 * (the slow path, kept apart). Otherwise it reads CR1 once and stores the
 * byte with one read and one write of each of the buffer pointer and the
 * count. RXNEIE is on exactly while a reception runs (arming sets RxState
 * before it enables the interrupt, the end of a reception disables it before
 * RxState goes back to READY), so a byte the entry sees under RXNEIE always
 * has a place in the buffer. The data mask for the word length is computed
 * once, by HAL_UART_Init; an arming writes CR3 once and CR1 once. The
 * callbacks are called last, as tail calls: their weak defaults live in a
 * file of their own (stm32f3xx_hal_uart_callbacks.cpp), and
 * HAL_UART_GetError is inline in the interface.
 *
 * Abort (HAL_UART_AbortReceive). Works the same whether a reception is
 * running or has already ended: receive-data, parity, error and idle
 * interrupts off, the parity, framing, noise and overrun flags cleared, a
 * byte waiting in RDR flushed (RQR RXFRQ), RxState READY. It calls no
 * callback, never waits, reads no time base and returns HAL_OK. It keeps
 * ErrorCode and a pending idle flag; the next arming deals with both.
 *
 * The firmware replaces the callbacks by name. Only 7 and 8 data bits (with
 * or without parity) are carried; no DMA.
 */
#include "stm32f3xx_hal.h"

namespace
{

constexpr uint32_t RX_INTERRUPTS_CR1 = USART_CR1_RXNEIE | USART_CR1_PEIE | USART_CR1_IDLEIE;
constexpr uint32_t ERROR_FLAGS_ISR = USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE;

/* ISR RXNE and IDLE sit at the bits of their enables in CR1, so one AND of
 * the two registers tells whether an enabled event is pending. */
static_assert(USART_ISR_RXNE == USART_CR1_RXNEIE, "RXNE and RXNEIE share a bit");
static_assert(USART_ISR_IDLE == USART_CR1_IDLEIE, "IDLE and IDLEIE share a bit");

/* Configuration this driver does not carry. */
bool Unsupported(const UART_HandleTypeDef *huart)
{
  const bool nine_data_bits =
      (huart->Init.WordLength == UART_WORDLENGTH_9B) && (huart->Init.Parity == UART_PARITY_NONE);

  return (huart->Instance != USART1) || (huart->AdvancedInit.AdvFeatureInit != UART_ADVFEATURE_NO_INIT) ||
         (huart->Init.OverSampling != UART_OVERSAMPLING_16) || nine_data_bits;
}

/* Kernel clock of USART1 in Hz, as RCC CFGR3 USART1SW selects it. */
uint32_t Kernel_Clock(void)
{
  switch (READ_BIT(RCC->CFGR3, RCC_CFGR3_USART1SW_Msk))
  {
  case RCC_CFGR3_USART1SW_PCLK2:
    return HAL_RCC_GetPCLK2Freq();
  case RCC_CFGR3_USART1SW_SYSCLK:
    return HAL_RCC_GetSysClockFreq();
  case RCC_CFGR3_USART1SW_LSE:
    return LSE_VALUE;
  default:
    return HSI_VALUE;
  }
}

/* The data bits of RDR for the frame format: parity takes the top bit. */
uint16_t Data_Mask(const UART_HandleTypeDef *huart)
{
  const bool parity = huart->Init.Parity != UART_PARITY_NONE;

  if (huart->Init.WordLength == UART_WORDLENGTH_7B)
  {
    return parity ? 0x3FU : 0x7FU;
  }
  if (huart->Init.WordLength == UART_WORDLENGTH_8B)
  {
    return parity ? 0x7FU : 0xFFU;
  }
  return 0xFFU; /* nine bits with parity: eight data bits */
}

/* Waits for an ISR flag while the handle stays in state; HAL_TIMEOUT once
 * more than timeout ticks have passed since tickstart, HAL_ERROR when the
 * state is taken away. */
HAL_StatusTypeDef Wait_Flag(const UART_HandleTypeDef *huart, uint32_t flag, HAL_UART_StateTypeDef state,
                            uint32_t tickstart, uint32_t timeout)
{
  for (;;)
  {
    if (huart->gState != state)
    {
      return HAL_ERROR;
    }
    if (READ_BIT(huart->Instance->ISR, flag) != 0U)
    {
      return HAL_OK;
    }
    if ((HAL_GetTick() - tickstart) > timeout)
    {
      return HAL_TIMEOUT;
    }
  }
}

/* Arms a reception of the given type. Inlined into each arming entry point,
 * where the type is a constant. */
inline __attribute__((always_inline)) HAL_StatusTypeDef Start_Reception(UART_HandleTypeDef *huart,
                                                                        uint8_t *pData, uint16_t Size,
                                                                        HAL_UART_RxTypeTypeDef type)
{
  if (huart->RxState != HAL_UART_STATE_READY)
  {
    return HAL_BUSY;
  }
  if ((pData == nullptr) || (Size == 0U))
  {
    return HAL_ERROR;
  }
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  huart->ReceptionType = type;
  huart->RxEventType = HAL_UART_RXEVENT_TC;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  /* Everything above is in place before the first interrupt can come, also
   * the plain fields, which the compiler could otherwise move past the
   * enables. */
  __asm volatile("" ::: "memory");

  USART_TypeDef *const usart = huart->Instance;
  uint32_t enable = huart->RxEnableCR1;
  if (type == HAL_UART_RECEPTION_TOIDLE)
  {
    WRITE_REG(usart->ICR, USART_ICR_IDLECF);
    enable = enable | USART_CR1_IDLEIE;
  }
  /* Both enables before any interrupt they allow is taken: an error flag
   * already up (an overrun from before the arming) would otherwise be served
   * between the two writes, end the reception, and leave RXNEIE switched on
   * by the second write with no reception running. */
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  SET_BIT(usart->CR3, USART_CR3_EIE);
  SET_BIT(usart->CR1, enable);
  __set_PRIMASK(primask);
  return HAL_OK;
}

/* Receive-data, parity, error and idle interrupts off. */
inline __attribute__((always_inline)) void Disable_Rx_Interrupts(USART_TypeDef *usart)
{
  CLEAR_BIT(usart->CR1, RX_INTERRUPTS_CR1);
  CLEAR_BIT(usart->CR3, USART_CR3_EIE);
}

/* Ends the reception: interrupts off, state ready. The callback is the
 * caller's business. */
inline __attribute__((always_inline)) void End_Reception(UART_HandleTypeDef *huart)
{
  Disable_Rx_Interrupts(huart->Instance);
  huart->ReceptionType = HAL_UART_RECEPTION_STANDARD;
  huart->RxState = HAL_UART_STATE_READY;
}

/* The last byte of the buffer is stored: ends the reception and hands it to
 * its data callback. */
__attribute__((noinline)) void Complete_Reception(UART_HandleTypeDef *huart)
{
  if (huart->ReceptionType == HAL_UART_RECEPTION_TOIDLE)
  {
    End_Reception(huart);
    WRITE_REG(huart->Instance->ICR, USART_ICR_IDLECF);
    huart->RxEventType = HAL_UART_RXEVENT_TC;
    HAL_UARTEx_RxEventCallback(huart, huart->RxXferSize);
    return;
  }
  /* A fixed-length reception: ReceptionType is STANDARD already. */
  Disable_Rx_Interrupts(huart->Instance);
  huart->RxState = HAL_UART_STATE_READY;
  HAL_UART_RxCpltCallback(huart);
}

/* Stores the byte waiting in RDR at the next buffer position; the caller has
 * seen RXNEIE on, so a reception runs and the buffer has room. */
inline __attribute__((always_inline)) void Store_Byte(UART_HandleTypeDef *huart, USART_TypeDef *usart)
{
  const uint8_t byte = (uint8_t)(READ_REG(usart->RDR) & huart->Mask);
  uint8_t *const slot = huart->pRxBuffPtr;

  *slot = byte;
  huart->pRxBuffPtr = slot + 1;
  const uint16_t left = (uint16_t)(huart->RxXferCount - 1U);
  huart->RxXferCount = left;
  if (left == 0U)
  {
    Complete_Reception(huart);
  }
}

/* An idle line: ends a reception to idle that holds bytes. */
__attribute__((noinline)) void Handle_Idle(UART_HandleTypeDef *huart)
{
  WRITE_REG(huart->Instance->ICR, USART_ICR_IDLECF);
  if ((huart->ReceptionType != HAL_UART_RECEPTION_TOIDLE) || (huart->RxState != HAL_UART_STATE_BUSY_RX))
  {
    return;
  }
  const uint16_t received = (uint16_t)(huart->RxXferSize - huart->RxXferCount);
  if (received == 0U)
  {
    return; /* idle line with nothing received: no event */
  }
  End_Reception(huart);
  huart->RxEventType = HAL_UART_RXEVENT_IDLE;
  HAL_UARTEx_RxEventCallback(huart, received);
}

/* An entry without a collected error: stores a waiting byte, or else serves
 * an idle line. `isr` is ISR as the entry read it. */
inline __attribute__((always_inline)) void Serve_Data(UART_HandleTypeDef *huart, USART_TypeDef *usart,
                                                       uint32_t isr)
{
  const uint32_t pending = isr & READ_REG(usart->CR1);

  if ((pending & USART_ISR_RXNE) != 0U)
  {
    Store_Byte(huart, usart);
    return;
  }
  if ((pending & USART_ISR_IDLE) != 0U)
  {
    Handle_Idle(huart);
  }
}

/* Collects the pending error flags that an enabled interrupt covers into
 * ErrorCode and clears them in the USART; returns the bits found. */
uint32_t Collect_Errors(UART_HandleTypeDef *huart, uint32_t isr, uint32_t cr1, uint32_t cr3)
{
  USART_TypeDef *const usart = huart->Instance;
  const bool eie = (cr3 & USART_CR3_EIE) != 0U;
  uint32_t found = HAL_UART_ERROR_NONE;
  uint32_t clear = 0U;

  if (((isr & USART_ISR_PE) != 0U) && ((cr1 & USART_CR1_PEIE) != 0U))
  {
    found = found | HAL_UART_ERROR_PE;
    clear = clear | USART_ICR_PECF;
  }
  if (((isr & USART_ISR_FE) != 0U) && eie)
  {
    found = found | HAL_UART_ERROR_FE;
    clear = clear | USART_ICR_FECF;
  }
  if (((isr & USART_ISR_NE) != 0U) && eie)
  {
    found = found | HAL_UART_ERROR_NE;
    clear = clear | USART_ICR_NCF;
  }
  if (((isr & USART_ISR_ORE) != 0U) && (((cr1 & USART_CR1_RXNEIE) != 0U) || eie))
  {
    found = found | HAL_UART_ERROR_ORE;
    clear = clear | USART_ICR_ORECF;
  }
  if (found != HAL_UART_ERROR_NONE)
  {
    WRITE_REG(usart->ICR, clear);
    huart->ErrorCode = huart->ErrorCode | found;
  }
  return found;
}

/* The slow path of an entry that found an error flag up. When no enabled
 * interrupt covers any of them, the entry goes on as if there were none. */
__attribute__((noinline)) void Service_Errors(UART_HandleTypeDef *huart, uint32_t isr)
{
  USART_TypeDef *const usart = huart->Instance;
  const uint32_t cr1 = READ_REG(usart->CR1);
  const uint32_t errors = Collect_Errors(huart, isr, cr1, READ_REG(usart->CR3));

  const uint32_t pending = isr & cr1;

  if ((pending & USART_ISR_RXNE) != 0U)
  {
    Store_Byte(huart, usart); /* may end the reception with the error bits visible */
  }
  if (errors == HAL_UART_ERROR_NONE)
  {
    if (((pending & USART_ISR_RXNE) == 0U) && ((pending & USART_ISR_IDLE) != 0U))
    {
      Handle_Idle(huart);
    }
    return;
  }
  if ((errors & HAL_UART_ERROR_ORE) != 0U)
  {
    End_Reception(huart);
    HAL_UART_ErrorCallback(huart);
  }
  else
  {
    HAL_UART_ErrorCallback(huart);
    huart->ErrorCode = HAL_UART_ERROR_NONE;
  }
}

} // namespace

extern "C" HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart)
{
  if ((huart == nullptr) || Unsupported(huart))
  {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET)
  {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  huart->Mask = Data_Mask(huart);
  huart->RxEnableCR1 = (uint16_t)USART_CR1_RXNEIE;
  if (huart->Init.Parity != UART_PARITY_NONE)
  {
    huart->RxEnableCR1 = (uint16_t)(USART_CR1_RXNEIE | USART_CR1_PEIE);
  }

  USART_TypeDef *const usart = huart->Instance;
  CLEAR_BIT(usart->CR1, USART_CR1_UE);

  MODIFY_REG(usart->CR1,
             USART_CR1_M0 | USART_CR1_M1 | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE |
                 USART_CR1_OVER8,
             huart->Init.WordLength | huart->Init.Parity | huart->Init.Mode | huart->Init.OverSampling);
  MODIFY_REG(usart->CR2, USART_CR2_STOP, huart->Init.StopBits);
  MODIFY_REG(usart->CR3, USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT,
             huart->Init.HwFlowCtl | huart->Init.OneBitSampling);

  const uint32_t clock = Kernel_Clock();
  const uint32_t baud = huart->Init.BaudRate;
  if ((clock == 0U) || (baud == 0U))
  {
    return HAL_ERROR;
  }
  const uint32_t divisor = (clock + (baud / 2U)) / baud;
  if ((divisor < UART_BRR_MIN) || (divisor > UART_BRR_MAX))
  {
    return HAL_ERROR;
  }
  WRITE_REG(usart->BRR, divisor);

  CLEAR_BIT(usart->CR2, USART_CR2_LINEN | USART_CR2_CLKEN);
  CLEAR_BIT(usart->CR3, USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
  SET_BIT(usart->CR1, USART_CR1_UE);

  huart->ErrorCode = HAL_UART_ERROR_NONE;
  const uint32_t tickstart = HAL_GetTick();
  if ((READ_BIT(usart->CR1, USART_CR1_TE) != 0U) &&
      (Wait_Flag(huart, USART_ISR_TEACK, HAL_UART_STATE_BUSY, tickstart, HAL_UART_TIMEOUT_VALUE) != HAL_OK))
  {
    return HAL_TIMEOUT;
  }
  if ((READ_BIT(usart->CR1, USART_CR1_RE) != 0U) &&
      (Wait_Flag(huart, USART_ISR_REACK, HAL_UART_STATE_BUSY, tickstart, HAL_UART_TIMEOUT_VALUE) != HAL_OK))
  {
    return HAL_TIMEOUT;
  }

  huart->ReceptionType = HAL_UART_RECEPTION_STANDARD;
  huart->RxEventType = HAL_UART_RXEVENT_TC;
  huart->RxState = HAL_UART_STATE_READY;
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                               uint32_t Timeout)
{
  if (huart->gState != HAL_UART_STATE_READY)
  {
    return HAL_BUSY;
  }
  if ((pData == nullptr) || (Size == 0U))
  {
    return HAL_ERROR;
  }
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  const uint32_t tickstart = HAL_GetTick();

  huart->pTxBuffPtr = pData;
  huart->TxXferSize = Size;
  huart->TxXferCount = Size;
  HAL_StatusTypeDef status = HAL_OK;
  while ((status == HAL_OK) && (huart->TxXferCount != 0U))
  {
    status = Wait_Flag(huart, USART_ISR_TXE, HAL_UART_STATE_BUSY_TX, tickstart, Timeout);
    if (status == HAL_OK)
    {
      WRITE_REG(huart->Instance->TDR, (uint32_t)*huart->pTxBuffPtr);
      huart->pTxBuffPtr = huart->pTxBuffPtr + 1;
      huart->TxXferCount = (uint16_t)(huart->TxXferCount - 1U);
    }
  }
  if (status == HAL_OK)
  {
    status = Wait_Flag(huart, USART_ISR_TC, HAL_UART_STATE_BUSY_TX, tickstart, Timeout);
  }
  if (status != HAL_ERROR)
  {
    huart->gState = HAL_UART_STATE_READY;
  }
  return status;
}

extern "C" HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size)
{
  return Start_Reception(huart, pData, Size, HAL_UART_RECEPTION_STANDARD);
}

extern "C" HAL_StatusTypeDef HAL_UARTEx_ReceiveToIdle_IT(UART_HandleTypeDef *huart, uint8_t *pData,
                                                         uint16_t Size)
{
  return Start_Reception(huart, pData, Size, HAL_UART_RECEPTION_TOIDLE);
}

extern "C" HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart)
{
  USART_TypeDef *const usart = huart->Instance;

  End_Reception(huart);
  WRITE_REG(usart->ICR, USART_ICR_PECF | USART_ICR_FECF | USART_ICR_NCF | USART_ICR_ORECF);
  WRITE_REG(usart->RQR, USART_RQR_RXFRQ);
  huart->RxXferCount = 0U;
  return HAL_OK;
}

extern "C" void HAL_UART_IRQHandler(UART_HandleTypeDef *huart)
{
  USART_TypeDef *const usart = huart->Instance;
  const uint32_t isr = READ_REG(usart->ISR);

  if ((isr & ERROR_FLAGS_ISR) != 0U)
  {
    Service_Errors(huart, isr);
    return;
  }
  Serve_Data(huart, usart, isr);
}

extern "C" HAL_UART_StateTypeDef HAL_UART_GetState(const UART_HandleTypeDef *huart)
{
  return huart->gState | huart->RxState;
}

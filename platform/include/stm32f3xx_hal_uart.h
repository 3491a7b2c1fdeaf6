/*
 * UART driver: blocking transmit, interrupt-driven reception (fixed length
 * or to idle line), abort, and the interrupt service with its callbacks.
 * The driver's contract is written beside its implementation.
 */
#ifndef KORVEL_STM32F3XX_HAL_UART_H
#define KORVEL_STM32F3XX_HAL_UART_H

#include "stm32f3xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
  uint32_t BaudRate;
  uint32_t WordLength;     /* UART_WORDLENGTH_* */
  uint32_t StopBits;       /* UART_STOPBITS_* */
  uint32_t Parity;         /* UART_PARITY_* */
  uint32_t Mode;           /* UART_MODE_* */
  uint32_t HwFlowCtl;      /* UART_HWCONTROL_* */
  uint32_t OverSampling;   /* UART_OVERSAMPLING_* */
  uint32_t OneBitSampling; /* UART_ONE_BIT_SAMPLE_* */
} UART_InitTypeDef;

typedef struct
{
  uint32_t AdvFeatureInit; /* UART_ADVFEATURE_*: which features are applied */
  uint32_t TxPinLevelInvert;
  uint32_t RxPinLevelInvert;
  uint32_t DataInvert;
  uint32_t Swap;
  uint32_t OverrunDisable;
  uint32_t DMADisableonRxError;
  uint32_t AutoBaudRateEnable;
  uint32_t AutoBaudRateMode;
  uint32_t MSBFirst;
} UART_AdvFeatureInitTypeDef;

/* Handle states: gState for the transmit side (and set-up), RxState for the
 * receive side. */
typedef uint32_t HAL_UART_StateTypeDef;
#define HAL_UART_STATE_RESET (0x00000000U)
#define HAL_UART_STATE_READY (0x00000020U)
#define HAL_UART_STATE_BUSY (0x00000024U)
#define HAL_UART_STATE_BUSY_TX (0x00000021U)
#define HAL_UART_STATE_BUSY_RX (0x00000022U)
#define HAL_UART_STATE_BUSY_TX_RX (0x00000023U)
#define HAL_UART_STATE_TIMEOUT (0x000000A0U)
#define HAL_UART_STATE_ERROR (0x000000E0U)

typedef uint32_t HAL_UART_RxTypeTypeDef;
#define HAL_UART_RECEPTION_STANDARD (0x00000000U)
#define HAL_UART_RECEPTION_TOIDLE (0x00000001U)
#define HAL_UART_RECEPTION_TORTO (0x00000002U)
#define HAL_UART_RECEPTION_TOCHARMATCH (0x00000003U)

typedef uint32_t HAL_UART_RxEventTypeTypeDef;
#define HAL_UART_RXEVENT_TC (0x00000000U)
#define HAL_UART_RXEVENT_HT (0x00000001U)
#define HAL_UART_RXEVENT_IDLE (0x00000002U)

typedef struct __UART_HandleTypeDef
{
  USART_TypeDef *Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  const uint8_t *pTxBuffPtr;
  uint16_t TxXferSize;
  __IO uint16_t TxXferCount;
  uint8_t *pRxBuffPtr;
  uint16_t RxXferSize;
  uint16_t RxXferCount; /* bytes still to come: written by the interrupt service, by an arming before it
                           enables the interrupt and by the abort with interrupts masked, so plain */
  uint16_t Mask;        /* data bits of RDR for the word length; set by HAL_UART_Init */
  uint16_t RxEnableCR1; /* CR1 enables of an arming: RXNEIE, and PEIE with parity; set by HAL_UART_Init */
  __IO HAL_UART_RxTypeTypeDef ReceptionType;
  __IO HAL_UART_RxEventTypeTypeDef RxEventType;
  HAL_LockTypeDef Lock;
  __IO HAL_UART_StateTypeDef gState;
  __IO HAL_UART_StateTypeDef RxState;
  __IO uint32_t ErrorCode;
} UART_HandleTypeDef;

/* Error bits as HAL_UART_GetError returns them. */
#define HAL_UART_ERROR_NONE (0x00000000U)
#define HAL_UART_ERROR_PE (0x00000001U)
#define HAL_UART_ERROR_NE (0x00000002U)
#define HAL_UART_ERROR_FE (0x00000004U)
#define HAL_UART_ERROR_ORE (0x00000008U)
#define HAL_UART_ERROR_DMA (0x00000010U)
#define HAL_UART_ERROR_RTO (0x00000020U)

#define UART_WORDLENGTH_7B USART_CR1_M1
#define UART_WORDLENGTH_8B (0x00000000U)
#define UART_WORDLENGTH_9B USART_CR1_M0

#define UART_STOPBITS_1 (0x00000000U)
#define UART_STOPBITS_2 USART_CR2_STOP_1

#define UART_PARITY_NONE (0x00000000U)
#define UART_PARITY_EVEN USART_CR1_PCE
#define UART_PARITY_ODD (USART_CR1_PCE | USART_CR1_PS)

#define UART_MODE_RX USART_CR1_RE
#define UART_MODE_TX USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)

#define UART_HWCONTROL_NONE (0x00000000U)
#define UART_HWCONTROL_RTS USART_CR3_RTSE
#define UART_HWCONTROL_CTS USART_CR3_CTSE
#define UART_HWCONTROL_RTS_CTS (USART_CR3_RTSE | USART_CR3_CTSE)

#define UART_OVERSAMPLING_16 (0x00000000U)
#define UART_OVERSAMPLING_8 USART_CR1_OVER8

#define UART_ONE_BIT_SAMPLE_DISABLE (0x00000000U)
#define UART_ONE_BIT_SAMPLE_ENABLE USART_CR3_ONEBIT

#define UART_ADVFEATURE_NO_INIT (0x00000000U)

#define UART_FLAG_TEACK USART_ISR_TEACK
#define UART_FLAG_REACK USART_ISR_REACK
#define UART_FLAG_TXE USART_ISR_TXE
#define UART_FLAG_TC USART_ISR_TC
#define UART_FLAG_RXNE USART_ISR_RXNE
#define UART_FLAG_IDLE USART_ISR_IDLE
#define UART_FLAG_ORE USART_ISR_ORE
#define UART_FLAG_NE USART_ISR_NE
#define UART_FLAG_FE USART_ISR_FE
#define UART_FLAG_PE USART_ISR_PE

#define UART_BRR_MIN (0x10U)
#define UART_BRR_MAX (0x0000FFFFU)
#define HAL_UART_TIMEOUT_VALUE (0x1FFFFFFU)

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
void HAL_UART_MspInit(UART_HandleTypeDef *huart);

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout);
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size);
HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart);

void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);

HAL_UART_StateTypeDef HAL_UART_GetState(const UART_HandleTypeDef *huart);

/* The error bits of the current reception (HAL_UART_ERROR_*). Inline: the
 * data callbacks read it on every delivery, inside the interrupt. */
KORVEL_INLINE uint32_t HAL_UART_GetError(const UART_HandleTypeDef *huart)
{
  return huart->ErrorCode;
}

#ifdef __cplusplus
}
#endif

#include "stm32f3xx_hal_uart_ex.h"

#endif /* KORVEL_STM32F3XX_HAL_UART_H */

/*
 * The UART driver of the fake, for the receive side as its contract says:
 *
 * - Arming (HAL_UART_Receive_IT, HAL_UARTEx_ReceiveToIdle_IT) returns
 *   HAL_BUSY while a reception is running (RxState not READY), HAL_ERROR for
 *   a null buffer or a size of 0, and otherwise starts the reception:
 *   ErrorCode cleared, RxState BUSY_RX, filling from the buffer's first byte.
 * - A reception ends (RxState READY) before its data callback runs.
 * - HAL_UART_AbortReceive ends any reception, running or not, and leaves the
 *   error bits alone.
 * - The transmit side (gState) is separate: HAL_UART_Transmit returns
 *   HAL_BUSY unless gState is READY and clears the error bits at entry.
 *
 * A programmed result replaces the contract's result; a programmed failure
 * leaves the handle as it was.
 */
#include <cstring>

#include "fake_state.h"

using korvel::fake::ArmKind;
using korvel::fake::Op;
using korvel::fake::results;
using korvel::fake::detail::record_call;
using korvel::fake::detail::state;

namespace
{

bool receiving(const UART_HandleTypeDef &huart, HAL_UART_RxTypeTypeDef type)
{
  return (huart.RxState == HAL_UART_STATE_BUSY_RX) && (huart.ReceptionType == type) &&
         (huart.pRxBuffPtr != nullptr);
}

void end_reception(UART_HandleTypeDef &huart)
{
  huart.RxState = HAL_UART_STATE_READY;
  huart.ReceptionType = HAL_UART_RECEPTION_STANDARD;
  huart.RxXferCount = 0U;
}

/* After the data of an entry: the error callback for what the entry
 * collected; an overrun ends the reception and keeps the bits, framing or
 * noise alone are cleared once the callback returns. */
void report_errors(UART_HandleTypeDef &huart)
{
  const uint32_t errors = huart.ErrorCode;

  if (errors == HAL_UART_ERROR_NONE)
  {
    return;
  }
  const bool overrun = (errors & HAL_UART_ERROR_ORE) != 0U;
  if (overrun)
  {
    end_reception(huart);
  }
  HAL_UART_ErrorCallback(&huart);
  if (!overrun)
  {
    huart.ErrorCode = HAL_UART_ERROR_NONE;
  }
}

HAL_StatusTypeDef arm(ArmKind kind, UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size)
{
  record_call((kind == ArmKind::receive_it) ? "HAL_UART_Receive_IT" : "HAL_UARTEx_ReceiveToIdle_IT");

  HAL_StatusTypeDef result = HAL_OK;
  const std::optional<HAL_StatusTypeDef> programmed = results(Op::uart_arm).take_programmed();
  if (programmed.has_value())
  {
    result = *programmed;
  }
  else if (huart == nullptr)
  {
    result = HAL_ERROR;
  }
  else if (huart->RxState != HAL_UART_STATE_READY)
  {
    result = HAL_BUSY;
  }
  else if ((pData == nullptr) || (Size == 0U))
  {
    result = HAL_ERROR;
  }

  if (result == HAL_OK)
  {
    huart->pRxBuffPtr = pData;
    huart->RxXferSize = Size;
    huart->RxXferCount = Size;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->ReceptionType =
        (kind == ArmKind::receive_it) ? HAL_UART_RECEPTION_STANDARD : HAL_UART_RECEPTION_TOIDLE;
    huart->RxState = HAL_UART_STATE_BUSY_RX;
  }
  state().arms.push_back({kind, huart, pData, Size, result});
  return result;
}

} // namespace

/* The driver's weak defaults; the firmware replaces them by name. */
extern "C" __weak void HAL_UART_MspInit(UART_HandleTypeDef *huart)
{
  (void)huart;
}

extern "C" __weak void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart)
{
  (void)huart;
}

extern "C" __weak void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart)
{
  (void)huart;
}

extern "C" __weak void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef *huart, uint16_t Size)
{
  (void)huart;
  (void)Size;
}

extern "C" HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart)
{
  record_call("HAL_UART_Init");
  if (huart == nullptr)
  {
    return HAL_ERROR;
  }
  const std::optional<HAL_StatusTypeDef> programmed = results(Op::uart_init).take_programmed();
  if (programmed.has_value() && (*programmed != HAL_OK))
  {
    return *programmed;
  }
  if (huart->gState == HAL_UART_STATE_RESET)
  {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  huart->ReceptionType = HAL_UART_RECEPTION_STANDARD;
  return HAL_OK;
}

extern "C" HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData,
                                               uint16_t Size, uint32_t Timeout)
{
  record_call("HAL_UART_Transmit");

  HAL_StatusTypeDef natural = HAL_OK;
  if ((huart == nullptr) || (pData == nullptr) || (Size == 0U))
  {
    natural = HAL_ERROR;
  }
  else if (huart->gState != HAL_UART_STATE_READY)
  {
    natural = HAL_BUSY;
  }
  const HAL_StatusTypeDef result = results(Op::uart_transmit).take(natural);
  if ((result == HAL_OK) && (huart != nullptr))
  {
    huart->ErrorCode = HAL_UART_ERROR_NONE;
  }

  std::vector<uint8_t> bytes;
  if (pData != nullptr)
  {
    bytes.assign(pData, pData + Size);
  }
  state().transmits.push_back({huart, std::move(bytes), Timeout, result});
  return result;
}

extern "C" HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size)
{
  return arm(ArmKind::receive_it, huart, pData, Size);
}

extern "C" HAL_StatusTypeDef HAL_UARTEx_ReceiveToIdle_IT(UART_HandleTypeDef *huart, uint8_t *pData,
                                                         uint16_t Size)
{
  return arm(ArmKind::receive_to_idle_it, huart, pData, Size);
}

extern "C" HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart)
{
  record_call("HAL_UART_AbortReceive");
  const HAL_StatusTypeDef result = results(Op::uart_abort_receive).take(HAL_OK);
  if (result == HAL_OK)
  {
    end_reception(*huart);
  }
  state().aborts.push_back({huart, result});
  return result;
}

extern "C" HAL_UART_StateTypeDef HAL_UART_GetState(const UART_HandleTypeDef *huart)
{
  return huart->gState | huart->RxState;
}

extern "C" void HAL_UART_IRQHandler(UART_HandleTypeDef *huart)
{
  (void)huart;
  state().irq_handler_calls = state().irq_handler_calls + 1U;
}

namespace korvel::fake
{

bool deliver_byte(UART_HandleTypeDef &huart, uint8_t byte, uint32_t error_bits)
{
  if (!receiving(huart, HAL_UART_RECEPTION_STANDARD) || (huart.RxXferCount == 0U))
  {
    return false;
  }
  detail::run_interrupt([&] {
    huart.ErrorCode = huart.ErrorCode | error_bits;
    huart.pRxBuffPtr[huart.RxXferSize - huart.RxXferCount] = byte;
    huart.RxXferCount = static_cast<uint16_t>(huart.RxXferCount - 1U);
    if (huart.RxXferCount == 0U)
    {
      end_reception(huart);
      HAL_UART_RxCpltCallback(&huart);
    }
    report_errors(huart);
  });
  return true;
}

bool deliver_chunk(UART_HandleTypeDef &huart, std::span<const uint8_t> bytes, uint32_t error_bits)
{
  if (!receiving(huart, HAL_UART_RECEPTION_TOIDLE) || bytes.empty() || (bytes.size() > huart.RxXferSize))
  {
    return false;
  }
  detail::run_interrupt([&] {
    huart.ErrorCode = huart.ErrorCode | error_bits;
    std::memcpy(huart.pRxBuffPtr, bytes.data(), bytes.size());
    end_reception(huart);
    HAL_UARTEx_RxEventCallback(&huart, static_cast<uint16_t>(bytes.size()));
    report_errors(huart);
  });
  return true;
}

void deliver_event(UART_HandleTypeDef &huart, uint16_t size)
{
  detail::run_interrupt([&] {
    end_reception(huart);
    HAL_UARTEx_RxEventCallback(&huart, size);
  });
}

void deliver_rx_complete(UART_HandleTypeDef &huart)
{
  detail::run_interrupt([&] {
    end_reception(huart);
    HAL_UART_RxCpltCallback(&huart);
  });
}

void deliver_error(UART_HandleTypeDef &huart, uint32_t error_bits)
{
  detail::run_interrupt([&] {
    huart.ErrorCode = huart.ErrorCode | error_bits;
    report_errors(huart);
  });
}

} // namespace korvel::fake

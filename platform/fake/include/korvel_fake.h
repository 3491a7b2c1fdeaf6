/*
 * The host fake of the platform layer: what a test sees of it and how it
 * drives it.
 *
 * The fake implements the HAL functions the firmware calls, the register
 * blocks (host memory, see platform_backend.h) and the core intrinsics. It
 * records what the firmware asks of the platform (transmits, LED toggles,
 * arming and abort of reception, PRIMASK writes, the order of HAL calls),
 * lets a test program the result of each operation that can fail, and lets a
 * test play the USART1 interrupt: data, idle-line events and errors are
 * delivered through the callbacks exactly as the UART driver's contract
 * says, with the handle's receive state kept as the driver keeps it.
 *
 * The firmware never returns from main and Error_Handler spins on __NOP.
 * Firmware (below) runs the firmware's main on a stack of its own, on the
 * test's thread, and stops it between passes of the main loop; __NOP throws
 * Halted, so a test sees the fatal stop and the PRIMASK value it was reached
 * with.
 *
 * Everything here is test code for one thread: the test and the firmware
 * hand over to each other by switching stacks, never run together, and a
 * hand-over costs no thread switch.
 */
#ifndef KORVEL_FAKE_H
#define KORVEL_FAKE_H

#include <cstdint>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stm32f3xx_hal.h"

namespace korvel::fake
{

namespace detail
{
class Fiber;
}

/* Thrown by __NOP: the firmware reached its fatal stop (Error_Handler). */
struct Halted
{
  uint32_t primask; /* PRIMASK at the moment of the stop */
};

/* The operations whose result a test can program. */
enum class Op
{
  hal_init,
  rcc_osc_config,
  rcc_clock_config,
  rcc_periph_clk_config,
  uart_init,
  uart_transmit,
  uart_arm, /* HAL_UART_Receive_IT and HAL_UARTEx_ReceiveToIdle_IT */
  uart_abort_receive,
};

/*
 * Results of one operation: a queue of results for the next calls, then a
 * result for every later call; without either the operation behaves as the
 * driver's contract says (normally HAL_OK). A programmed result other than
 * HAL_OK makes the operation fail without any effect on the handle.
 */
class Results
{
public:
  void next(std::initializer_list<HAL_StatusTypeDef> results);
  void always(HAL_StatusTypeDef result);
  HAL_StatusTypeDef take(HAL_StatusTypeDef natural);
  std::optional<HAL_StatusTypeDef> take_programmed();
  /* Nothing programmed, nothing standing; the storage is kept. */
  void clear();

private:
  std::vector<HAL_StatusTypeDef> queued_; /* from next_ on */
  std::size_t next_ = 0U;
  std::optional<HAL_StatusTypeDef> always_;
};

Results &results(Op op);

struct Transmit
{
  UART_HandleTypeDef *huart;
  std::vector<uint8_t> bytes;
  uint32_t timeout;
  HAL_StatusTypeDef result;
};

struct Toggle
{
  GPIO_TypeDef *port;
  uint16_t pin;
};

enum class ArmKind
{
  receive_it,         /* HAL_UART_Receive_IT */
  receive_to_idle_it, /* HAL_UARTEx_ReceiveToIdle_IT */
};

struct Arm
{
  ArmKind kind;
  UART_HandleTypeDef *huart;
  uint8_t *buffer;
  uint16_t size;
  HAL_StatusTypeDef result;
};

struct Abort
{
  UART_HandleTypeDef *huart;
  HAL_StatusTypeDef result;
};

/* Clears every record, programmed result, hook, the tick and PRIMASK, and
 * zero-fills the register blocks (they keep their addresses, so a handle's
 * Instance pointer stays valid). The firmware's own state is not touched. */
void reset();

const std::vector<Transmit> &transmits();
const std::vector<Toggle> &toggles();
const std::vector<Arm> &arms();
const std::vector<Abort> &aborts();
/* Every HAL call in order, as "HAL_Name" or "HAL_Name(PORT)" for GPIO; the
 * names stay valid for the whole run. */
const std::vector<std::string_view> &calls();

/* The simulated PRIMASK, and every value written to it in order. */
uint32_t primask();
void set_primask(uint32_t value);
const std::vector<uint32_t> &primask_writes();
uint32_t barriers(); /* __DMB calls */

void set_tick(uint32_t ms);

/*
 * An interrupt that becomes pending during the firmware's next critical
 * section: isr runs right after the next PRIMASK write that takes it from 1
 * back to 0, on the firmware's stack, as the core takes a pending interrupt
 * when PRIMASK is restored.
 */
void interrupt_after_next_unmask(std::function<void()> isr);

/*
 * An interrupt that is pending at every unmask: isr runs right after each
 * PRIMASK write that takes it from 1 back to 0 outside an interrupt, on the
 * firmware's stack, before those queued by interrupt_after_next_unmask.
 * Null stops it; reset() stops it too.
 */
void interrupt_at_every_unmask(void (*isr)());

/*
 * The USART1 interrupt, played by the test. Each call is one interrupt
 * entry of the driver and runs the firmware's callbacks synchronously.
 */

/* A byte completes a one-byte reception (HAL_UART_Receive_IT): it is stored
 * in the armed buffer, the reception ends and HAL_UART_RxCpltCallback runs.
 * With error bits, they are in the handle while the callback runs, and the
 * error callback follows in the same entry (overrun: bits kept; framing or
 * noise alone: bits cleared after it). False, and nothing happens, when no
 * one-byte reception is running. */
bool deliver_byte(UART_HandleTypeDef &huart, uint8_t byte, uint32_t error_bits = 0U);

/* A reception to idle (HAL_UARTEx_ReceiveToIdle_IT) ends with these bytes
 * (1 to the armed size; the armed size means the buffer filled, fewer an
 * idle line): they are stored from the start of the armed buffer, the
 * reception ends and HAL_UARTEx_RxEventCallback runs with their count. Error
 * bits as for deliver_byte. False, and nothing happens, when no reception to
 * idle is running or the bytes do not fit. */
bool deliver_chunk(UART_HandleTypeDef &huart, std::span<const uint8_t> bytes, uint32_t error_bits = 0U);

/* Calls the driver would never make: the reception (if any) ends and the
 * callback runs without any byte being stored. */
void deliver_event(UART_HandleTypeDef &huart, uint16_t size);
void deliver_rx_complete(UART_HandleTypeDef &huart);

/* An error interrupt without completed data: the bits go into the handle
 * and HAL_UART_ErrorCallback runs. An overrun ends the reception before the
 * callback and keeps the bits; framing or noise alone leave the reception
 * running and the bits are cleared after the callback. */
void deliver_error(UART_HandleTypeDef &huart, uint32_t error_bits);

/* Counts HAL_UART_IRQHandler calls; the interrupt's work is done by the
 * deliver functions above. */
uint32_t irq_handler_calls();

/*
 * Runs a firmware entry point (the firmware's main, compiled under another
 * name) on a stack of its own, on the calling thread; one Firmware at a time
 * (a second one while the first lives throws std::logic_error). The
 * constructor returns when start-up is
 * over: the firmware is stopped at the start of its first main-loop pass, or
 * has halted. run(n) lets it make n more passes and stops it at the start of
 * the next one. A pass starts when the recovery service reads PRIMASK, which
 * the main loop does once per pass. The destructor ends the firmware's run
 * (by throwing from where it is stopped, so that its frames unwind). An exception other than
 * Halted inside the firmware is thrown again on the test's side, from the
 * constructor or from run.
 */
class Firmware
{
public:
  explicit Firmware(int (*entry)());
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  /* Makes up to n passes; fewer when the firmware halts. Returns how many
   * passes were made. */
  uint32_t run(uint32_t passes);

  std::optional<Halted> halted() const;
  uint32_t passes() const;

private:
  struct Stop
  {
  };

  void body(int (*entry)());
  void pass_start();

  std::unique_ptr<detail::Fiber> fiber_;
  uint32_t budget_ = 0U;
  uint32_t passes_ = 0U;
  bool stopping_ = false;
  std::optional<Halted> halted_;
  std::exception_ptr failure_;
};

} // namespace korvel::fake

#endif /* KORVEL_FAKE_H */

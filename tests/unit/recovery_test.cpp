/* The recovery service: its critical section, the ring-loss resynchronisation,
 * the restart of reception and its retry, and the fatal stop on a failed
 * abort. */
#include <algorithm>
#include <functional>
#include <string>

#include "link_test.h"

namespace korvel::test
{
namespace
{

using Recovery = LinkTest;

// Copies the PRIMASK writes logged from index `from` on. A test notes the log size just before its
// pass and gives it here, so the writes made during start-up stay out of the comparison. `from`
// must not exceed the log size.
std::vector<uint32_t> primask_writes_since(std::size_t from)
{
  const std::vector<uint32_t> &writes = fake::primask_writes();
  return {writes.begin() + static_cast<std::ptrdiff_t>(from), writes.end()};
}

// A complete frame gives the counters and sequence tracking real values first, and three queued
// bytes give a wrong flush something to destroy.
TEST_F(Recovery, NothingPendingChangesNothingAndRestoresPrimask)
{
  start();
  feed("S,1,0A,4D\r\n");
  ASSERT_EQ(send("abc"), 3U);
  const Words before = link_words();
  const std::size_t writes = fake::primask_writes().size();
  const std::size_t arms = fake::arms().size();

  run(1U);

  // The expectation is the whole snapshot with only the permitted changes edited in, so a change
  // to any other link word shows up as a difference.
  Words expected = before;
  expected["rx_tail"] += 1U; /* the pass pops one byte, */
  expected["line_length"] = 1U; /* which starts a line */
  EXPECT_EQ(word_differences(expected, link_words()), "") << "with nothing pending no word changes";
  // Exactly two writes are expected: 1 to mask, then 0 to restore. An early return before masking,
  // or a second critical section, would alter this list.
  EXPECT_EQ(primask_writes_since(writes), (std::vector<uint32_t>{1U, 0U}))
      << "the whole service runs masked and PRIMASK is back at its entry value";
  EXPECT_TRUE(fake::aborts().empty());
  EXPECT_EQ(fake::arms().size(), arms) << "the reception is untouched";
}

// The input leaves two kinds of data behind: the unfinished line "S,2", already popped, and "xyz",
// still queued. The resynchronisation must deal with both.
TEST_F(Recovery, RingLossOnlyFlushesAndDiscardsButLeavesReceptionRunning)
{
  start();
  feed("S,1,0A,4D\r\nS,2");
  ASSERT_EQ(send("xyz"), 3U);
  // Written directly, so no UART error or full ring is involved and the abort path has no reason
  // to run.
  loss_epoch = loss_epoch + 3U; /* several losses since the last pass */
  const Words before = link_words();
  const std::size_t arms = fake::arms().size();

  run(1U);

  Words expected = before;
  // Only "xyz" counts here. The three bytes of "S,2" had left the ring already and are dropped
  // with the line.
  expected["discarded_on_resync"] = 3U;
  expected["rx_tail"] = before.at("rx_head");
  // The pass takes over the current epoch in one step, from 0 to 3. Counting up by one per pass
  // would flush again on the next two passes.
  expected["seen_loss_epoch"] = 3U;
  expected["line_length"] = 0U;
  // The tail of the broken line may still arrive, so input is ignored up to the next terminator.
  expected["line_discard"] = 1U;
  EXPECT_EQ(word_differences(expected, link_words()), "")
      << "one resynchronisation answers all losses; sequence tracking and counters stay";
  EXPECT_TRUE(fake::aborts().empty()) << "a ring loss alone does not abort reception";
  EXPECT_EQ(fake::arms().size(), arms) << "nor re-arm it";
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
}

TEST_F(Recovery, RestartAbortsFlushesAndRearms)
{
  start();
  feed("S,1,0A,4D\r\nS,2");
  ASSERT_EQ(send("xyz"), 3U);
  // The error comes before the snapshot, so its effect on the error counter and flags is already
  // in `before`, and only the work of the pass shows as a difference.
  fake::deliver_error(huart1, HAL_UART_ERROR_ORE);
  const Words before = link_words();
  const std::size_t calls = fake::calls().size();
  const std::size_t writes = fake::primask_writes().size();

  run(1U);

  Words expected = before;
  expected["discarded_on_resync"] = 3U;
  expected["rx_tail"] = before.at("rx_head");
  expected["line_length"] = 0U;
  expected["line_discard"] = 1U;
  expected["recovery_pending"] = 0U;
  expected["recoveries"] = 1U;
  EXPECT_EQ(word_differences(expected, link_words()), "")
      << "a restart also flushes and discards; uart_error_flags, sequence tracking and counters stay";

  // Cuts the call log down to what this single pass did. Comparing the whole slice also proves
  // that no other logged driver call slipped in between abort and re-arm.
  const std::vector<std::string> pass(fake::calls().begin() + static_cast<std::ptrdiff_t>(calls),
                                      fake::calls().end());
  const std::string arming = chunk_image ? "HAL_UARTEx_ReceiveToIdle_IT" : "HAL_UART_Receive_IT";
  EXPECT_EQ(pass, (std::vector<std::string>{"HAL_UART_AbortReceive", arming})) << "abort, then re-arm";
  EXPECT_EQ(last_arm().result, HAL_OK);
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
  EXPECT_EQ(primask_writes_since(writes), (std::vector<uint32_t>{1U, 0U})) << "all of it in one critical section";
}

/* How a recovery gets raised; in each case the restart must leave reception
 * armed, whether the driver had ended the reception or not. */
struct Cause
{
  const char *what;
  // Runs after start(), when reception is armed, and acts on the global huart1 or the link words.
  std::function<void()> raise;
};

// GoogleTest finds this overload through the parameter's namespace and prints the text in place of
// the raw bytes of the struct.
void PrintTo(const Cause &c, std::ostream *out)
{
  *out << c.what;
}

class RestartAfter : public LinkTest, public ::testing::WithParamInterface<Cause>
{
};

// Each cause runs through the same single pass, so the checks must hold both when the driver is
// still receiving and when it has stopped.
TEST_P(RestartAfter, LeavesReceptionArmed)
{
  start();
  GetParam().raise();
  // Proves that the cause did raise a recovery. Without this the pass below would test nothing.
  ASSERT_EQ(recovery_pending, 1U);

  run(1U);

  EXPECT_EQ(fake::aborts().size(), 1U) << "the abort is made in every case";
  EXPECT_EQ(fake::aborts().front().result, HAL_OK);
  EXPECT_EQ(recoveries, 1U);
  EXPECT_EQ(recovery_pending, 0U);
  EXPECT_EQ(last_arm().result, HAL_OK) << "the re-arm right after the abort succeeds";
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);

  // The restart leaves the assembler discarding, so the leading line end is needed: it closes the
  // discarded line, and the frame after it is then read as a line of its own.
  const Frame f = frame(1U, "0A");
  feed("\r\n" + f.line + "\r\n");
  EXPECT_EQ(replies(), std::vector<std::string>{f.reply}) << "the link works again after the next terminator";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RestartAfter,
    ::testing::Values(
        Cause{"an overrun (the driver ended the reception)",
              [] { fake::deliver_error(huart1, HAL_UART_ERROR_ORE); }},
        Cause{"a framing error (the reception goes on)", [] { fake::deliver_error(huart1, HAL_UART_ERROR_FE); }},
        Cause{"a completed reception with error bits",
              [] {
                const uint8_t byte = 'x';
                // Neither lambda nor test is a template, so both branches must compile in both
                // images; only the matching one runs.
                if constexpr (chunk_image)
                {
                  ASSERT_TRUE(fake::deliver_chunk(huart1, std::span<const uint8_t>(&byte, 1U), HAL_UART_ERROR_NE));
                }
                else
                {
                  ASSERT_TRUE(fake::deliver_byte(huart1, byte, HAL_UART_ERROR_NE));
                }
              }},
        Cause{"data not re-armed because recovery was pending",
              [] {
                // The noise error raises the recovery but leaves the reception armed, so the next
                // byte can still be delivered. Its callback then runs with recovery_pending
                // already set.
                fake::deliver_error(huart1, HAL_UART_ERROR_NE);
                const uint8_t byte = 'x';
                if constexpr (chunk_image)
                {
                  ASSERT_TRUE(fake::deliver_chunk(huart1, std::span<const uint8_t>(&byte, 1U)));
                }
                else
                {
                  ASSERT_TRUE(fake::deliver_byte(huart1, byte));
                }
              }},
        Cause{"an impossible chunk size", [] { fake::deliver_event(huart1, 33U); }},
        Cause{"a failed re-arm in a callback",
              [] {
                // Queued after start() has armed the first reception, so the failure hits the
                // re-arm that the callback attempts.
                fake::results(fake::Op::uart_arm).next({HAL_BUSY});
                fake::deliver_event(huart1, 1U);
              }}));

// Two failures are queued, so the restart succeeds on the third pass, and a fourth pass shows that
// the retries stop.
TEST_F(Recovery, FailedRearmIsRetriedOnEveryPassUntilItSucceeds)
{
  start();
  fake::results(fake::Op::uart_arm).next({HAL_BUSY, HAL_ERROR});
  fake::deliver_error(huart1, HAL_UART_ERROR_ORE);

  // Running totals after a pass, not increments.
  struct Pass
  {
    uint32_t recoveries;
    uint32_t rearm_failures;
    uint32_t recovery_pending;
  };
  // Pass 1 meets HAL_BUSY and pass 2 HAL_ERROR, so both counters rise together. Pass 3 re-arms,
  // which raises recoveries to 3 while rearm_failures stays at 2. Pass 4 finds nothing pending and
  // changes neither.
  const std::vector<Pass> passes = {{1U, 1U, 1U}, {2U, 2U, 1U}, {3U, 2U, 0U}, {3U, 2U, 0U}};
  for (std::size_t i = 0U; i < passes.size(); i++)
  {
    SCOPED_TRACE(::testing::Message() << "pass " << (i + 1U));
    // Set by hand, so that a restart shows as a drop to 0, while the idle fourth pass leaves the 5
    // alone.
    line_length = 5U; /* a line in progress each time */
    run(1U);
    EXPECT_EQ(recoveries, passes[i].recoveries) << "every restart attempt counts in recoveries";
    EXPECT_EQ(rearm_failures, passes[i].rearm_failures) << "every failed re-arm counts in rearm_failures";
    EXPECT_EQ(recovery_pending, passes[i].recovery_pending) << "a failed re-arm raises recovery_pending again";
    EXPECT_EQ(fake::aborts().size(), passes[i].recoveries) << "each attempt aborts first";
    EXPECT_EQ(line_length, (i < 3U) ? 0U : 5U) << "each attempt discards the line in progress";
  }
  EXPECT_EQ(huart1.RxState, HAL_UART_STATE_BUSY_RX);
}

class MaskedOnEntry : public LinkTest, public ::testing::WithParamInterface<Cause>
{
};

// Calling the pass with PRIMASK already at 1 tells a true restore apart from an unconditional
// enable, which looks the same when the entry value is 0.
TEST_P(MaskedOnEntry, StaysMasked)
{
  start();
  GetParam().raise();
  fake::set_primask(1U);
  const std::size_t writes = fake::primask_writes().size();

  run(1U);

  EXPECT_EQ(fake::primask(), 1U) << "PRIMASK is restored, not cleared";
  const std::vector<uint32_t> during = primask_writes_since(writes);
  // all_of is true for an empty range, so the check below means something only if the service
  // wrote PRIMASK at all.
  EXPECT_FALSE(during.empty());
  EXPECT_TRUE(std::all_of(during.begin(), during.end(), [](uint32_t v) { return v == 1U; }))
      << "interrupts are never unmasked on the way";
}

// One case for each path through the service, since every path has to restore the mask.
INSTANTIATE_TEST_SUITE_P(Calls, MaskedOnEntry,
                         ::testing::Values(Cause{"nothing pending", [] {}},
                                           Cause{"a ring loss", [] { loss_epoch = loss_epoch + 1U; }},
                                           Cause{"a restart", [] { fake::deliver_error(huart1, HAL_UART_ERROR_ORE); }}));

class FailedAbort : public LinkTest, public ::testing::WithParamInterface<uint32_t>
{
};

// The parameter is the PRIMASK value on entry. Either way the halt must leave it at 1.
TEST_P(FailedAbort, HaltsWithInterruptsMasked)
{
  start();
  ASSERT_EQ(send("abc"), 3U);
  fake::deliver_error(huart1, HAL_UART_ERROR_ORE);
  fake::results(fake::Op::uart_abort_receive).next({HAL_ERROR});
  fake::set_primask(GetParam());
  const Words before = link_words();
  const std::size_t arms = fake::arms().size();

  // The pass that halts still counts as one that ran; the later call returns 0 because the loop is
  // not entered again.
  EXPECT_EQ(run(1U), 1U);

  ASSERT_TRUE(firmware().halted().has_value()) << "a failed abort ends in Error_Handler";
  EXPECT_EQ(firmware().halted()->primask, 1U) << "with interrupts masked";
  // The words match in full, queued bytes and recoveries included, so the abort has to come before
  // the flush and before any counter is touched.
  EXPECT_EQ(word_differences(before, link_words()), "") << "nothing after the abort runs";
  EXPECT_EQ(fake::arms().size(), arms) << "no re-arm after the failed abort";
  EXPECT_EQ(run(1U), 0U) << "the main loop never runs again";
}

INSTANTIATE_TEST_SUITE_P(PrimaskOnEntry, FailedAbort, ::testing::Values(0U, 1U));

// Covers a request that arrives between the recovery step and the pop of the same pass.
TEST_F(Recovery, RequestRaisedWhileBytesWaitLetsAtMostOneMoreThrough)
{
  start();
  ASSERT_EQ(send("\x01\x02\x03\x04\x05\x06"), 6U); /* each byte that reaches Feed_Byte counts */
  // The hook fires when the first pass leaves its critical section, which is too late for that
  // pass to act on the error.
  fake::interrupt_after_next_unmask([] { fake::deliver_error(huart1, HAL_UART_ERROR_ORE); });

  // Pass 1 feeds one byte, pass 2 flushes the other five and restarts, and pass 3 finds nothing to
  // do: 1 + 5 accounts for all six bytes.
  run(3U);

  EXPECT_EQ(invalid_lines, 1U) << "only the byte popped in the pass already past its recovery step is fed";
  EXPECT_EQ(discarded_on_resync, 5U) << "the others are flushed and counted at the start of the next pass";
  EXPECT_EQ(recoveries, 1U);
}

// Two different errors with a recovery after each: if a restart cleared the flags, only the second
// bit would be left at the end.
TEST_F(Recovery, ErrorBitsAreKeptAcrossRecoveries)
{
  start();
  fake::deliver_error(huart1, HAL_UART_ERROR_FE);
  run(1U);
  fake::deliver_error(huart1, HAL_UART_ERROR_NE);
  run(1U);

  EXPECT_EQ(uart_error_flags, HAL_UART_ERROR_FE | HAL_UART_ERROR_NE)
      << "uart_error_flags keeps every bit once set, also after a successful recovery";
  EXPECT_EQ(uart_errors, 2U);
  EXPECT_EQ(recoveries, 2U);
}

} // namespace
} // namespace korvel::test

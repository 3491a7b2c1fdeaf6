/*
 * The firmware's link state as a debugger sees it: every variable by its own
 * name, defined in the main module and declared in no firmware header.
 */
#ifndef KORVEL_TEST_LINK_STATE_H
#define KORVEL_TEST_LINK_STATE_H

#include <cstdint>
#include <map>
#include <string>

extern uint8_t rx_byte;
extern uint8_t idle_chunk[32];
extern uint8_t rx_ring[256];
extern volatile uint32_t rx_head;
extern volatile uint32_t rx_tail;
extern volatile uint32_t rx_bytes;
extern volatile uint32_t ring_drops;
extern volatile uint32_t loss_epoch;
extern volatile uint32_t uart_errors;
extern volatile uint32_t uart_error_flags;
extern volatile uint32_t recovery_pending;
extern volatile uint32_t recoveries;
extern volatile uint32_t rearm_failures;
extern volatile uint32_t discarded_on_resync;
extern volatile uint32_t accepted_lines;
extern volatile uint32_t invalid_lines;
extern volatile uint32_t line_overflows;
extern volatile uint32_t sequence_discontinuities;
extern volatile uint32_t tx_failures;
extern uint32_t seen_loss_epoch;
extern uint32_t expected_sequence;
extern uint8_t sequence_valid;
extern uint8_t line_discard;
extern uint8_t ignore_lf;
extern char line_buffer[96];
extern uint32_t line_length;

namespace korvel::test
{

/* Every scalar link word of the link-word table, by name. */
using Words = std::map<std::string, uint32_t>;

Words link_words();

/* "name: expected E, is A" for every word that differs; empty when equal. */
std::string word_differences(const Words &expected, const Words &actual);

/* Zero, as at reset: the firmware never clears its link state itself. */
void reset_link_state();

} // namespace korvel::test

#endif /* KORVEL_TEST_LINK_STATE_H */

// A GPIO port of the STM32F303xC: A at 0x48000000, B 0x48000400,
// C 0x48000800, F 0x48001400 (D and E have the same layout; the board maps
// only A, B, C and F).
//
//   korvel::emu::GpioPort portb('B', rcc);
//   portb.on_output_change([&](unsigned pin, bool level) { if (pin == 6) led.push_back({scheduler.now(), level}); });
//   portb.reset();
//   bool lit = portb.level(6);
//
// Registers: MODER, OTYPER, OSPEEDR, PUPDR, IDR (read-only), ODR, BSRR
// (write-only; a pin named in both halves is set: set wins), LCKR (the lock
// sequence is not modelled: only 0 may be written), AFRL, AFRH, BRR
// (write-only). PUPDR 11 is reserved and refused. Reset values as in the
// reference manual: port A MODER 0xA8000000 (PA13, PA14, PA15 debug port),
// PUPDR 0x64000000, OSPEEDR 0x0C000000; port B MODER 0x00000280, PUPDR
// 0x00000100, OSPEEDR 0x000000C0; other ports 0. Every access is refused
// while the port's clock (RCC AHBENR IOPxEN) is off: "clock of GPIOB is off".
// Accepted widths: 8, 16 and 32 bits, as on the chip.
//
// Pin level (what IDR reads and what the observer reports):
// - output mode: the ODR bit; open drain with ODR 1 releases the pin, which
//   then reads like an input;
// - input and alternate function modes: the level driven from outside
//   (set_external), else the pull (up 1, down 0), else 0 (a floating pin
//   reads 0 here);
// - analog mode: 0 (the input buffer is off).
// The USART1 pins in alternate function 7 are carried by the USART's own
// wires (see usart.hpp); their GPIO level is not tied to them.
// on_output_change fires with (pin, level) whenever a pin's level changes,
// from register writes, set_external or reset(); the observer takes the
// time from the scheduler (now()).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "korvel/emu/peripherals/register_block.hpp"

namespace korvel::emu {

class Rcc;

enum class PinMode : std::uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
enum class PinPull : std::uint8_t { None = 0, Up = 1, Down = 2 };

class GpioPort final : public RegisterBlock {
 public:
  // port: 'A', 'B', 'C', 'D', 'E' or 'F'
  GpioPort(char port, const Rcc& rcc);
  static std::uint32_t base_of(char port);

  void reset() override;
  char port() const { return port_; }

  PinMode mode(unsigned pin) const { return static_cast<PinMode>((moder_ >> (2U * pin)) & 3U); }
  unsigned alternate(unsigned pin) const { return static_cast<unsigned>((afr_ >> (4U * pin)) & 0xFU); }
  PinPull pull(unsigned pin) const { return static_cast<PinPull>((pupdr_ >> (2U * pin)) & 3U); }
  bool open_drain(unsigned pin) const { return (otyper_ >> pin & 1U) != 0U; }
  unsigned speed(unsigned pin) const { return (ospeedr_ >> (2U * pin)) & 3U; }
  bool output_latch(unsigned pin) const { return (odr_ >> pin & 1U) != 0U; }
  // Whether the pin is in alternate function mode with function `af`.
  bool routed_to(unsigned pin, unsigned af) const { return mode(pin) == PinMode::Alternate && alternate(pin) == af; }

  bool level(unsigned pin) const { return (levels() >> pin & 1U) != 0U; }
  std::uint32_t levels() const;  // all 16 pins, as IDR reads them

  // Drive a pin from outside (nullopt: released).
  void set_external(unsigned pin, std::optional<bool> level);

  void on_output_change(std::function<void(unsigned pin, bool level)> observer) {
    observer_ = std::move(observer);
  }

 protected:
  const char* clock_off_reason() const override;
  std::uint32_t read_register(unsigned index) override { return peek_register(index); }
  std::uint32_t peek_register(unsigned index) const override;
  WriteResult write_register(unsigned index, std::uint32_t value, std::uint32_t lanes) override;

 private:
  void changed(std::uint32_t before);

  char port_;
  const Rcc& rcc_;
  std::string clock_off_;
  std::uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0;
  std::uint64_t afr_ = 0;  // AFRH:AFRL
  std::uint32_t external_mask_ = 0, external_level_ = 0;
  std::function<void(unsigned, bool)> observer_;
};

}  // namespace korvel::emu

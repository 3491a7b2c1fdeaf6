// The STM32F303xC's map of peripheral blocks, for naming a logged
// unmodelled access, and the log's lines.
#include "korvel/emu/unmodelled.hpp"

#include <algorithm>
#include <array>

#include "korvel/emu/hex.hpp"

namespace korvel::emu {
namespace {

// Only the start is kept; each block's length is kBlockSize.
struct Block {
  std::uint32_t base;
  std::string_view name;
};

// The chip's peripheral blocks, 1 KiB each, by base address (the
// reference manual's memory map of the STM32F303xB/C).
constexpr std::array kBlocks{
    Block{0x40000000U, "TIM2"},    Block{0x40000400U, "TIM3"},     Block{0x40000800U, "TIM4"},
    Block{0x40001000U, "TIM6"},    Block{0x40001400U, "TIM7"},     Block{0x40002800U, "RTC"},
    Block{0x40002C00U, "WWDG"},    Block{0x40003000U, "IWDG"},     Block{0x40003400U, "I2S2ext"},
    Block{0x40003800U, "SPI2"},    Block{0x40003C00U, "SPI3"},     Block{0x40004000U, "I2S3ext"},
    Block{0x40004400U, "USART2"},  Block{0x40004800U, "USART3"},   Block{0x40004C00U, "UART4"},
    Block{0x40005000U, "UART5"},   Block{0x40005400U, "I2C1"},     Block{0x40005800U, "I2C2"},
    Block{0x40005C00U, "USB"},     Block{0x40006000U, "USB/CAN SRAM"}, Block{0x40006400U, "bxCAN"},
    Block{0x40007000U, "PWR"},     Block{0x40007400U, "DAC1"},     Block{0x40010000U, "SYSCFG"},
    Block{0x40010400U, "EXTI"},    Block{0x40012C00U, "TIM1"},     Block{0x40013000U, "SPI1"},
    Block{0x40013400U, "TIM8"},    Block{0x40013800U, "USART1"},   Block{0x40014000U, "TIM15"},
    Block{0x40014400U, "TIM16"},   Block{0x40014800U, "TIM17"},    Block{0x40020000U, "DMA1"},
    Block{0x40020400U, "DMA2"},    Block{0x40021000U, "RCC"},      Block{0x40022000U, "FLASH"},
    Block{0x40023000U, "CRC"},     Block{0x40024000U, "TSC"},      Block{0x48000000U, "GPIOA"},
    Block{0x48000400U, "GPIOB"},   Block{0x48000800U, "GPIOC"},    Block{0x48000C00U, "GPIOD"},
    Block{0x48001000U, "GPIOE"},   Block{0x48001400U, "GPIOF"},    Block{0x50000000U, "ADC1_2"},
    Block{0x50000400U, "ADC3_4"},
};
// An entry covers base to base + 0x3FF.
constexpr std::uint32_t kBlockSize = 0x400U;

// Every count but 1 takes the plural, zero included: "0 reads", "1 write".
std::string count_of(std::uint64_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) + (n == 1U ? "" : "s");
}

}  // namespace

// Gives an empty view for an address in a gap of the map, such as 0x40000C00. Otherwise the view
// refers to a string literal, so it stays valid for the whole run.
std::string_view peripheral_block_name(std::uint32_t address) {
  // One unsigned comparison checks both ends: an address below the base wraps to a huge difference
  // and fails. For 0x40000404, TIM2 gives 0x404, too large, and TIM3 gives 4, a match. The search
  // does not rely on the table's order.
  const auto it = std::find_if(kBlocks.begin(), kBlocks.end(),
                               [address](const Block& b) { return address - b.base < kBlockSize; });
  return it == kBlocks.end() ? std::string_view{} : it->name;
}

// Builds one line without a line end. After the address, a 4-byte access to TIM3 reads "(TIM3), 4
// bytes: 2 reads, 1 write", followed by the last value written and the first PC.
std::string describe(const UnmodelledAccess& access) {
  const std::string_view block = peripheral_block_name(access.address);
  std::string line = format_hex(access.address) + " (" + (block.empty() ? std::string("no block") : std::string(block)) +
                     "), " + std::to_string(access.width) + (access.width == 1U ? " byte: " : " bytes: ") +
                     count_of(access.reads, "read") + ", " + count_of(access.writes, "write");
  // Left out when there were only reads, since there is then no written value to show.
  if (access.writes != 0U) line += ", last written " + format_hex(access.last_written);
  return line + ", first at PC " + format_hex(access.first_pc);
}

}  // namespace korvel::emu

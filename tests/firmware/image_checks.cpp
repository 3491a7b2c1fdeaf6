// Static checks of the two firmware images, korvel_chunk and korvel_byte:
// vector table, memory layout, link state, initial values, the flash and RAM
// budget, and that the two differ only in the main module.
#include <elf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "korvel/emu/elf_image.hpp"
#include "link_map.hpp"

namespace korvel::image {
namespace {

using emu::ElfImage;
using emu::ElfProgramHeader;
using emu::ElfSection;
using emu::ElfSymbol;

constexpr std::uint32_t kFlashBase = 0x08000000;
// One past the last flash byte, 0x08040000; the checks treat the range as half open.
constexpr std::uint32_t kFlashEnd = kFlashBase + 256 * 1024;
constexpr std::uint32_t kSramBase = 0x20000000;
constexpr std::uint32_t kCcmBase = 0x10000000;
constexpr std::uint32_t kCcmEnd = kCcmBase + 8 * 1024;
constexpr std::uint32_t kStackTop = 0x20008000;
// One word for the initial stack pointer, 15 for system exceptions, and 82 for device interrupts 0
// to 81: 16 + 82 = 98 words, or 392 bytes.
constexpr std::uint32_t kVectorWords = 98;
constexpr std::uint32_t kFlashBudget = 16 * 1024;
constexpr std::uint32_t kRamBudget = 4 * 1024;

// Holds plain pointers and owns nothing, so both strings must outlive the test run.
struct ImageParam {
  const char* name;
  const char* path;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ImageParam. Failures then show the image name instead of raw bytes.
void PrintTo(const ImageParam& param, std::ostream* os) { *os << param.name; }

// Parses each image once and shares it between tests. References stay valid because std::map does
// not move its nodes when others are added. If loading throws, nothing is cached and the next
// caller tries again.
const ElfImage& load(const char* path) {
  static std::map<std::string, ElfImage> cache;
  auto found = cache.find(path);
  if (found == cache.end()) {
    found = cache.emplace(path, ElfImage::load(path)).first;
  }
  return found->second;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Each TEST_P below runs once per image. The fixture keeps no state of its own; the helpers read
// the cached image chosen by the test parameter.
class Image : public ::testing::TestWithParam<ImageParam> {
 protected:
  const ElfImage& elf() const { return load(GetParam().path); }

  // The value of a symbol that must exist.
  std::uint32_t value_of(const char* name) const {
    // The expectation is non-fatal because ASSERT_ macros need a function returning void. A
    // missing symbol therefore fails the test but yields 0, and later comparisons in the same test
    // may report follow-on failures.
    const auto sym = elf().symbol(name);
    EXPECT_TRUE(sym) << "the image must define " << name;
    return sym ? sym->address : 0;
  }

  // Reads the table from the start of flash, as the core does at reset, and not through the
  // g_pfnVectors symbol. One unreadable word gives an empty vector, so callers must assert the
  // size before they index it.
  std::vector<std::uint32_t> vectors() const {
    std::vector<std::uint32_t> words;
    for (std::uint32_t i = 0; i < kVectorWords; ++i) {
      const auto word = elf().load_word(kFlashBase + 4 * i);
      if (!word) {
        ADD_FAILURE() << "vector entry " << i << " must be in the load image at " << hex(kFlashBase + 4 * i);
        return {};
      }
      words.push_back(*word);
    }
    return words;
  }

  // Initial value of a .data variable, read where the start-up code copies it
  // from: _sidata + (address - _sdata) in the load image.
  std::optional<std::uint32_t> initial_value(const ElfSymbol& sym) const {
    // With _sidata at 0x08003000 and _sdata at 0x20000000, a variable at 0x20000004 is read from
    // 0x08003004. The result has meaning only for symbols inside .data.
    const std::uint32_t paddr = value_of("_sidata") + (sym.address - value_of("_sdata"));
    const auto bytes = elf().load_bytes(paddr, sym.size);
    // The value is collected in 32 bits, so a larger object is refused; a fifth byte would need a
    // shift by 32, which is undefined.
    if (!bytes || sym.size > 4) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      // The lowest address holds the lowest byte: 00 12 7A 00 becomes 0x007A1200, which is
      // 8000000.
      value |= static_cast<std::uint32_t>((*bytes)[i]) << (8 * i);
    }
    return value;
  }

  // Needs both the section index and the address to match, so an absolute symbol whose value
  // happens to fall in the range does not pass. A missing section gives false.
  bool in_section(const ElfSymbol& sym, const char* section) const {
    const auto sec = elf().section(section);
    return sec && sym.section == sec->index && sec->contains(sym.address);
  }
};

// ---------------------------------------------------------------- vectors

TEST_P(Image, VectorTableIsTheFirst98WordsOfFlash) {
  const auto table = elf().symbol("g_pfnVectors");
  ASSERT_TRUE(table) << "the vector table g_pfnVectors must be in the image";
  EXPECT_EQ(table->address, kFlashBase) << "g_pfnVectors must lie at the start of flash";
  EXPECT_EQ(table->size, kVectorWords * 4) << "g_pfnVectors must hold 98 words";
  // The symbol size and the section size are checked separately: together they show that the table
  // fills .isr_vector and that nothing else was placed beside it.
  const auto section = elf().section(".isr_vector");
  ASSERT_TRUE(section) << "the vector table must be in .isr_vector";
  EXPECT_EQ(section->address, kFlashBase) << ".isr_vector must be first in flash";
  EXPECT_EQ(section->size, kVectorWords * 4) << ".isr_vector must hold exactly the 98 words";

  const auto words = vectors();
  ASSERT_EQ(words.size(), kVectorWords);
  // Checked against the fixed constant and against the linker symbol, so a change to only one of
  // them is noticed.
  EXPECT_EQ(words[0], kStackTop) << "vector entry 0 must hold the initial stack pointer 0x20008000";
  EXPECT_EQ(words[0], value_of("_estack")) << "vector entry 0 must hold _estack";
}

// The numbers are word indexes into the table. USART1 is device interrupt 37, hence entry 16 + 37
// = 53.
TEST_P(Image, SystemEntriesAndUsart1HoldTheirOwnHandlers) {
  static const std::vector<std::pair<std::uint32_t, const char*>> handlers = {
      {1, "Reset_Handler"},     {2, "NMI_Handler"},        {3, "HardFault_Handler"},
      {4, "MemManage_Handler"}, {5, "BusFault_Handler"},   {6, "UsageFault_Handler"},
      {11, "SVC_Handler"},      {12, "DebugMon_Handler"},  {14, "PendSV_Handler"},
      {15, "SysTick_Handler"},  {53, "USART1_IRQHandler"},
  };
  const auto words = vectors();
  ASSERT_EQ(words.size(), kVectorWords);
  const std::uint32_t fallback = value_of("Default_Handler");
  for (const auto& [entry, name] : handlers) {
    const auto sym = elf().symbol(name);
    ASSERT_TRUE(sym) << "the image must define " << name;
    EXPECT_EQ(sym->type, STT_FUNC) << name << " must be a function";
    // Bit 0 is masked on both sides so that the comparison is about the code address alone,
    // whether or not the symbol values carry the Thumb bit.
    EXPECT_NE(sym->address & ~1U, fallback & ~1U) << name << " must be its own handler, not Default_Handler";
    // Cortex-M cores run only Thumb code and take the state from bit 0 of the vector, so a handler
    // at 0x08000400 must appear as 0x08000401.
    EXPECT_EQ(words[entry], sym->address | 1U)
        << "vector entry " << entry << " must hold " << name << " as a Thumb address";
    EXPECT_EQ(words[entry] & 1U, 1U) << "vector entry " << entry << " must have bit 0 set (Thumb)";
  }
  EXPECT_EQ(elf().entry(), value_of("Reset_Handler") | 1U) << "the image must start at Reset_Handler";
}

// Entries 7 to 10 and 13 belong to the core; the other 16 are device numbers without an interrupt,
// such as entry 64 for number 48. These 21 gaps, the 66 devices, the 10 system handlers and the
// stack pointer add up to all 98 words.
TEST_P(Image, ReservedEntriesAndDeviceGapsAreZero) {
  static const std::vector<std::uint32_t> gaps = {7,  8,  9,  10, 13, 64, 65, 66, 78, 79, 83, 84,
                                                  85, 86, 87, 88, 89, 93, 94, 95, 96};
  const auto words = vectors();
  ASSERT_EQ(words.size(), kVectorWords);
  for (const std::uint32_t entry : gaps) {
    EXPECT_EQ(words[entry], 0U) << "vector entry " << entry << " has no exception and must hold 0";
  }
}

// Device interrupt n sits at entry 16 + n under the name of its IRQn_Type
// enumerator with _IRQn replaced by _IRQHandler; USART1 alone is bound.
TEST_P(Image, DeviceEntriesAreWeakAliasesOfDefaultHandlerExceptUsart1) {
  static const std::vector<std::pair<std::uint32_t, const char*>> devices = {
      {0, "WWDG"},           {1, "PVD"},
      {2, "TAMP_STAMP"},     {3, "RTC_WKUP"},
      {4, "FLASH"},          {5, "RCC"},
      {6, "EXTI0"},          {7, "EXTI1"},
      {8, "EXTI2_TSC"},      {9, "EXTI3"},
      {10, "EXTI4"},         {11, "DMA1_Channel1"},
      {12, "DMA1_Channel2"}, {13, "DMA1_Channel3"},
      {14, "DMA1_Channel4"}, {15, "DMA1_Channel5"},
      {16, "DMA1_Channel6"}, {17, "DMA1_Channel7"},
      {18, "ADC1_2"},        {19, "USB_HP_CAN_TX"},
      {20, "USB_LP_CAN_RX0"}, {21, "CAN_RX1"},
      {22, "CAN_SCE"},       {23, "EXTI9_5"},
      {24, "TIM1_BRK_TIM15"}, {25, "TIM1_UP_TIM16"},
      {26, "TIM1_TRG_COM_TIM17"}, {27, "TIM1_CC"},
      {28, "TIM2"},          {29, "TIM3"},
      {30, "TIM4"},          {31, "I2C1_EV"},
      {32, "I2C1_ER"},       {33, "I2C2_EV"},
      {34, "I2C2_ER"},       {35, "SPI1"},
      {36, "SPI2"},          {37, "USART1"},
      {38, "USART2"},        {39, "USART3"},
      {40, "EXTI15_10"},     {41, "RTC_Alarm"},
      {42, "USBWakeUp"},     {43, "TIM8_BRK"},
      {44, "TIM8_UP"},       {45, "TIM8_TRG_COM"},
      {46, "TIM8_CC"},       {47, "ADC3"},
      {51, "SPI3"},          {52, "UART4"},
      {53, "UART5"},         {54, "TIM6_DAC"},
      {55, "TIM7"},          {56, "DMA2_Channel1"},
      {57, "DMA2_Channel2"}, {58, "DMA2_Channel3"},
      {59, "DMA2_Channel4"}, {60, "DMA2_Channel5"},
      {61, "ADC4"},          {64, "COMP1_2_3"},
      {65, "COMP4_5_6"},     {66, "COMP7"},
      {74, "USB_HP"},        {75, "USB_LP"},
      {76, "USBWakeUp_RMP"}, {81, "FPU"},
  };
  // Guards the table itself: a row lost in an edit would otherwise just drop one check. Numbers 0
  // to 81 are 82 slots, less 16 gaps, which leaves 66.
  ASSERT_EQ(devices.size(), 66U) << "the table lists the 66 device interrupts of the STM32F303xC";
  const auto words = vectors();
  ASSERT_EQ(words.size(), kVectorWords);
  // The Thumb bit is added here because the table words carry it.
  const std::uint32_t fallback = value_of("Default_Handler") | 1U;
  int bound_to_default = 0;
  for (const auto& [n, device] : devices) {
    const std::string name = std::string(device) + "_IRQHandler";
    const std::uint32_t entry = 16 + n;
    const auto sym = elf().symbol(name);
    ASSERT_TRUE(sym) << "the start-up code must declare " << name;
    EXPECT_EQ(words[entry], sym->address | 1U) << "vector entry " << entry << " must hold " << name;
    // The one entry with the opposite rule: its symbol must be global, and its word must differ
    // from the fallback. It leaves the loop before the count below, which is why the total is 65
    // and not 66.
    if (n == 37) {
      EXPECT_EQ(sym->bind, STB_GLOBAL) << "USART1_IRQHandler must be the strong handler of stm32f3xx_it";
      EXPECT_NE(words[entry], fallback) << "vector entry 53 must hold USART1_IRQHandler, not Default_Handler";
      continue;
    }
    // Binding and address are separate conditions: a weak symbol could still point to code of its
    // own, and a strong one could not be replaced by a handler defined in another object.
    EXPECT_EQ(sym->bind, STB_WEAK) << name << " must be a weak alias of Default_Handler";
    EXPECT_EQ(words[entry], fallback) << "vector entry " << entry << " (" << name << ") must hold Default_Handler";
    bound_to_default += words[entry] == fallback ? 1 : 0;
  }
  EXPECT_EQ(bound_to_default, 65) << "the 65 device vectors other than USART1 must resolve to Default_Handler";
}

// ---------------------------------------------------------------- layout

TEST_P(Image, MemoryLayoutSymbolsHaveTheirFixedValues) {
  EXPECT_EQ(value_of("_estack"), kStackTop) << "_estack must be 0x20008000, 32 KiB above the start of SRAM";
  EXPECT_EQ(value_of("_sdata"), kSramBase) << ".data must start at the start of SRAM (_sdata = 0x20000000)";
  EXPECT_EQ(value_of("_sbss"), value_of("_edata")) << ".bss must follow .data directly (_sbss = _edata)";
  EXPECT_EQ(value_of("_Min_Heap_Size"), 0x200U) << "_Min_Heap_Size must be 0x200";
  EXPECT_EQ(value_of("_Min_Stack_Size"), 0x400U) << "_Min_Stack_Size must be 0x400";
  // With a boundary off a multiple of 4, a word-wise copy or clear would miss the last bytes or
  // touch bytes beyond the range.
  for (const char* name : {"_sidata", "_sdata", "_edata", "_sbss", "_ebss"}) {
    EXPECT_EQ(value_of(name) % 4, 0U) << name << " must be a multiple of 4: the start-up code moves whole words";
  }
  const std::uint32_t end = value_of("_end");
  EXPECT_EQ(end % 8, 0U) << "_end, the start of the heap, must be 8-byte aligned";
  EXPECT_GE(end, value_of("_ebss")) << "the heap must start after .bss";
  // With the two checks above, this leaves a single valid value. If _ebss is 0x20000A24, _end must
  // be 0x20000A28, a distance of 4; 0x20000A30 is aligned too but 12 bytes away.
  EXPECT_LT(end - value_of("_ebss"), 8U) << "the heap must start at the first 8-byte boundary after .bss";
  // The plain name is optional, but where it exists it must agree with _end, or the heap would
  // have two different starts.
  if (const auto libc_end = elf().symbol("end")) {
    EXPECT_EQ(libc_end->address, end) << "the C library's end must be _end";
  }
  // The sum is 64-bit so that it cannot wrap. The two reservations take 0x600 bytes, so the
  // highest _end that passes is 0x20007A00.
  EXPECT_LE(std::uint64_t{end} + 0x200 + 0x400, kStackTop)
      << "the heap reservation plus the minimum stack must fit below _estack";
}

// Walks the sections in their expected order and carries the end of the last one found, so each
// section is compared with its nearest present neighbour.
TEST_P(Image, FlashHoldsTheSectionsInOrderAndTheDataImageRightAfterTheArrays) {
  const std::vector<const char*> order = {".isr_vector", ".text",        ".rodata",    ".ARM.exidx",
                                          ".preinit_array", ".init_array", ".fini_array"};
  std::uint32_t previous_end = kFlashBase;
  std::string previous = "the start of flash";
  for (const char* name : order) {
    const auto sec = elf().section(name);
    // Absent or empty sections take no flash and may have any address, so they leave previous_end
    // as it was.
    if (!sec || sec->size == 0) {
      continue;
    }
    EXPECT_GE(sec->address, previous_end) << name << " must follow " << previous << " in flash";
    EXPECT_LT(sec->address + sec->size, kFlashEnd) << name << " must lie in flash";
    previous_end = sec->address + sec->size;
    previous = name;
  }
  const std::uint32_t sidata = value_of("_sidata");
  EXPECT_GE(sidata, previous_end) << "the load image of .data must follow the arrays";
  // Up to 3 bytes of padding are accepted, since _sidata must be a multiple of 4 while the section
  // before it may end anywhere.
  EXPECT_LT(sidata - previous_end, 4U) << "the load image of .data must lie directly after the arrays";

  const auto data = elf().section(".data");
  ASSERT_TRUE(data) << "the image must have .data";
  EXPECT_EQ(data->address, kSramBase) << ".data must run at the start of SRAM";
  EXPECT_EQ(value_of("_edata") - value_of("_sdata"), data->size) << "_sdata to _edata must span .data";
  bool loaded = false;
  for (const ElfProgramHeader& seg : elf().program_headers()) {
    // The segment of .data is recognised by its run address in SRAM; its physical address is the
    // place in flash from which the start-up code copies it.
    if (seg.type == PT_LOAD && seg.virtual_address == data->address && seg.file_size > 0) {
      loaded = true;
      EXPECT_EQ(seg.physical_address, sidata) << ".data must be loaded at _sidata";
      EXPECT_EQ(seg.flags & PF_X, 0U) << "the segment of .data must not be executable";
    }
    if (seg.type == PT_LOAD) {
      EXPECT_FALSE((seg.flags & PF_W) != 0 && (seg.flags & PF_X) != 0)
          << "no loadable segment may be writable and executable at once";
    }
  }
  // A .data section of size 0 has nothing to copy, so it needs no segment with file contents.
  EXPECT_TRUE(loaded || data->size == 0) << ".data must have a load image";

  const auto bss = elf().section(".bss");
  ASSERT_TRUE(bss) << "the image must have .bss";
  EXPECT_EQ(bss->address, value_of("_sbss")) << ".bss must start at _sbss";
  EXPECT_EQ(value_of("_ebss") - value_of("_sbss"), bss->size) << "_sbss to _ebss must span .bss";
}

TEST_P(Image, CcmRamIsEmpty) {
  for (const ElfSection& sec : elf().sections()) {
    // Sections that are not allocated take no memory on the chip, and an empty section may sit at
    // the CCM base without using any of it.
    if (sec.allocated() && sec.size > 0) {
      EXPECT_FALSE(sec.address >= kCcmBase && sec.address < kCcmEnd)
          << sec.name << " must not be placed in CCM RAM, which stays empty";
    }
  }
  // Start and end both equal the base, so the range between them has length zero.
  EXPECT_EQ(value_of("_sccmram"), kCcmBase) << "_sccmram must lie at the start of CCM RAM";
  EXPECT_EQ(value_of("_eccmram"), kCcmBase) << "_eccmram must equal _sccmram: nothing is placed in CCM RAM";
  EXPECT_TRUE(elf().symbol("_siccmram")) << "the image must define _siccmram, the load address of .ccmram";
}

TEST_P(Image, CRuntimeGlueIsPresentAndTheFirmwareHasNoStaticInitialisers) {
  for (const char* name : {"_init", "_fini"}) {
    const auto sym = elf().symbol(name);
    ASSERT_TRUE(sym) << name << " must exist for __libc_init_array";
    EXPECT_TRUE(in_section(*sym, ".text")) << name << " must be in .text";
  }
  for (const ElfSymbol& sym : elf().symbols()) {
    // Searching backwards from position 0 can match only at the start, so the result is 0 exactly
    // when the name has this prefix, which GCC gives to the functions that run static constructors
    // of a source file.
    EXPECT_NE(sym.name.rfind("_GLOBAL__sub_I_", 0), 0U)
        << sym.name << ": the firmware must have no static initialiser; the init arrays hold only the C runtime's own entry";
  }
}

// ---------------------------------------------------------------- state

struct Variable {
  const char* name;
  // Expected size in bytes, compared with the size in the symbol table.
  std::uint32_t size;
};

// The link state: the byte buffers, and every word of the link-word table.
std::vector<Variable> link_state() {
  std::vector<Variable> vars = {{"rx_byte", 1}, {"idle_chunk", 32}, {"rx_ring", 256}, {"line_buffer", 96}};
// The included list expands this once per row. The type arrives as a string: if it contains
// uint8_t the variable counts as 1 byte, and every other type counts as 4, so a row with a 16-bit
// type would need a new case here.
#define KORVEL_LINK_WORD(name, type, meaning) \
  vars.push_back({#name, std::string_view(type).find("uint8_t") != std::string_view::npos ? 1U : 4U});
#include "link_counters.def"
#undef KORVEL_LINK_WORD
  return vars;
}

TEST_P(Image, LinkStateIsGlobalAndZeroInitialised) {
  const auto vars = link_state();
  // Four buffers plus 22 rows of the table. Adding or removing a row means changing this number
  // too.
  ASSERT_EQ(vars.size(), 26U) << "the link state has 26 variables";
  for (const Variable& var : vars) {
    const auto sym = elf().symbol(var.name);
    ASSERT_TRUE(sym) << var.name << " must be in the image under its own name";
    EXPECT_EQ(sym->type, STT_OBJECT) << var.name << " must be a data object";
    EXPECT_EQ(sym->bind, STB_GLOBAL) << var.name << " must have external linkage, so a debugger finds it";
    EXPECT_TRUE(in_section(*sym, ".bss")) << var.name << " must lie in .bss, zero at reset";
    EXPECT_EQ(sym->size, var.size) << var.name << " must be " << var.size << " bytes";
    // Only the single words need this: an aligned 32-bit load or store is one access on the core,
    // so an interrupt cannot see half of a value. The buffers and byte variables have no such
    // need.
    if (var.size == 4) {
      EXPECT_EQ(sym->address % 4, 0U) << var.name << " must be an aligned 32-bit word";
    }
  }
}

TEST_P(Image, HalStateLiesWhereTheStartUpCodeSetsIt) {
  for (const char* name : {"huart1", "uwTick", "__sbrk_heap_end"}) {
    const auto sym = elf().symbol(name);
    ASSERT_TRUE(sym) << name << " must be in the image";
    EXPECT_TRUE(in_section(*sym, ".bss")) << name << " must lie in .bss, zero at reset";
  }
  const auto uwTick = elf().symbol("uwTick");
  ASSERT_TRUE(uwTick);
  EXPECT_EQ(uwTick->size, 4U) << "uwTick must be a 32-bit word";
  EXPECT_EQ(uwTick->address % 4, 0U) << "uwTick must be aligned, so each read is one access";

  struct Initial {
    const char* name;
    std::uint32_t size;
    std::uint32_t value;
  };
  // The values are read from flash, where the start-up code finds them. Where no value can be
  // read, the nullopt result is not equal to the number and the check fails.
  for (const Initial& init : {Initial{"SystemCoreClock", 4, 8000000}, Initial{"uwTickPrio", 4, 16},
                              Initial{"uwTickFreq", 1, 1}}) {
    const auto sym = elf().symbol(init.name);
    ASSERT_TRUE(sym) << init.name << " must be in the image";
    EXPECT_TRUE(in_section(*sym, ".data")) << init.name << " must lie in .data, initialised by the start-up code";
    EXPECT_EQ(sym->size, init.size) << init.name << " must be " << init.size << " bytes";
    EXPECT_EQ(initial_value(*sym), init.value)
        << init.name << " must start at " << init.value << " (read from the load image)";
  }
}

// Index 8 of the AHB table holds 1, a division by 2, and index 12 holds 6, a division by 64. The
// step from 4 to 6 is intended, as the AHB prescaler has no division by 32.
TEST_P(Image, PrescalerTablesAreConstantsInFlash) {
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> tables = {
      {"AHBPrescTable", {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9}},
      {"APBPrescTable", {0, 0, 0, 0, 1, 2, 3, 4}},
  };
  for (const auto& [name, expected] : tables) {
    const auto sym = elf().symbol(name);
    ASSERT_TRUE(sym) << name << " must be in the image";
    EXPECT_TRUE(in_section(*sym, ".rodata")) << name << " must be a constant in .rodata";
    // Constants run from where they are loaded, so the symbol address serves directly as the load
    // address, unlike in initial_value. Only as many bytes as expected are read; the symbol size
    // is not checked.
    EXPECT_EQ(elf().load_bytes(sym->address, static_cast<std::uint32_t>(expected.size())), expected)
        << name << " must hold the right shift for each prescaler code";
  }
}

// ---------------------------------------------------------------- budget

TEST_P(Image, FitsTheFlashAndRamBudget) {
  std::uint32_t flash = 0;
  for (const ElfProgramHeader& seg : elf().program_headers()) {
    // Selecting by physical address counts the initial values of .data, which run in SRAM but are
    // stored in flash. Using the file size leaves out .bss, which has no bytes in the image.
    if (seg.type == PT_LOAD && seg.physical_address >= kFlashBase && seg.physical_address < kFlashEnd) {
      flash += seg.file_size;
    }
  }
  const auto data = elf().section(".data");
  const auto bss = elf().section(".bss");
  ASSERT_TRUE(data && bss);
  // .data counts towards both budgets, as it has a copy in flash and one in SRAM. The heap and
  // stack reservations are not part of this sum.
  const std::uint32_t ram = data->size + bss->size;
  std::printf("%s: flash %u bytes of %u, static RAM %u bytes of %u (.data %u + .bss %u)\n", GetParam().name,
              flash, kFlashBudget, ram, kRamBudget, data->size, bss->size);
  // The properties go into the XML report of the test run, so the sizes can be read there even
  // when the test passes.
  RecordProperty("flash_bytes", static_cast<int>(flash));
  RecordProperty("static_ram_bytes", static_cast<int>(ram));
  EXPECT_LE(flash, kFlashBudget) << "the image must fit in 16 KiB of flash";
  EXPECT_LE(ram, kRamBudget) << "the static RAM (.data + .bss) must fit in 4 KiB";
}

// The two receive functions act as a fingerprint of the variant: one must be in the symbol table
// and the other must be absent, so a wrongly configured image fails even if it links.
TEST_P(Image, ArmsTheReceptionOfItsVariant) {
  const bool chunk = std::string(GetParam().name) == "korvel_chunk";
  const char* used = chunk ? "HAL_UARTEx_ReceiveToIdle_IT" : "HAL_UART_Receive_IT";
  const char* unused = chunk ? "HAL_UART_Receive_IT" : "HAL_UARTEx_ReceiveToIdle_IT";
  EXPECT_TRUE(elf().symbol(used)) << GetParam().name << " must arm reception with " << used;
  EXPECT_FALSE(elf().symbol(unused)) << GetParam().name << " must not arm reception with " << unused
                                     << " (KORVEL_IDLE_IT selects the variant)";
  for (const char* callback : {"HAL_UART_RxCpltCallback", "HAL_UARTEx_RxEventCallback", "HAL_UART_ErrorCallback"}) {
    const auto sym = elf().symbol(callback);
    ASSERT_TRUE(sym) << callback << " must be in both images";
    // The library's default callbacks are weak, so a global binding shows that the firmware's own
    // definition was linked.
    EXPECT_EQ(sym->bind, STB_GLOBAL) << callback << " must be the firmware's, replacing the weak default";
  }
}

// The last argument names each instance after its image instead of by number. GoogleTest accepts
// only letters, digits and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Firmware, Image,
                         ::testing::Values(ImageParam{"korvel_chunk", KORVEL_CHUNK_ELF},
                                           ImageParam{"korvel_byte", KORVEL_BYTE_ELF}),
                         [](const ::testing::TestParamInfo<ImageParam>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- variants

bool is_main_module(const std::string& object) {
  const std::string suffix = "/Core/Src/main.cpp.obj";
  // The length test must come first: for a shorter path the unsigned subtraction would wrap and
  // compare would throw. The leading slash of the suffix means that only a whole Core directory
  // matches.
  return object.size() >= suffix.size() && object.compare(object.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Expects the map file beside the image under the same stem, so korvel_chunk.elf leads to
// korvel_chunk.map.
std::filesystem::path map_of(const char* elf) { return std::filesystem::path(elf).replace_extension(".map"); }

// Both images link the very same objects (same files, compiled once) except
// their own main module.
TEST(Variants, DifferOnlyInTheMainModule) {
  const Contributions chunk = read_link_map(map_of(KORVEL_CHUNK_ELF));
  const Contributions byte = read_link_map(map_of(KORVEL_BYTE_ELF));

  std::set<std::string> chunk_objects;
  std::set<std::string> byte_objects;
  std::string chunk_main;
  std::string byte_main;
  // Splits one link map into the path of its main module and the set of all other objects; it
  // orders nothing. If several paths match, the last one is kept.
  const auto sort = [](const Contributions& map, std::set<std::string>& shared, std::string& main) {
    for (const auto& entry : map) {
      if (is_main_module(entry.first)) {
        main = entry.first;
      } else {
        shared.insert(entry.first);
      }
    }
  };
  sort(chunk, chunk_objects, chunk_main);
  sort(byte, byte_objects, byte_main);
  ASSERT_FALSE(chunk_main.empty()) << "korvel_chunk must contain a main module";
  ASSERT_FALSE(byte_main.empty()) << "korvel_byte must contain a main module";
  // Equal paths would mean that both images link one and the same compiled main module, so the
  // variant setting could not differ between them.
  EXPECT_NE(chunk_main, byte_main) << "the main module must be compiled once per image";
  EXPECT_EQ(chunk_objects, byte_objects)
      << "both images must be linked from the same objects except the main module";
  // Two empty sets would also compare equal, so this lower limit keeps a map that yields almost
  // nothing from passing.
  EXPECT_GE(chunk_objects.size(), 10U) << "the shared objects must include the board files and the platform layer";

  for (const std::string& object : chunk_objects) {
    // The set comparison above is non-fatal, so an object found in only one image can get this
    // far; without the skip, byte.at would throw.
    if (byte.count(object) == 0) {
      continue;
    }
    for (const auto& [section, size] : chunk.at(object)) {
      const auto& other = byte.at(object);
      const auto found = other.find(section);
      // Sizes are compared only for sections that both maps list under the object. A section found
      // on one side alone is passed over, as the linker may drop code that one variant does not
      // call.
      if (found != other.end()) {
        EXPECT_EQ(found->second, size) << object << " " << section << " must be the same in both images";
      }
    }
  }
}

}  // namespace
}  // namespace korvel::image

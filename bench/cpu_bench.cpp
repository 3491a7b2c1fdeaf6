// korvel_cpu_bench: the speed of korvel's CPU core (emulator/src/cpu/) on a
// small firmware-like program built in as halfwords: an interrupt routine's
// ring-buffer push over 48 bytes, the drain that pops and sums them (with an
// IT block), a byte copy with a checksum, and the calls and returns between.
// The program runs from flash on data in SRAM, as the firmware does.
//
//   korvel_cpu_bench --instructions 200000000 [--hook] [--slice 65536]
//
// Prints the guest instructions run and the wall time per guest
// instruction. The figures are printed, never checked: bench/
// cpu_host_instructions.sh turns them into host instructions per guest
// instruction under callgrind.
#include <CLI/CLI.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cpu/core.hpp"
#include "korvel/cli/version.hpp"

namespace {

using korvel::emu::cpu::Core;
using korvel::emu::cpu::Exit;

constexpr std::uint32_t kFlashBase = 0x08000000U;
constexpr std::uint32_t kFlashSize = 256U * 1024U;
constexpr std::uint32_t kSramBase = 0x20000000U;
constexpr std::uint32_t kSramSize = 40U * 1024U;

// r4 points at the state in SRAM: head, tail, the running sum, the pass
// count and the last copy's checksum; the ring is 64 bytes at SRAM + 0x100.
constexpr std::array<std::uint16_t, 68> kProgram = {
    0xF04F, 0x5400,          // main:    mov.w r4, #0x20000000
    0x2500,                  // outer:   movs r5, #0
    0x4628,                  // fill:    mov r0, r5
    0xF000, 0xF815,          //          bl ring_push
    0x3501,                  //          adds r5, #1
    0x2D30,                  //          cmp r5, #48
    0xD1F9,                  //          bne fill
    0xF000, 0xF81B,          // drain:   bl ring_pop
    0x2800,                  //          cmp r0, #0
    0xDB03,                  //          blt copied
    0x68A1,                  //          ldr r1, [r4, #8]
    0x4401,                  //          add r1, r0
    0x60A1,                  //          str r1, [r4, #8]
    0xE7F7,                  //          b drain
    0x4817,                  // copied:  ldr r0, =0x20000200
    0x4917,                  //          ldr r1, =0x20000100
    0x2240,                  //          movs r2, #64
    0xF000, 0xF81E,          //          bl copy_sum
    0x68E1,                  //          ldr r1, [r4, #12]
    0x3101,                  //          adds r1, #1
    0x60E1,                  //          str r1, [r4, #12]
    0x6120,                  //          str r0, [r4, #16]
    0xE7E6,                  //          b outer
    0x6821,                  // ring_push: ldr r1, [r4]
    0x1C4A,                  //          adds r2, r1, #1
    0xF002, 0x023F,          //          and r2, r2, #63
    0x6863,                  //          ldr r3, [r4, #4]
    0x429A,                  //          cmp r2, r3
    0xD002,                  //          beq full
    0x4B0F,                  //          ldr r3, =0x20000100
    0x5458,                  //          strb r0, [r3, r1]
    0x6022,                  //          str r2, [r4]
    0x4770,                  // full:    bx lr
    0xE9D4, 0x1200,          // ring_pop: ldrd r1, r2, [r4]
    0x4291,                  //          cmp r1, r2
    0xBF04,                  //          itt eq
    0xF04F, 0x30FF,          //          moveq r0, #-1
    0x4770,                  //          bxeq lr
    0x4B0A,                  //          ldr r3, =0x20000100
    0x5C98,                  //          ldrb r0, [r3, r2]
    0x3201,                  //          adds r2, #1
    0xF002, 0x023F,          //          and r2, r2, #63
    0x6062,                  //          str r2, [r4, #4]
    0x4770,                  //          bx lr
    0xB510,                  // copy_sum: push {r4, lr}
    0x2300,                  //          movs r3, #0
    0xF811, 0x4B01,          // 1:       ldrb r4, [r1], #1
    0xF800, 0x4B01,          //          strb r4, [r0], #1
    0x4423,                  //          add r3, r4
    0x3A01,                  //          subs r2, #1
    0xD1F8,                  //          bne 1b
    0x4618,                  //          mov r0, r3
    0xBD10,                  //          pop {r4, pc}
    0x0000,                  //          (padding)
    0x0200, 0x2000,          //          .word 0x20000200
    0x0100, 0x2000,          //          .word 0x20000100
};

void count_instruction(void* user, std::uint32_t) { ++*static_cast<std::uint64_t*>(user); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The speed of korvel's CPU core on a firmware-like program"};
  korvel::cli::add_version_flag(app, "korvel_cpu_bench");
  std::uint64_t instructions = 200'000'000;
  std::uint64_t slice = 65536;
  bool hook = false;
  app.add_option("--instructions", instructions, "guest instructions to run");
  app.add_option("--slice", slice, "instructions per run() call")->check(CLI::PositiveNumber);
  app.add_flag("--hook", hook, "an instruction hook that counts, as a machine installs one");
  CLI11_PARSE(app, argc, argv);

  std::vector<std::uint8_t> flash(kFlashSize, 0xFFU);
  std::vector<std::uint8_t> sram(kSramSize, 0U);
  for (std::size_t i = 0; i < kProgram.size(); ++i) {
    flash[2 * i] = static_cast<std::uint8_t>(kProgram[i] & 0xFFU);
    flash[2 * i + 1] = static_cast<std::uint8_t>(kProgram[i] >> 8U);
  }
  Core core;
  core.add_window({.base = kFlashBase, .size = kFlashSize, .host = flash.data(), .writable = false, .code = true,
                   .log_index = -1});
  core.add_window({.base = kSramBase, .size = kSramSize, .host = sram.data(), .writable = true, .code = true,
                   .log_index = 0});
  core.state().r[13] = kSramBase + kSramSize;
  core.state().r[15] = kFlashBase;
  std::uint64_t hooked = 0;
  if (hook) {
    core.set_instruction_hook(count_instruction, &hooked);
  }

  const auto start = std::chrono::steady_clock::now();
  std::uint64_t done = 0;
  while (done < instructions) {
    const std::uint64_t n = std::min(slice, instructions - done);
    const auto exit = core.run(n);
    if (exit.exit != Exit::Limit) {
      std::fprintf(stderr, "korvel_cpu_bench: the program stopped at 0x%08x (%s)\n",
                   static_cast<unsigned>(core.state().r[15]), core.disassemble(core.state().r[15]).c_str());
      return 1;
    }
    done += n;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const auto word = [&](std::uint32_t offset) {
    return unsigned{sram[offset]} | (unsigned{sram[offset + 1]} << 8U) | (unsigned{sram[offset + 2]} << 16U) |
           (unsigned{sram[offset + 3]} << 24U);
  };
  std::printf("guest instructions: %llu\n", static_cast<unsigned long long>(done));
  std::printf("ns per guest instruction: %.3f\n", seconds * 1e9 / static_cast<double>(done));
  std::printf("guest instructions per second: %.1f M\n", static_cast<double>(done) / seconds / 1e6);
  std::printf("passes: %u, last checksum: 0x%08x%s\n", word(12), word(16), hook ? " (hook on)" : "");
  return 0;
}

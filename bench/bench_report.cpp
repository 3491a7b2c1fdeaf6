/*
 * Writes the benchmark figures as a Markdown report and three tab-separated tables. write_report
 * makes the directory, then opens, fills and closes one file after another; a failure throws, and
 * files finished before it stay on disk. Speeds, instruction counts and latencies come ready in
 * ImageFigures, while the memory tables are worked out here: the module rows from the linker map
 * beside each image, the whole-image row from the ELF file itself.
 */
#include "bench_report.hpp"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <stdexcept>
#include <system_error>

#include "korvel/emu/elf_image.hpp"
#include "link_map.hpp"

namespace korvel::bench {
namespace {

constexpr std::uint32_t kFlashBase = 0x08000000U;
// Exclusive end, 0x08040000: a segment that starts exactly there is not counted as flash.
constexpr std::uint32_t kFlashEnd = kFlashBase + 256U * 1024U;

// Bytes a module puts in flash and in static RAM.
struct ModuleSize {
  std::uint32_t flash = 0;  // code, constants, vectors and the load image of .data
  std::uint32_t ram = 0;    // .data and .bss
};

// The module an object of the linker map belongs to: the source file for
// the firmware's own objects (CMake's "<dir>/CMakeFiles/<target>.dir/<source>.obj"),
// the archive for library members ("/.../libc_nano.a(lib_a-strlen.o)"),
// and one entry for the toolchain's start files (crt0.o, crti.o, ...).
std::string module_of(const std::string& object) {
  // Archives are tested first. For "/lib/libc_nano.a(lib_a-strlen.o)" the result is "libc_nano.a",
  // so the members of one archive share one entry.
  const std::size_t member = object.find(".a(");
  if (member != std::string::npos) {
    // The search runs backwards from the archive suffix, so a slash inside the parentheses cannot
    // be taken for the end of the directory.
    const std::size_t slash = object.rfind('/', member);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    // The 2 keeps the ".a" and leaves out the parenthesis.
    return object.substr(start, member + 2 - start);
  }
  const std::size_t cmake = object.find("CMakeFiles/");
  // Searching from CMakeFiles/ onwards skips an earlier directory whose own name ends in ".dir".
  const std::size_t dir = object.find(".dir/", cmake == std::string::npos ? 0 : cmake);
  if (cmake != std::string::npos && dir != std::string::npos) {
    // Cuts out the CMakeFiles/<target>.dir/ part, 5 being the length of ".dir/".
    // "fw/CMakeFiles/korvel_byte.dir/Core/Src/main.cpp.obj" becomes "fw/Core/Src/main.cpp". With
    // the target name gone, the same source built for two images falls into one row of the table.
    std::string source = object.substr(0, cmake) + object.substr(dir + 5);
    if (source.ends_with(".obj")) {
      source.resize(source.size() - 4);
    }
    return source;
  }
  return "toolchain start files (crt*.o)";
}

// Flash and RAM per module, from the input sections of the linker map.
std::map<std::string, ModuleSize> module_sizes(const std::filesystem::path& map) {
  std::map<std::string, ModuleSize> sizes;
  for (const auto& [object, sections] : image::read_link_map(map)) {
    // The first object of a module creates a zero entry and later ones add to it.
    ModuleSize& size = sizes[module_of(object)];
    for (const auto& [section, bytes] : sections) {
      const bool data = section.starts_with(".data");
      const bool bss = section.starts_with(".bss") || section == "COMMON";
      // Whatever is not zero-initialised data occupies flash, and .data counts on both sides: its
      // start values lie in flash and its variables in RAM. An object with 100 bytes of .text, 8
      // of .data and 20 of .bss adds 108 to flash and 28 to RAM.
      if (!bss) {
        size.flash += bytes;
      }
      if (data || bss) {
        size.ram += bytes;
      }
    }
  }
  return sizes;
}

// The whole image as it is programmed and as it starts: the loadable
// segments in flash, .data and .bss.
ModuleSize image_size(const std::filesystem::path& elf) {
  const emu::ElfImage image = emu::ElfImage::load(elf);
  ModuleSize size;
  for (const emu::ElfProgramHeader& seg : image.program_headers()) {
    // The load address decides, not the run address: .data runs in RAM but is programmed into
    // flash. file_size leaves out .bss, which has no bytes in the file.
    if (seg.type == PT_LOAD && seg.physical_address >= kFlashBase && seg.physical_address < kFlashEnd) {
      size.flash += seg.file_size;
    }
  }
  for (const char* name : {".data", ".bss"}) {
    // An image without one of these sections adds nothing for it.
    if (const auto sec = image.section(name)) {
      size.ram += sec->size;
    }
  }
  return size;
}

// 9224 -> "9,224"
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so an inserted comma never shifts the positions still to come. For
  // 1234567, i is 7 and then 4, with commas put in at 4 and 1. Stopping at 3 avoids a leading
  // comma and keeps i - 3 from wrapping below zero.
  for (std::size_t i = digits.size(); i > 3; i -= 3) {
    digits.insert(i - 3, ",");
  }
  return digits;
}

std::string fixed(double value, int decimals) {
  char text[32];
  // snprintf bounds the output to the buffer, so a longer text is cut at 31 characters.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

struct Spread {
  double min = 0, median = 0, mean = 0, max = 0;
};

// Takes its own copy to sort, so the caller's samples keep their order for the latency table. No
// samples give a Spread of zeros, which also avoids dividing by zero in the mean.
Spread spread_of(std::vector<double> values) {
  Spread s;
  if (values.empty()) {
    return s;
  }
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.max = values.back();
  // With an even count this is the upper of the two middle values, not their average: 1, 2, 3, 4
  // gives 3.
  s.median = values[values.size() / 2];
  s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  return s;
}

std::ofstream open_for_writing(const std::filesystem::path& path) {
  std::ofstream out(path);
  if (!out) {
    throw std::runtime_error(path.string() + ": cannot write");
  }
  return out;
}

// Buffered text may reach the disk only at close, so a full disk can show up as late as here. The
// stream keeps its failed state, so an earlier failed write is caught too; leaving the close to
// the destructor would lose the error.
void close_checked(std::ofstream& out, const std::filesystem::path& path) {
  out.close();
  if (!out) {
    throw std::runtime_error(path.string() + ": cannot write");
  }
}

// Each table walks the images in the order given. The picture it links to, bench-report.png, is
// not made here: a separate script draws it from the tab-separated files.
void write_markdown(std::ostream& md, std::span<const ImageFigures> images) {
  md << "# korvel benchmark report\n\n"
        "Written by `cmake --build build --target bench` (`korvel_bench --report`). The board emulator\n"
        "executes the real images and counts one core clock cycle (72 MHz) per instruction, so the\n"
        "instruction counts and the times below do not depend on the machine that ran them; the\n"
        "emulator's speed (board seconds per wall second) does.\n\n"
        "![Reply latency distribution and interrupt instructions per received byte, per image]"
        "(bench-report.png)\n\n";

  md << "## Under back-to-back frames at 115200 baud\n\n"
        "| image | rx bytes | acks | USART1 instructions per byte | target | all handlers per byte | "
        "longest masked window (instructions) | reply latency µs: min / median / mean / max |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const ImageFigures& f : images) {
    const Spread l = spread_of(f.latency_us);
    // The target is looked up by image name. A figure equal to it still meets it, and only a
    // larger one is marked "(over)".
    const double target = usart_instructions_per_byte_target(f.name);
    md << "| " << f.name << " | " << grouped(f.rx_bytes) << " | " << grouped(f.acks) << " | "
       << fixed(f.usart_per_byte, 1) << (f.usart_per_byte <= target ? "" : " (over)") << " | ≤ "
       << fixed(target, 0) << " | " << fixed(f.irq_per_byte, 1) << " | " << grouped(f.longest_masked) << " | "
       << fixed(l.min, 1) << " / " << fixed(l.median, 1) << " / " << fixed(l.mean, 1) << " / " << fixed(l.max, 1)
       << " |\n";
  }
  md << "\nReply latency: from the end of the stop bit of the CR that ends a request to the first start\n"
        "bit of its acknowledgement. USART1 instructions: in `USART1_IRQHandler` and everything it calls\n"
        "(the platform layer's interrupt service, the firmware's callbacks, the ring, the re-arm);\n"
        "all handlers adds SysTick.\n\n";

  md << "## Interrupt cost in core cycles, by the emulator's timing\n\n"
        "The same load with one cycle per instruction and with cycle-approximate time (`--timing cycles`:\n"
        "the Cortex-M4's instruction timings, two flash wait states with the prefetch buffer, the APB bus,\n"
        "exception entry and return; see emulator/README.md).\n\n"
        "| image | timing | all handlers, cycles per byte | USART1, cycles per byte | share of the core | "
        "reply latency µs: min / median / mean / max |\n"
        "|---|---|---:|---:|---:|---:|\n";
  for (const ImageFigures& f : images) {
    for (const TimingFigures& t : f.by_timing) {
      const Spread l = spread_of(t.latency_us);
      // irq_share is a fraction of the core's time, so 0.0123 is printed as 1.23 %.
      md << "| " << f.name << " | " << t.timing << " | " << fixed(t.irq_cycles_per_byte, 1) << " | "
         << fixed(t.usart_cycles_per_byte, 1) << " | " << fixed(100.0 * t.irq_share, 2) << " % | " << fixed(l.min, 1)
         << " / " << fixed(l.median, 1) << " / " << fixed(l.mean, 1) << " / " << fixed(l.max, 1) << " |\n";
    }
  }
  md << "\n";

  md << "## Speed of the emulator, board seconds per wall second\n\n"
        "| image | idle, with skip | idle, without | frames, with skip | frames, without |\n"
        "|---|---:|---:|---:|---:|\n";
  for (const ImageFigures& f : images) {
    md << "| " << f.name << " | " << fixed(f.idle_with_skip, 1) << " | " << fixed(f.idle_without_skip, 2) << " | "
       << fixed(f.load_with_skip, 2) << " | " << fixed(f.load_without_skip, 2) << " |\n";
  }

  md << "\n## Flash and static RAM per module, in bytes\n\n"
        "From each image's linker map (input sections; alignment padding is not counted per module). "
        "Flash holds code,\nconstants, the vector table and the load image of `.data`; static RAM is "
        "`.data` and `.bss`, without\nthe heap and stack reservation.\n\n";
  // Holds one map per image, in the order of images, so that the cells below line up with the
  // header columns.
  std::vector<std::map<std::string, ModuleSize>> per_image;
  std::map<std::string, std::uint64_t> order;  // module -> flash summed over the images
  for (const ImageFigures& f : images) {
    // Changes a copy of the path: korvel_byte.elf leads to korvel_byte.map in the same directory.
    std::filesystem::path map = f.elf;
    map.replace_extension(".map");
    per_image.push_back(module_sizes(map));
    for (const auto& [module, size] : per_image.back()) {
      // The entry is created even when the flash size is 0, so a module that uses only RAM still
      // gets its row.
      order[module] += size.flash;
    }
  }
  std::vector<std::string> modules;
  for (const auto& entry : order) {
    modules.push_back(entry.first);
  }
  // Largest flash total first. The names arrive in alphabetical order from the map, and the stable
  // sort keeps that order among equal totals. Each name is already a key of order, so the lookups
  // in the comparison insert nothing.
  std::stable_sort(modules.begin(), modules.end(),
                   [&](const std::string& a, const std::string& b) { return order[a] > order[b]; });

  md << "| module |";
  for (const ImageFigures& f : images) {
    md << " " << f.name << " flash | " << f.name << " RAM |";
  }
  md << "\n|---|";
  for (std::size_t i = 0; i < images.size(); ++i) {
    md << "---:|---:|";
  }
  md << "\n";
  for (const std::string& module : modules) {
    md << "| `" << module << "` |";
    for (const auto& sizes : per_image) {
      const auto found = sizes.find(module);
      // A module that one image does not link shows as 0 in that image's columns.
      const ModuleSize s = found == sizes.end() ? ModuleSize{} : found->second;
      md << " " << grouped(s.flash) << " | " << grouped(s.ram) << " |";
    }
    md << "\n";
  }
  // Sums the unrounded module sizes of one image. It can differ from the row below, which is read
  // from the ELF file and includes alignment padding.
  md << "| **sum of the modules** |";
  for (const auto& sizes : per_image) {
    ModuleSize sum;
    for (const auto& entry : sizes) {
      sum.flash += entry.second.flash;
      sum.ram += entry.second.ram;
    }
    md << " " << grouped(sum.flash) << " | " << grouped(sum.ram) << " |";
  }
  md << "\n| **the image** (loadable segments in flash; `.data` + `.bss`) |";
  for (const ImageFigures& f : images) {
    const ModuleSize whole = image_size(f.elf);
    md << " **" << grouped(whole.flash) << "** | **" << grouped(whole.ram) << "** |";
  }
  md << "\n";
}

}  // namespace

void make_report_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // Creates missing parent directories as well and accepts a directory that already exists. The
  // error_code form lets the message below name the path.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    throw std::runtime_error(dir.string() + ": cannot create the directory: " + ec.message());
  }
}

void write_report(const std::filesystem::path& dir, std::span<const ImageFigures> images) {
  make_report_directory(dir);

  const std::filesystem::path md_path = dir / "bench-report.md";
  std::ofstream md = open_for_writing(md_path);
  write_markdown(md, images);
  close_checked(md, md_path);

  const std::filesystem::path latency_path = dir / "bench-latency.tsv";
  std::ofstream latency = open_for_writing(latency_path);
  latency << "image\treply_latency_us\n";
  for (const ImageFigures& f : images) {
    // One row per sample with the image name repeated, in the order of latency_us, so a reader can
    // rebuild the whole distribution and not just the summary in the report.
    for (const double us : f.latency_us) {
      latency << f.name << '\t' << fixed(us, 3) << '\n';
    }
  }
  close_checked(latency, latency_path);

  const std::filesystem::path figures_path = dir / "bench-figures.tsv";
  std::ofstream figures = open_for_writing(figures_path);
  figures << "image\tusart_instructions_per_byte\tall_handlers_per_byte\ttarget\n";
  for (const ImageFigures& f : images) {
    // Carries two decimals where the Markdown table shows one. The columns must stay in the order
    // of the header line above.
    figures << f.name << '\t' << fixed(f.usart_per_byte, 2) << '\t' << fixed(f.irq_per_byte, 2) << '\t'
            << fixed(usart_instructions_per_byte_target(f.name), 0) << '\n';
  }
  close_checked(figures, figures_path);

  const std::filesystem::path timing_path = dir / "bench-timing.tsv";
  std::ofstream timing = open_for_writing(timing_path);
  timing << "image\ttiming\tusart_cycles_per_byte\tirq_share_percent\n";
  for (const ImageFigures& f : images) {
    // One row for each pair of image and timing, with the share again converted from a fraction to
    // percent.
    for (const TimingFigures& t : f.by_timing) {
      timing << f.name << '\t' << t.timing << '\t' << fixed(t.usart_cycles_per_byte, 2) << '\t'
             << fixed(100.0 * t.irq_share, 3) << '\n';
    }
  }
  close_checked(timing, timing_path);
}

}  // namespace korvel::bench

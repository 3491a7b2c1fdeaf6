// korvel_image_lockstep: a long run of a firmware image on the board with
// every instruction of korvel's core held to the Unicorn oracle, under
// back-to-back requests or fault rounds.
//
//   korvel_image_lockstep --instructions 20000000 --seed 7 --traffic faults korvel_byte.elf
//   korvel_image_lockstep --instructions 20000000 --timing cycles korvel_chunk.elf
//
// Prints the instructions compared, the exceptions resynced, the
// differences by field and the known differences accepted. Exit status: 0
// when nothing differed outside the table, the board never stopped and
// every probe was answered; 1 otherwise; 2 for a bad command line or image.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "image_campaign.hpp"

int main(int argc, char** argv) {
  using namespace korvel::emu::cpu::lockstep;
  CLI::App app{"A firmware image on the board with korvel's core in lockstep with Unicorn"};
  ImageCampaignOptions options;
  std::string image;
  app.add_option("image", image, "the firmware ELF image")->required();
  app.add_option("--instructions", options.instructions, "instructions to compare");
  app.add_option("--seed", options.seed, "seed of the traffic");
  std::string traffic = "load";
  app.add_option("--traffic", traffic, "load: back-to-back requests; faults: fault rounds")
      ->check(CLI::IsMember({"load", "faults"}));
  std::string timing = "instructions";
  app.add_option("--timing", timing, "instructions: a cycle per instruction; cycles: the cycle cost model")
      ->check(CLI::IsMember({"instructions", "cycles"}));
  app.add_option("--examples", options.examples_kept, "differences to print in full");
  CLI11_PARSE(app, argc, argv);
  options.image = image;
  options.traffic = traffic == "faults" ? Traffic::Faults : Traffic::Load;
  options.timing = timing == "cycles" ? korvel::emu::Timing::Cycles : korvel::emu::Timing::Instructions;
  try {
    const ImageCampaignReport report = run_image_campaign(options);
    std::printf("%s", report.summary().c_str());
    return report.ok() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_image_lockstep: %s\n", e.what());
    return 2;
  }
}

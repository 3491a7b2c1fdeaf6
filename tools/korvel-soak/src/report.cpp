/*
 * Writes a run as text or JSON and reads the JSON back. image_json() and image_from() mirror each
 * other key by key, so a field added to one has to be added to the other, or it is lost on the way
 * to a merge. The verdicts "ok" and "complete" and the run's sum "unaccounted" are computed while
 * writing and ignored while reading; SoakRun works them out again from the fields restored. The
 * text summaries are for reading by people and have no parser here.
 */
#include "report.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace korvel::soak {

namespace {

using Json = nlohmann::ordered_json;

std::string n(std::uint64_t v) { return std::to_string(v); }

// One decimal, so 12.34 gives "12.3"; snprintf cuts a longer text to the buffer instead of writing
// past it.
std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", s);
  return text;
}

// Board and wall seconds with one decimal, as the summary shows them.
double tenths(double s) { return static_cast<double>(static_cast<std::int64_t>(s * 10.0 + 0.5)) / 10.0; }

// One shape for both the board's own line counters and the model's, so that the two can be
// compared key by key in a report. lines_from() reads it back.
Json lines_json(const LineCounts& c) {
  return {{"accepted_lines", c.accepted_lines},
          {"invalid_lines", c.invalid_lines},
          {"line_overflows", c.line_overflows},
          {"sequence_discontinuities", c.sequence_discontinuities}};
}

// The values are matched to the fields by position, so their order here must stay that of
// LineCounts' declaration. A missing key makes at() throw, which parse_report() turns into a
// ReportError.
LineCounts lines_from(const Json& j) {
  return LineCounts{j.at("accepted_lines").get<std::uint64_t>(), j.at("invalid_lines").get<std::uint64_t>(),
                    j.at("line_overflows").get<std::uint64_t>(),
                    j.at("sequence_discontinuities").get<std::uint64_t>()};
}

// Most ledger totals lie flat beside the campaign's counts, while losses and the board's counters
// have objects of their own. "ring_drops" therefore occurs twice: at the top it is the ledger's
// count, under "board" the one from board_ring_drops. "stopped" is written as null when the board
// did not stop, so the key is there in either case and at() can demand it.
Json image_json(const CampaignReport& r) {
  const LedgerTotals& l = r.ledger;
  const FaultCounts& f = r.faults;
  return {
      {"image", r.image},
      {"ok", r.ok()},
      {"seed", r.seed},
      {"rounds", r.rounds},
      {"rounds_planned", r.rounds_planned},
      {"interrupted", r.interrupted},
      {"frames", r.frames},
      {"probes", r.probes},
      {"probes_answered", r.probes_answered},
      {"host_bytes", l.host_bytes},
      {"mid_byte_frames", l.mid_byte_frames},
      {"faults",
       {{"framing", f.framing},
        {"noise", f.noise},
        {"on_terminators", f.on_terminators},
        {"bursts", f.bursts},
        {"holds", f.holds},
        {"holds_in_ack", f.holds_in_ack},
        {"stuck_transmitter", f.stuck_transmitter},
        {"start_ups", f.start_ups}}},
      {"lost",
       {{"not_received", l.not_received},
        {"before_arming", l.before_arming},
        {"faulty", l.faulty},
        {"reception_off", l.reception_off},
        {"hold_overrun", l.hold_overrun}}},
      {"offered", l.offered},
      {"ring_drops", l.ring_drops},
      {"discarded_on_resync", l.discarded_on_resync},
      {"fed", l.fed},
      {"queued", l.queued},
      {"board",
       {{"rx_bytes", l.rx_bytes},
        {"ring_drops", l.board_ring_drops},
        {"recoveries", l.recoveries},
        {"uart_errors", l.uart_errors},
        {"tx_failures", l.tx_failures},
        {"lines", lines_json(l.lines)}}},
      {"line_model", lines_json(l.model)},
      {"lost_without_cause", l.lost_without_cause},
      {"in_flight", l.in_flight},
      {"unaccounted", l.unaccounted},
      {"stopped", r.stopped ? Json(*r.stopped) : Json(nullptr)},
      {"problems", r.problems},
      {"board_seconds", tenths(r.board_seconds)},
      {"wall_seconds", tenths(r.wall_seconds)},
  };
}

// Reads the keys of image_json() without defaults: one that is absent or of the wrong type throws
// and rejects the whole report, rather than leaving a zero that a merge would add up unnoticed.
CampaignReport image_from(const Json& j) {
  CampaignReport r;
  const auto u = [](const Json& o, const char* key) { return o.at(key).get<std::uint64_t>(); };
  r.image = j.at("image").get<std::string>();
  r.seed = u(j, "seed");
  r.rounds = u(j, "rounds");
  r.rounds_planned = u(j, "rounds_planned");
  r.interrupted = j.at("interrupted").get<bool>();
  r.frames = u(j, "frames");
  r.probes = u(j, "probes");
  r.probes_answered = u(j, "probes_answered");
  const Json& f = j.at("faults");
  // Filled by position, like LineCounts above: reordering the fields of FaultCounts would put
  // counts under the wrong names without an error.
  r.faults = FaultCounts{u(f, "framing"),         u(f, "noise"),      u(f, "on_terminators"),
                         u(f, "bursts"),          u(f, "holds"),      u(f, "holds_in_ack"),
                         u(f, "stuck_transmitter"), u(f, "start_ups")};
  LedgerTotals& l = r.ledger;
  l.host_bytes = u(j, "host_bytes");
  l.mid_byte_frames = u(j, "mid_byte_frames");
  const Json& lost = j.at("lost");
  l.not_received = u(lost, "not_received");
  l.before_arming = u(lost, "before_arming");
  l.faulty = u(lost, "faulty");
  l.reception_off = u(lost, "reception_off");
  l.hold_overrun = u(lost, "hold_overrun");
  l.offered = u(j, "offered");
  l.ring_drops = u(j, "ring_drops");
  l.discarded_on_resync = u(j, "discarded_on_resync");
  l.fed = u(j, "fed");
  l.queued = u(j, "queued");
  const Json& board = j.at("board");
  l.rx_bytes = u(board, "rx_bytes");
  l.board_ring_drops = u(board, "ring_drops");
  l.recoveries = u(board, "recoveries");
  l.uart_errors = u(board, "uart_errors");
  l.tx_failures = u(board, "tx_failures");
  l.lines = lines_from(board.at("lines"));
  l.model = lines_from(j.at("line_model"));
  l.lost_without_cause = u(j, "lost_without_cause");
  l.in_flight = u(j, "in_flight");
  l.unaccounted = u(j, "unaccounted");
  // Null leaves the optional empty, which merge() and summary() take as a board that did not stop.
  if (!j.at("stopped").is_null()) r.stopped = j.at("stopped").get<std::string>();
  r.problems = j.at("problems").get<std::vector<std::string>>();
  // Already rounded to tenths by the writer, so a merged sum can be off by up to 0.05 s for each
  // report.
  r.board_seconds = j.at("board_seconds").get<double>();
  r.wall_seconds = j.at("wall_seconds").get<double>();
  return r;
}

}  // namespace

// Lines for an interruption, frames from inside a byte, a stop and problems appear only when there
// is something to tell. The unaccounted count is written even when it is 0, and as the last line.
std::string summary(const CampaignReport& r) {
  const LedgerTotals& l = r.ledger;
  const FaultCounts& f = r.faults;
  std::string s;
  s += r.image + ": seed " + n(r.seed) + ", " + n(r.rounds) + " rounds, " + n(r.frames) + " frames, " +
       n(l.host_bytes) + " host bytes, " + seconds(r.board_seconds) + " s of board time in " +
       seconds(r.wall_seconds) + " s\n";
  if (r.interrupted) s += "  interrupted after " + n(r.rounds) + " of " + n(r.rounds_planned) + " rounds\n";
  s += "  faults: framing " + n(f.framing) + ", noise " + n(f.noise) + " (" + n(f.on_terminators) +
       " on CR or LF, " + n(f.bursts) + " bursts), holds " + n(f.holds) + " (" + n(f.holds_in_ack) +
       " during an acknowledgement), stuck transmitter " + n(f.stuck_transmitter) + ", start-ups " +
       n(f.start_ups) + "\n";
  s += "  board: recoveries " + n(l.recoveries) + ", uart_errors " + n(l.uart_errors) + ", tx_failures " +
       n(l.tx_failures) + ", accepted_lines " + n(l.lines.accepted_lines) + ", invalid_lines " +
       n(l.lines.invalid_lines) + ", line_overflows " + n(l.lines.line_overflows) +
       ", sequence_discontinuities " + n(l.lines.sequence_discontinuities) + "\n";
  s += "  lost before the ring: not received " + n(l.not_received) + ", before arming " + n(l.before_arming) +
       ", faulty byte and its reception " + n(l.faulty) + ", reception off " + n(l.reception_off) +
       ", overrun caused by a hold " + n(l.hold_overrun) + "\n";
  s += "  offered " + n(l.offered) + " (rx_bytes " + n(l.rx_bytes) + "): ring drops " + n(l.ring_drops) +
       ", discarded on resync " + n(l.discarded_on_resync) + ", fed " + n(l.fed) + ", queued " + n(l.queued) +
       "\n";
  if (l.mid_byte_frames != 0U) s += "  frames decoded from inside a host byte: " + n(l.mid_byte_frames) + "\n";
  s += "  probes answered " + n(r.probes_answered) + " of " + n(r.probes) + "\n";
  if (r.stopped) s += "  the board stopped: " + *r.stopped + "\n";
  for (const std::string& p : r.problems) s += "  problem: " + p + "\n";
  s += "  unaccounted " + n(l.unaccounted) + "\n";
  return s;
}


std::uint64_t SoakRun::unaccounted() const {
  std::uint64_t sum = 0;
  for (const CampaignReport& r : images) sum += r.ledger.unaccounted;
  return sum;
}

// Completeness is asked only of a merge. Shard 1/3 alone has one shard of a count of 3, so
// complete() is false, yet the run can be ok; a merge of 1/3 and 2/3 cannot. An interrupted image
// fails the run even if the run's own flag is not set.
bool SoakRun::ok() const {
  bool all = !interrupted && (!merged || complete());
  for (const CampaignReport& r : images) all = all && r.ok() && !r.interrupted;
  return all;
}

// Shards are listed by index, with the count once at the end. A merge of 1/3 and 2/3 with nothing
// unaccounted reads "campaign: seed 11, 30 rounds per image, shards 1, 2 of 3; unaccounted 0, not
// ok". For a count of 1 the shard part is left out.
std::string campaign_summary(const SoakRun& run) {
  std::string s;
  std::string shards;
  for (const Shard& shard : run.shards) shards += (shards.empty() ? "" : ", ") + std::to_string(shard.index);
  s += "campaign: seed " + n(run.seed) + ", " + n(run.rounds) + " rounds per image";
  if (run.shard_count() > 1U) {
    s += ", shard" + std::string(run.shards.size() > 1U ? "s " : " ") + shards + " of " + n(run.shard_count());
  }
  s += run.interrupted ? ", interrupted" : "";
  s += "; unaccounted " + n(run.unaccounted()) + (run.ok() ? ", ok" : ", not ok") + "\n";
  return s;
}

std::string summary(const SoakRun& run) {
  std::string s;
  for (const CampaignReport& r : run.images) s += summary(r);
  return s + campaign_summary(run);
}

std::string json(const SoakRun& run) {
  // Made as arrays from the start, so that an empty list is written as [] and not as null.
  Json shards = Json::array();
  for (const Shard& shard : run.shards) shards.push_back(to_string(shard));
  Json images = Json::array();
  for (const CampaignReport& r : run.images) images.push_back(image_json(r));
  const Json out = {{"ok", run.ok()},
                    {"unaccounted", run.unaccounted()},
                    {"interrupted", run.interrupted},
                    {"campaign", {{"seed", run.seed}, {"rounds", run.rounds}, {"shards", shards},
                                  {"merged", run.merged}, {"complete", run.complete()}}},
                    {"images", images}};
  return out.dump(2) + "\n";
}

// Parse errors, missing keys and wrong types all arrive as Json::exception and leave as
// ReportError, so a caller has one type to catch. The ReportError thrown inside the try block is
// not a Json::exception and passes through unchanged.
SoakRun parse_report(std::string_view text) {
  try {
    const Json j = Json::parse(text);
    SoakRun run;
    const Json& campaign = j.at("campaign");
    run.seed = campaign.at("seed").get<std::uint64_t>();
    run.rounds = campaign.at("rounds").get<std::uint64_t>();
    for (const Json& s : campaign.at("shards")) {
      const std::optional<Shard> shard = parse_shard(s.get<std::string>());
      // Text such as "4/3" or "0/3" ends here, since parse_shard() wants K from 1 to N. dump()
      // keeps the quotes around the value in the message.
      if (!shard) throw ReportError("a shard is not K/N: " + s.dump());
      run.shards.push_back(*shard);
    }
    run.interrupted = j.at("interrupted").get<bool>();
    run.merged = campaign.at("merged").get<bool>();
    // The order of the images is kept, because merge() compares the image lists of reports
    // position by position.
    for (const Json& image : j.at("images")) run.images.push_back(image_from(image));
    return run;
  } catch (const Json::exception& e) {
    throw ReportError(std::string("not a korvel-soak report: ") + e.what());
  }
}

}  // namespace korvel::soak

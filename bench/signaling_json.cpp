// Reading a "joined" message of 20 members and 10 streams with our strict reader, beside nlohmann's DOM
// parse of the same bytes; and writing client messages. Prints MB/s of each, measured in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"

namespace {

using namespace tavimo;
using protocol::ClientMessage;

// Builds the message once, with fixed contents, so that the parsers read identical bytes on each
// run. The ids fit together: members are sessions 1000 to 1019, the streams belong to the first
// ten of them, and the receiver's own id, 1001, is member 1. `begin` and `end` calls must pair up,
// or the text is not valid JSON and the check at the start of `main` stops the program.
std::string joined_text() {
  core::JsonWriter w;
  w.begin_object().key("type").string("joined");
  w.key("reception_updates").boolean(true).key("live_reconfigure").boolean(true).key("remote_control").boolean(true);
  // The accented letters put multi-byte UTF-8 into the strings, so the readers do not see plain
  // ASCII alone.
  w.key("room_id").string("sala-de-jogos_01").key("session_id").integer(1001).key("name").string("João da Silva");
  w.key("guest").boolean(false);
  w.key("streams").begin_array();
  for (int s = 0; s < 10; ++s) w.integer(1000 + s);
  w.end_array();
  w.key("members").begin_array();
  for (int m = 0; m < 20; ++m) {
    w.begin_object().key("session").integer(1000 + m).key("name").string("Participante número " + std::to_string(m));
    // Members 0, 3, up to 18 are guests, seven in all, and the client alternates, so the values
    // vary from one member to the next.
    w.key("guest").boolean(m % 3 == 0).key("client").string(m % 2 ? "app" : "web");
    w.key("device_tag").string("pc-" + std::to_string(m)).key("supervisor").boolean(m == 0);
    w.key("platform").string("windows").key("version").string("0.8.5").end_object();
  }
  w.end_array();
  w.key("watchers").begin_array();
  for (int s = 0; s < 10; ++s) {
    w.begin_object().key("stream").integer(1000 + s).key("watchers").begin_array();
    // Steps of three give seven watchers per stream: 1000, 1003, up to 1018.
    for (int m = 0; m < 20; m += 3) w.integer(1000 + m);
    w.end_array().end_object();
  }
  w.end_array();
  w.key("layers").begin_array();
  for (int s = 0; s < 10; ++s) {
    w.begin_object().key("stream").integer(1000 + s).key("layers").begin_array();
    // The first element is spelled as a `std::tuple` because it fixes the element type; the bare
    // braces after it could not be deduced alone.
    for (auto [width, height, kbps] : {std::tuple{1920, 1080, 6000}, {1280, 720, 2500}, {640, 360, 600}}) {
      w.begin_object().key("rid").string(std::to_string(height)).key("width").integer(width);
      w.key("height").integer(height).key("kbps").integer(kbps).end_object();
    }
    w.end_array().end_object();
  }
  w.end_array();
  w.key("colors").begin_array();
  for (int s = 0; s < 10; ++s) {
    w.begin_object().key("stream").integer(1000 + s).key("color");
    protocol::ColorSpec c{protocol::ColorDepth::Ten, protocol::ColorPrimaries::Bt2020, protocol::ColorTransfer::Pq,
                          protocol::ColorMatrix::Bt2020, protocol::ColorRange::Limited,
                          protocol::ChromaSubsampling::C420};
    // Even streams carry the optional mastering and light data and odd ones do not, so both the
    // long and the short form of a color are read.
    if (s % 2 == 0) {
      c.mastering = protocol::MasteringDisplay{{34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}, 10000000, 50};
      c.light = protocol::ContentLight{1000, 400};
    }
    protocol::write_json(w, c);
    w.end_object();
  }
  w.end_array();
  w.key("stream_capabilities").begin_array();
  for (int s = 0; s < 10; ++s) {
    w.begin_object().key("stream").integer(1000 + s).key("capabilities").begin_object();
    w.key("low_latency").boolean(s % 2 == 0).end_object().end_object();
  }
  w.end_array();
  w.key("controllers").begin_array();
  for (int s = 0; s < 10; ++s) {
    // The controllers are sessions 1010 to 1019, the ten members that have no stream.
    w.begin_object().key("stream").integer(1000 + s).key("controller").integer(1010 + s).key("grant").integer(s);
    w.key("permissions").begin_object().key("keyboard").boolean(true).key("mouse").boolean(true);
    w.key("gamepad").boolean(false).end_object();
    w.key("players").begin_array().begin_object().key("session").integer(1005).end_object().end_array().end_object();
  }
  w.end_array();
  w.key("supervisor").boolean(false).key("direct_mesh").boolean(true).key("direct_layers").boolean(true);
  w.key("media_report").boolean(true).key("direct_only").boolean(false);
  w.key("capabilities").begin_object().key("sfu").boolean(true).key("whip").boolean(true).end_object();
  w.end_object();
  return w.take();
}

// Median MB/s of `rounds` timed batches of `body`, each over `bytes` bytes per call.
double mb_per_s(std::size_t bytes, int rounds, int calls, const std::function<void()>& body) {
  // Each round gives one rate, bytes times calls over seconds: 10000 bytes read 400 times in 0.02
  // s make 200 MB/s. The median keeps one disturbed round from moving the result. `rounds` must be
  // at least 1, since the middle element is read without a check.
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) body();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.push_back(static_cast<double>(bytes) * calls / secs / 1e6);
  }
  std::sort(rates.begin(), rates.end());
  // With 15 rounds this is index 7, the eighth of the sorted rates and so the exact median; an
  // even count would give the upper of the two middle ones.
  return rates[rates.size() / 2];
}

// Makes the compiler treat the value as used; without it the work that produced it could be
// removed and the loop would time nothing.
template <class T>
void keep(T&& value) {
  benchmark::DoNotOptimize(value);
}

}  // namespace

int main() {
  const std::string text = joined_text();
  // The timed lambdas use the parse result without testing it, so a message that does not read has
  // to be caught here.
  if (!protocol::parse_server_message(text)) {
    std::fprintf(stderr, "the benchmark message does not read\n");
    return 1;
  }
  constexpr int kRounds = 15;
  constexpr int kCalls = 400;

  double ours = 0, tree = 0, theirs = 0;
  // Interleave so that each figure sees the same machine conditions.
  for (int pass = 0; pass < 2; ++pass) {
    // A small number taken from the result is enough to keep the parse alive. The result itself is
    // a temporary that dies within the call, so its destruction is part of the time for all three
    // readers.
    theirs = mb_per_s(text.size(), kRounds, kCalls, [&] { keep(nlohmann::json::parse(text).size()); });
    ours = mb_per_s(text.size(), kRounds, kCalls, [&] { keep(protocol::parse_server_message(text)->kind.index()); });
    tree = mb_per_s(text.size(), kRounds, kCalls, [&] { keep(protocol::parse_json(text)->root().size()); });
  }
  std::printf("joined message: %zu bytes, 20 members, 10 streams\n", text.size());
  std::printf("  parse_server_message (strict, typed)   %8.1f MB/s\n", ours);
  std::printf("  parse_json (strict tree only)          %8.1f MB/s\n", tree);
  std::printf("  nlohmann::json::parse (DOM)            %8.1f MB/s\n", theirs);
  // Rates are compared, not times, so a ratio above 1 means that ours is faster.
  std::printf("  ratio ours / nlohmann                  %8.2f (tree only %.2f)\n", ours / theirs, tree / theirs);

  using CM = ClientMessage;
  std::vector<protocol::MediaReportLeg> legs;
  for (int i = 0; i < 30; ++i) {
    // The products are unsigned 32-bit and wrap by rule: the second does so from i = 5 on, where
    // 4938271605 becomes 643304309. They serve to give the writer numbers of differing length.
    legs.push_back({{1000u + i}, 7, {2000u + i}, protocol::LegRoute::RelayLocal, 123456789u * i, 987654321u * i});
  }
  ClientMessage report{CM::MediaReport{legs}};
  ClientMessage update{CM::UpdatePublication{
      5, 6, 7, {{{"1080", 1920, 1080, 6000}, {"720", 1280, 720, 2500}, {"360", 640, 360, 600}}, 60, true}}};
  // The messages do not change, so their size is taken once, outside the timing.
  const std::size_t report_bytes = report.to_json().size();
  const std::size_t update_bytes = update.to_json().size();
  // Built beforehand from our own output, so that the dump is timed without the parse and writes
  // the same content.
  const nlohmann::json report_dom = nlohmann::json::parse(report.to_json());
  double write_report = mb_per_s(report_bytes, kRounds, kCalls, [&] { keep(report.to_json().size()); });
  // Four times the calls, because this message is much shorter and a batch would otherwise be
  // brief to time.
  double write_update = mb_per_s(update_bytes, kRounds, kCalls * 4, [&] { keep(update.to_json().size()); });
  double dump_report = mb_per_s(report_bytes, kRounds, kCalls, [&] { keep(report_dom.dump().size()); });
  std::printf("media_report of 30 legs: %zu bytes\n", report_bytes);
  std::printf("  ClientMessage::to_json                 %8.1f MB/s\n", write_report);
  std::printf("  nlohmann dump of the same DOM          %8.1f MB/s\n", dump_report);
  std::printf("update_publication of 3 layers: %zu bytes\n", update_bytes);
  std::printf("  ClientMessage::to_json                 %8.1f MB/s\n", write_update);
  return 0;
}

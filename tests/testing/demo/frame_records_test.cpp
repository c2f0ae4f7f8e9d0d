/*
 * Feeds hand-written JSON log lines to the record reader and checks the figures, counts and
 * summary line that come out of the filled FrameRecords. Further tests cover how command-line
 * arguments turn into a command or a refusal, and how two lists of messages turn into one reason
 * for having no frames. The last one writes a small frame dump to disk and turns its final frame
 * into a PNG. The tests share no state, as each builds its own records, arguments or folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/demo/demo.hpp"
#include "testing/demo/frame_records.hpp"

namespace tavimo::demo {
namespace {

TEST(FrameRecords, CountsAndPercentilesOfATable) {
  const char* log =
      R"({"kind":"frame_rx","complete":true,"ms":{"end_to_end":12.5,"arrival":0.1},"stream":4,"t":1})" "\n"
      R"({"kind":"frame_rx","complete":true,"ms":{"end_to_end":20.0},"stream":4,"t":2})" "\n"
      // Evicted: counted as received, no figure.
      R"({"kind":"frame_rx","complete":false,"ms":{"end_to_end":null},"pts_ns":null,"t":3})" "\n"
      // Complete but the capture time never arrived.
      R"({"kind":"frame_rx","complete":true,"ms":{"end_to_end":null},"t":4})" "\n"
      R"({"kind":"frame_rx","complete":true,"ms":{},"t":5})" "\n"
      R"({"kind":"frame_rx","complete":true,"t":6})" "\n"
      R"({"kind":"frame_tx","complete":true,"ms":{"end_to_end":1.0}})" "\n"
      R"({"kind":"receive","stream":4})" "\n"
      "\n"
      R"({"kind":"frame_rx","complete":true,"ms":{"end_to_end":)" "\n"
      "[1,2]\n"
      R"({"kind":"frame_rx","complete":"yes","ms":{"end_to_end":3.0}})" "\n"
      R"({"kind":"frame_rx","complete":true,"ms":{"end_to_end":16.0}})";
  // The last line has no newline at its end and must still be read: its 16.0 is the third figure.
  std::istringstream in(log);
  FrameRecords records;
  read_frame_records(in, records);
  EXPECT_EQ(records.end_to_end_ms, (std::vector<float>{12.5f, 20.0f, 16.0f}));
  // Eight frame_rx lines parse as objects, including the evicted one, the three without a figure
  // and the one whose "complete" is a string. That last one counts as received, but its 3.0 is no
  // figure.
  EXPECT_EQ(records.received, 8u);
  // The line cut off after "end_to_end" and the array [1,2]. The empty line and the other kinds
  // are passed over without counting here.
  EXPECT_EQ(records.unreadable, 2u);
  // Sorted, the figures are 12.5, 16.0 and 20.0, so p50 is the middle one and p95 the largest; n
  // counts figures, not received frames.
  EXPECT_EQ(glass_to_glass_line(records), "glass-to-glass p50=16.0 ms p95=20.0 ms (n=3), frames received 8");
}

TEST(FrameRecords, PaintedReadingsAreTheirOwnRecords) {
  const char* log =
      R"({"kind":"frame_painted","painted":4242,"pts_ns":5,"stream":7,"t_slot_us":1700000000123456})" "\n"
      R"({"kind":"frame_painted","painted":-1,"t_slot_us":1})" "\n"
      R"({"kind":"frame_painted","painted":9})" "\n"
      R"({"kind":"frame_painted","painted":10,"t_slot_us":2})";
  std::istringstream in(log);
  FrameRecords records;
  read_frame_records(in, records);
  // The negative value and the reading without t_slot_us are left out, so 4242 and 10 remain, in
  // log order.
  ASSERT_EQ(records.painted.size(), 2u);
  EXPECT_EQ(records.painted[0].value, 4242u);
  EXPECT_EQ(records.painted[0].ready_us, 1700000000123456u);
  EXPECT_EQ(records.painted[1].value, 10u);
  EXPECT_EQ(records.received, 0u) << "no frame_rx among them";
}

TEST(FrameRecords, NoCompleteFrameGivesNoLine) {
  FrameRecords records;
  // The figure 5.0 is there on purpose: an incomplete frame counts as received, but its time must
  // not reach the percentiles.
  read_frame_record(R"({"kind":"frame_rx","complete":false,"ms":{"end_to_end":5.0}})", records);
  EXPECT_EQ(records.received, 1u);
  EXPECT_EQ(glass_to_glass_line(records), std::nullopt);
}

TEST(DemoArgs, SecondsAndReasons) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint64_t> seconds;  // none: refused
    bool headless = false;
    std::string screenshot = std::string(kDefaultScreenshot);
  };
  const Case cases[] = {
      {{}, 10u},
      {{"3"}, 3u},
      {{"tres"}, std::nullopt},
      {{"--headless"}, 10u, true},
      {{"5", "--headless"}, 5u, true},
      {{"--screenshot", "/tmp/j.png", "5"}, 5u, false, "/tmp/j.png"},
      {{"--screenshot"}, std::nullopt},
      {{"--screenshot", ""}, std::nullopt},
      {{"3", "4"}, std::nullopt},
      {{"--janela"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto command = demo_command(c.args);
    // Both sides must agree on refusal before anything is dereferenced; the other fields of a
    // refused case are not compared.
    ASSERT_EQ(command.has_value(), c.seconds.has_value()) << testing::PrintToString(c.args);
    if (!command) continue;
    EXPECT_EQ(command->seconds, *c.seconds);
    EXPECT_EQ(command->headless, c.headless);
    EXPECT_EQ(command->screenshot, c.screenshot);
  }
  // Both lists hold a known message here, and the missing monitor in the first wins over the
  // failed join in the second.
  EXPECT_EQ(no_frame_reason({"nenhum monitor encontrado"}, {"não entrou na sala"}), "no monitor");
  EXPECT_EQ(no_frame_reason({"na sala como x"}, {"não entrou na sala"}), "not joined");
  EXPECT_EQ(no_frame_reason({}, {"ninguém transmitindo na sala"}), "nobody transmitting");
  // A message that matches no known reason falls through to the general answer.
  EXPECT_EQ(no_frame_reason({}, {"resumo: estado=Playing"}), "no frames");
}

}  // namespace
}  // namespace tavimo::demo

namespace tavimo::demo {
namespace {

TEST(LastDumpedFrame, TheIndexsLastFrameBecomesAPng) {
  const auto folder = std::filesystem::temp_directory_path() / ("tavimo-dump-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  EXPECT_FALSE(last_dumped_frame_as_png(folder, folder / "out.png")) << "no index";
  // Each stream is a temporary, closed at the end of its statement, so the contents are on disk
  // before the next call reads them.
  std::ofstream(folder / "frames.txt") << "00 decodificado=1 pts_ns=0 4x2 Rgba8\n01 decodificado=2 pts_ns=9 2x2 Rgba8\n";
  // Only frame 01 gets a pixel file, 2 x 2 pixels of 4 bytes, 16 in all; success therefore shows
  // that frame 00 is not needed.
  std::ofstream(folder / "frame-01.rgba", std::ios::binary) << std::string(2 * 2 * 4, '\x7f');
  ASSERT_TRUE(last_dumped_frame_as_png(folder, folder / "out.png"));
  std::ifstream png(folder / "out.png", std::ios::binary);
  std::string head(8, '\0');
  png.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  // Opening the file again truncates it, leaving 5 bytes where the index calls for 16.
  std::ofstream(folder / "frame-01.rgba", std::ios::binary) << "short";
  EXPECT_FALSE(last_dumped_frame_as_png(folder, folder / "out2.png")) << "incomplete frame";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tavimo::demo

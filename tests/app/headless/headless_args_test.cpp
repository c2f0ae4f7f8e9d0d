/*
 * Table tests for the positional arguments and environment switches of the headless publisher and
 * viewer, and for a helper that averages pixel brightness. The publisher parser gives either a
 * complete struct or an error text, and both are compared in full. The viewer parser has no error
 * path: a word it cannot use leaves the default. Arguments are read by position, so a shorter list
 * leaves the remaining fields at their defaults.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/headless.hpp"
#include "app/headless_args.hpp"

namespace tavimo::app {
namespace {

using settings::VideoCodec;
using Args = std::vector<std::string>;

TEST(PublisherArgs, Table) {
  PublisherArgs defaults;
  defaults.server = default_server_arg();
  defaults.room = "demo";
  struct Case {
    Args args;
    // Sets just the fields the row changes, so an unexpected change in another field also fails
    // the comparison.
    std::function<void(PublisherArgs&)> expect;  // applied to the defaults
  };
  // An unreadable number of seconds keeps the default, and so does a name or codec given as "-".
  // Codec, audio, layer, mode and colour words are matched in either case.
  const Case cases[] = {
      {{}, [](PublisherArgs&) {}},
      {{"ws://h/ws", "sala", "20", "Ana"},
       [](PublisherArgs& a) {
         a.server = "ws://h/ws";
         a.room = "sala";
         a.seconds = 20;
         a.name = "Ana";
       }},
      {{"s", "r", "x", "-"}, [](PublisherArgs& a) { a.server = "s", a.room = "r"; }},
      {{"s", "r", "1", ""}, [](PublisherArgs& a) { a.server = "s", a.room = "r", a.seconds = 1; }},
      {{"s", "r", "1", "-", "AV1"}, [](PublisherArgs& a) { a.server = "s", a.room = "r", a.seconds = 1, a.codec = VideoCodec::Av1; }},
      {{"s", "r", "1", "-", "-", "MUDO", "500"},
       [](PublisherArgs& a) { a.server = "s", a.room = "r", a.seconds = 1, a.audio = false, a.kbps = 1000; }},
      {{"s", "r", "1", "-", "h265", "audio", "200000", "Simples"},
       [](PublisherArgs& a) {
         // 200000 is capped at 100000, just as the row above raises 500 to 1000.
         a.server = "s", a.room = "r", a.seconds = 1, a.codec = VideoCodec::H265, a.kbps = 100000, a.layers = false;
       }},
      {{"s", "r", "1", "-", "vp9", "audio", "x", "camadas", "200", "Controle", "HDR", "extra"},
       [](PublisherArgs& a) {
         // 200 fps passes because the later word Controle lifts the limit from 120 to 240. The
         // unreadable bitrate keeps its default, and the twelfth word is ignored.
         a.server = "s", a.room = "r", a.seconds = 1, a.codec = VideoCodec::Vp9, a.fps = 200, a.controle = true;
         a.hdr = true;
       }},
      {{"s", "r", "1", "-", "-", "audio", "8000", "camadas", "120", "normal", "sdr"},
       [](PublisherArgs& a) { a.server = "s", a.room = "r", a.seconds = 1, a.kbps = 8000, a.fps = 120; }},
  };
  for (const auto& c : cases) {
    PublisherArgs want = defaults;
    c.expect(want);
    auto got = parse_publisher_args(c.args);
    // The message is built only when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(got.has_value()) << (c.args.empty() ? "" : c.args.back()) << ": " << got.error();
    EXPECT_EQ(*got, want) << testing::PrintToString(c.args);
  }
}

TEST(PublisherArgs, FirstBadArgumentInCheckingOrder) {
  // Several rows hold more than one bad word and expect the first one checked: "H266" is reported
  // before the "-" for audio. The messages quote the word in lower case. "-" keeps the default for
  // the codec but is an error for audio and frame rate.
  const std::pair<Args, std::string> cases[] = {
      {{"s", "r", "1", "-", "x"}, "codec desconhecido: x (use h264, h265, vp9 ou av1)\n"},
      {{"s", "r", "1", "-", "H266", "-"}, "codec desconhecido: h266 (use h264, h265, vp9 ou av1)\n"},
      {{"s", "r", "1", "-", "h264", "-"}, "áudio desconhecido: - (use audio ou mudo)\n"},
      {{"s", "r", "1", "-", "h264", "audio", "1", "Duas", "0", "x"}, "camadas desconhecido: duas (use camadas ou simples)\n"},
      // The mode is read before the frame rate, whose limit it sets.
      {{"s", "r", "1", "-", "h264", "audio", "1", "camadas", "0", "Jogo"}, "modo desconhecido: jogo (use normal ou controle)\n"},
      {{"s", "r", "1", "-", "h264", "audio", "1", "camadas", "200"}, "fps inválido: 200 (use 1 a 120)\n"},
      {{"s", "r", "1", "-", "h264", "audio", "1", "camadas", "241", "controle"}, "fps inválido: 241 (use 1 a 240)\n"},
      {{"s", "r", "1", "-", "h264", "audio", "1", "camadas", "0"}, "fps inválido: 0 (use 1 a 120)\n"},
      {{"s", "r", "1", "-", "h264", "audio", "1", "camadas", "-", "normal", "x"}, "fps inválido: - (use 1 a 120)\n"},
      {{"s", "r", "1", "-", "h264", "audio", "1", "camadas", "60", "normal", "HDR10"}, "cor desconhecida: hdr10 (use sdr ou hdr)\n"},
  };
  for (const auto& [args, message] : cases) {
    auto got = parse_publisher_args(args);
    ASSERT_FALSE(got.has_value()) << message;
    EXPECT_EQ(got.error(), message);
  }
}

TEST(ViewerArgs, Table) {
  struct Case {
    Args args;
    ViewerArgs want;
  };
  const auto server = default_server_arg();
  // Only "-" leaves the name unset; an empty word is kept as an empty name, unlike in the
  // publisher. 0 seconds is kept as well, while an unreadable number gives 15. In the last row the
  // two final words are swapped, so neither counts.
  const Case cases[] = {
      {{}, {server, "demo", std::nullopt, 15, std::nullopt, false, false, false}},
      {{"s", "r", "7", "3", "Ana", "mudo", "controle", "controlar"}, {"s", "r", 7, 3, "Ana", true, true, true}},
      {{"s", "r", "x", "y", "-"}, {"s", "r", std::nullopt, 15, std::nullopt, false, false, false}},
      {{"s", "r", "-", "0", ""}, {"s", "r", std::nullopt, 0, "", false, false, false}},
      // The words are compared exactly.
      {{"s", "r", "7", "8", "-", "Mudo", "controlar", "controle"}, {"s", "r", 7, 8, std::nullopt, false, false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_viewer_args(c.args), c.want) << testing::PrintToString(c.args);
}

TEST(ViewerSwitches, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool controlar;
    ViewerSwitches want;
  };
  // Numbers are trimmed first, so " 3 " gives 3 and a 4 between a tab and a newline gives 4. The
  // pad number takes 3 but refuses 0 and 5. A switch needs exactly "1"; "true" leaves it off.
  const Case cases[] = {
      {{}, true, {}},
      {{{"TAVIMO_TEST_SYNTH_PAD", " 3 "}, {"TAVIMO_TEST_KEYHOOK", "1"}}, false, {true, 3, std::nullopt, false, false}},
      {{{"TAVIMO_TEST_SYNTH_PAD", "5"}}, true, {}},
      {{{"TAVIMO_TEST_SYNTH_PAD", "0"}}, true, {}},
      {{{"TAVIMO_TEST_SYNTH_PAD", "um"}, {"TAVIMO_TEST_SELF_ATTACK", "true"}}, true, {}},
      {{{"TAVIMO_TEST_SWITCH_MONITOR_AT", "\t4\n"}, {"TAVIMO_TEST_SELF_ATTACK", "1"}}, true, {false, std::nullopt, 4, true, false}},
      {{{"TAVIMO_TEST_REQUEST_ONLY", "1"}}, true, {false, std::nullopt, std::nullopt, false, true}},
      // Request-only counts only with "controlar".
      {{{"TAVIMO_TEST_REQUEST_ONLY", "1"}}, false, {}},
  };
  for (const auto& c : cases) {
    // Looks names up in the row's own map, so neither the real environment nor another row can
    // affect the result. A missing name gives nullopt, which differs from an empty value.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(read_viewer_switches(env, c.controlar), c.want);
  }
}

TEST(MeanRgbLevel, WholePixelsOnly) {
  const std::vector<std::uint8_t> none;
  const std::vector<std::uint8_t> partial{255, 255, 255};
  const std::vector<std::uint8_t> one{30, 60, 90, 255};
  // The trailing partial pixel is ignored; alpha never counts.
  const std::vector<std::uint8_t> two_and_a_bit{0, 0, 0, 0, 255, 255, 255, 0, 200, 200};
  // Without one whole pixel there is nothing to divide by, and the result is 0.
  EXPECT_EQ(mean_rgb_level(none), 0.0);
  EXPECT_EQ(mean_rgb_level(partial), 0.0);
  // (30 + 60 + 90) / 3 = 60; including the alpha of 255 would give 108.75.
  EXPECT_DOUBLE_EQ(mean_rgb_level(one), 60.0);
  EXPECT_DOUBLE_EQ(mean_rgb_level(two_and_a_bit), 127.5);
}

}  // namespace
}  // namespace tavimo::app

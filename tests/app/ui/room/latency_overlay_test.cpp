/*
 * Checks the text, dot colour and placement of the latency overlay. The figures are filled in by
 * hand, so the tests cover only formatting and layout, not how the numbers are measured. Strings
 * are compared whole, including column spacing, because the detailed view lines up its values with
 * spaces.
 */
#include "app/ui/room/latency_overlay.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tavimo::ui::room;
using tavimo::settings::StatsCorner;

// Several values are fractional to show the rounding: 48.4 gives 48, 61.6 gives 62 and 59.6 gives
// 60. Losses keep one decimal, written with a comma.
LatencyFigures controlled_figures() {
  LatencyFigures f;
  f.controlled = true;
  f.video = 48.4f;
  f.video_p95 = 61.6f;
  f.host = 12.0f;
  f.network = 6.0f;
  f.local = 30.0f;
  f.input = 9.0f;
  f.input_p95 = 14.0f;
  f.host_fps = 59.6f;
  f.target_fps = 60.0f;
  f.arriving_fps = 60.0f;
  f.on_screen_fps = 58.0f;
  f.host_skips = 1.0f;
  f.uplink_loss = 0.5f;
  f.receive_loss = 12.0f;
  f.local_drops = 2.0f;
  f.host_rtt = 15.0f;
  f.server_rtt = 20.4f;
  f.route = "sfu";
  f.bottleneck = Bottleneck::ReceiveLoss;
  return f;
}

TEST(LatencyOverlay, CompactLine) {
  // The rate is the one on screen (58), not the arriving one (60), and the loss is that of
  // reception, not the host's uplink.
  EXPECT_EQ(latency_compact_text(controlled_figures()), "Vídeo 48 ms · Entrada 9 ms · 58 fps · Perda 12,0%");
  LatencyFigures none;
  // Unmeasured delays show a dash, while rates and losses are plain numbers that start at 0.
  EXPECT_EQ(latency_compact_text(none), "Vídeo — · Entrada — · 0 fps · Perda 0,0%");
}

TEST(LatencyOverlay, DetailedLinesAreByteExact) {
  EXPECT_EQ(latency_detailed_text(controlled_figures()),
            "Vídeo      48 ms  p95 62   ≈ host 12 · rede 6 · você 30\n"
            "Entrada     9 ms  p95 14   seu comando → host\n"
            "Quadros/s  host 60 · chegam 60 · na tela 58 · alvo 60\n"
            "Descartes  host 1/s · envio 0,5% · recepção 12,0% · aqui 2/s\n"
            "Rede       até o host 15 ms · até o servidor 20 ms · sfu\n"
            "Gargalo    sua rede: perda na recepção");
}

TEST(LatencyOverlay, WithoutControlOrHostStatistics) {
  LatencyFigures f;
  f.arriving_fps = 30.0f;
  f.on_screen_fps = 29.6f;
  f.server_rtt = 70.0f;
  f.bottleneck = Bottleneck::Distance;
  // Without control the first two lines explain why they are empty; the other lines keep their
  // layout and put a dash for each unknown value.
  EXPECT_EQ(latency_detailed_text(f),
            "Vídeo      — só para quem controla ou joga\n"
            "Entrada    — só para quem controla ou joga\n"
            "Quadros/s  host — · chegam 30 · na tela 30 · alvo —\n"
            "Descartes  host —/s · envio — · recepção 0,0% · aqui 0/s\n"
            "Rede       até o host — · até o servidor 70 ms · —\n"
            "Gargalo    distância: ida e volta alta");
  // Controlled but without host statistics: the host values are unknown, the padding is by characters.
  f.controlled = true;
  const std::string text = latency_detailed_text(f);
  // The dash takes several bytes in UTF-8, so padding by bytes would shift the columns.
  EXPECT_TRUE(text.starts_with("Vídeo       — ms  p95 —    ≈ host — · rede — · você —\n")) << text;
}

TEST(LatencyOverlay, BottleneckNamesAndDot) {
  EXPECT_EQ(bottleneck_name(Bottleneck::LocalDisplay),
            "seu PC: quadros chegam e não aparecem (PC ou monitor mais lento que o vídeo)");
  EXPECT_EQ(bottleneck_name(Bottleneck::HostEncoder), "host: o encoder não acompanha a captura");
  EXPECT_EQ(bottleneck_name(Bottleneck::HostUplink), "rede do host: perda no envio");
  EXPECT_EQ(bottleneck_name(Bottleneck::None), "nenhum gargalo visível");
  LatencyFigures f;
  EXPECT_EQ(latency_dot_code(f), 0x94A3B8u);  // nothing shown yet, though nothing is wrong
  f.on_screen_fps = 60;
  EXPECT_EQ(latency_dot_code(f), 0x22C55Eu);
  f.bottleneck = Bottleneck::Distance;
  // The bottleneck takes precedence over the green of a stream that is showing frames.
  EXPECT_EQ(latency_dot_code(f), 0xF59E0Bu);
}

TEST(LatencyOverlay, PanelCorners) {
  const tavimo::ui::Rect view{{100, 50}, {1100, 650}};
  const tavimo::ui::Vec2 text{200, 20};
  struct Case {
    StatsCorner corner;
    bool compact;
    bool fullscreen;
    tavimo::ui::Rect want;
  };
  // The text grows to 36 high, and to 230 wide when compact or 216 when detailed. Side margins are
  // 12, or 16 in fullscreen; the top offset is 48 or 64 and the bottom one 56 or 84. TopRight thus
  // starts at 1100 - 12 - 230 = 858.
  const Case cases[] = {
      {StatsCorner::TopRight, true, false, {{1100 - 12 - 230, 98}, {1088, 134}}},
      {StatsCorner::TopLeft, false, true, {{116, 114}, {116 + 216, 150}}},
      {StatsCorner::BottomLeft, false, false, {{112, 650 - 56 - 36}, {112 + 216, 650 - 56}}},
      {StatsCorner::BottomRight, true, true, {{1100 - 16 - 230, 650 - 84 - 36}, {1084, 650 - 84}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latency_panel_rect(view, text, c.compact, c.corner, c.fullscreen), c.want) << int(c.corner);
  }
}

}  // namespace

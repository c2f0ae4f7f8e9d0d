/*
 * Checks how build_feed_summary() turns the figures of one feed into the texts, colours and
 * quality shown for it. The FeedKey picks the user's own transmission or a watched stream, and
 * FeedContext supplies the preset, the current time and whether the display shows HDR. FeedFixture
 * starts in a room watching stream 7 from Ana; transmit() adds an own transmission on top. Tests
 * then change single fields and build the summary again, so the texts follow from the state at
 * that call.
 */
#include "app/ui/room/feed_summary.hpp"

#include <gtest/gtest.h>

#include "app/session/session_status.hpp"

namespace {

using namespace tavimo;
using namespace std::chrono_literals;
using ui::room::build_feed_summary;
using ui::room::diagnostics_stream_filter;
using ui::room::FeedContext;
using ui::room::FeedKey;
using ui::room::feed_keys;

// Gives a stream with enough figures for a live summary. Received 60 and shown 58 make the 2 drops
// expected later.
session::WatchedStream live_stream(std::uint64_t id) {
  session::WatchedStream w;
  w.stream = id;
  w.state.value = session::ViewerState::Playing{};
  w.packets = 1200;
  w.video_bitrate_bps = 6'200'000;
  w.decoded_fps = 59.94f;
  w.received_fps = 60;
  w.shown_fps = 58;
  w.width = 1920;
  w.height = 1080;
  w.video_jitter_ms = 2.25f;
  w.video_loss_pct = 0.5f;
  w.rtt_ms = 31.0f;
  w.nacks = 3;
  w.plis = 1;
  w.codec = "H.264";
  w.decoder = "avdec_h264";
  return w;
}

struct FeedFixture {
  session::SessionStatus status;
  settings::Preset preset;
  FeedContext ctx;

  FeedFixture() {
    status.phase = session::SessionPhase::InRoom;
    session::MemberStatus ana;
    ana.name = "Ana";
    ana.session = {7};
    ana.client = protocol::ClientKind::App;
    ana.platform = "windows";
    ana.version = "0.8.4";
    status.members.push_back(ana);
    status.watching.push_back(live_stream(7));
    // A pointer to the member beside it, so a copied fixture would still read the original's
    // preset.
    ctx.preset = &preset;
    ctx.now = core::Instant{} + 100s;
  }
  void transmit() {
    status.phase = session::SessionPhase::Transmitting;
    status.packets = 500;
    status.media_connected = true;
    status.bitrate_bps = 5'500'000;
    status.fps = 29.5f;
    status.local_drops = 4;
    status.encoder = "x264enc";
    session::TransmissionStatus tx;
    // The preset says H.264, so the two can be told apart: codec_text and the subtitle show the
    // preset's codec, the signal line shows this one.
    tx.codec = "H.265";
    tx.target_fps = 60;
    tx.width = 2560;
    tx.height = 1440;
    tx.rtt_ms = 12.5f;
    tx.loss_pct = 0.25f;
    tx.nacks = 5;
    tx.plis = 2;
    // Fixed at the moment of the call: 4 s old against ctx.now, still inside the five-second
    // limit.
    tx.stats_at = ctx.now - 4s;
    status.transmission = tx;
    session::PublicationStatus pub;
    pub.request.target = session::MonitorTarget{"HDMI-1", 0, 2560, 1440, 0, 0};
    status.publication = pub;
  }
};

TEST(FeedSummary, FeedListFollowsTheTransmissionNotTheRoom) {
  FeedFixture fx;
  session::WatchedStream other = live_stream(9);
  fx.status.streams = {7, 9, 11};  // 11 is in the room but not watched
  fx.status.watching.push_back(other);
  EXPECT_EQ(feed_keys(fx.status), (std::vector<FeedKey>{FeedKey::of_stream(7), FeedKey::of_stream(9)}));
  // While reconnecting, the own feed is listed only if the transmission is to resume; with
  // resume_transmission false just the two watched streams remain.
  fx.status.phase = session::SessionPhase::Reconnecting;
  fx.status.reconnect = session::ReconnectStatus{"perdida", std::nullopt, 1, true};
  EXPECT_EQ(feed_keys(fx.status).front(), FeedKey::own());
  fx.status.reconnect->resume_transmission = false;
  EXPECT_EQ(feed_keys(fx.status).size(), 2u);
  fx.status.reconnect.reset();
  fx.status.phase = session::SessionPhase::Transmitting;
  const auto list = diagnostics_stream_filter(fx.status, fx.ctx);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].key, FeedKey::own());
  EXPECT_EQ(list[2].key, FeedKey::of_stream(9));
}

TEST(FeedSummary, OwnFeedNotLiveKeepsItsDefaults) {
  FeedFixture fx;
  const auto f = build_feed_summary(fx.status, FeedKey::own(), fx.ctx);
  EXPECT_EQ(f.title, "Minha transmissão (Você)");
  EXPECT_EQ(f.client_badge, "VOCÊ");
  EXPECT_EQ(f.client_text, "Linux 0.8.5");
  EXPECT_EQ(f.target_mbps, 6.0f);
  EXPECT_FALSE(f.live);
  EXPECT_EQ(f.subtitle, "Sem telemetria local");
  for (const auto* text : {&f.fps_text, &f.rtt_text, &f.codec_text, &f.signal_text, &f.packets_text})
    EXPECT_EQ(*text, "—");
  EXPECT_EQ(f.av_sync_color, 0xDFE2EDu);
}

TEST(FeedSummary, OwnTransmissionTexts) {
  FeedFixture fx;
  fx.transmit();
  auto f = build_feed_summary(fx.status, FeedKey::own(), fx.ctx);
  EXPECT_TRUE(f.live);
  EXPECT_EQ(f.bitrate_bps, 5'500'000u);
  EXPECT_EQ(f.fps_text, "29.5 / 60");
  EXPECT_EQ(f.resolution_text, "2560×1440");
  EXPECT_EQ(f.codec_text, "H.264 / x264enc");
  EXPECT_EQ(f.subtitle, "H.264 • 5.5 Mb/s");
  // No color_detected is set yet, so the line ends by waiting for the encoder; the HDR test below
  // fills it in.
  EXPECT_EQ(f.signal_text, "Origem SDR → H.265 → aguardando o codificador");
  EXPECT_EQ(f.rtt_text, "12.5 ms");
  EXPECT_EQ(f.loss_text, "0.25%");
  EXPECT_EQ(f.nacks_plis_text, "5 / 2");
  EXPECT_EQ(f.packets_text, "500");
  EXPECT_EQ(f.drops_text, "4");
  EXPECT_EQ(f.quality, 2);

  // 4.9 s is 4 whole seconds: still counts; 5 s does not.
  fx.status.transmission->stats_at = fx.ctx.now - 4900ms;
  EXPECT_EQ(build_feed_summary(fx.status, FeedKey::own(), fx.ctx).quality, 2);
  // From 5 s on the statistics count as too old: quality drops to 0 and the round trip and NACK
  // texts go back to a dash although the values are still stored.
  fx.status.transmission->stats_at = fx.ctx.now - 5s;
  f = build_feed_summary(fx.status, FeedKey::own(), fx.ctx);
  EXPECT_EQ(f.quality, 0);
  EXPECT_EQ(f.rtt_text, "—");
  EXPECT_EQ(f.nacks_plis_text, "—");

  fx.status.transmission->width = 0;
  EXPECT_EQ(build_feed_summary(fx.status, FeedKey::own(), fx.ctx).resolution_text, "Aguardando medição");
}

TEST(FeedSummary, OwnHdrOriginOfTheMonitor) {
  FeedFixture fx;
  fx.transmit();
  auto& tx = *fx.status.transmission;
  tx.color_intended.transfer = protocol::ColorTransfer::Pq;
  tx.color_intended.primaries = protocol::ColorPrimaries::Bt2020;
  tx.color_detected = tx.color_intended;
  auto f = build_feed_summary(fx.status, FeedKey::own(), fx.ctx);
  EXPECT_EQ(f.signal_text, "Origem HDR (monitor 1) → HEVC Main 10 → " + tx.color_intended.describe() +
                               " (no codificador)");
  tx.color_intended.mastering = protocol::MasteringDisplay{};
  // Luminance is stored in steps of 0.0001 nit, so 10,000,000 reads as 1000 nits.
  tx.color_intended.mastering->max_luminance = 10'000'000;
  tx.codec = "AV1";
  f = build_feed_summary(fx.status, FeedKey::own(), fx.ctx);
  EXPECT_TRUE(f.signal_text.starts_with("Origem HDR (monitor 1, 1000 nits) → AV1 10 bits → ")) << f.signal_text;
}

TEST(FeedSummary, ReceivedStreamTexts) {
  FeedFixture fx;
  auto f = build_feed_summary(fx.status, FeedKey::of_stream(7), fx.ctx);
  EXPECT_EQ(f.title, "Ana");
  EXPECT_EQ(f.client_badge, "APP");
  EXPECT_EQ(f.client_text, "Windows 0.8.4");
  EXPECT_TRUE(f.live);
  EXPECT_EQ(f.quality, 2);
  EXPECT_EQ(f.fps_text, "59.9");
  EXPECT_EQ(f.resolution_text, "1920×1080");
  // 2.25 is exact in binary, and formatting rounds the tie to the even digit, hence 2.2 and not
  // 2.3.
  EXPECT_EQ(f.jitter_text, "2.2 ms");
  EXPECT_EQ(f.rtt_text, "31.0 ms");
  EXPECT_EQ(f.codec_text, "H.264");
  EXPECT_EQ(f.loss_text, "0.50%");
  EXPECT_EQ(f.nacks_plis_text, "3 / 1");
  EXPECT_EQ(f.drops_text, "2");
  EXPECT_EQ(f.audio_text, "—");
  EXPECT_EQ(f.video_buffer_text, "—");
  EXPECT_EQ(f.signal_text, "não informado (anunciado) · não informado (recebido) → reprodução SDR 8 bits");
  EXPECT_EQ(f.subtitle, "1080p60 · 6.2 Mb/s · H.264");

  auto& w = fx.status.watching[0];
  w.audio_loss_pct = 1.5f;
  w.audio_jitter_ms = 4.0f;
  w.video_buffer = session::VideoBufferCounts{3, 1};
  w.seconds_awaiting_keyframe = 2;
  w.state.value = session::ViewerState::Recovering{};
  f = build_feed_summary(fx.status, FeedKey::of_stream(7), fx.ctx);
  EXPECT_EQ(f.audio_text, "1.50% · 4.0 ms · 0 / 0 · —");
  EXPECT_EQ(f.video_buffer_text, "3 / 1 · 2 s");
  EXPECT_EQ(f.quality, 0);
}

TEST(FeedSummary, MemberWhoLeftAndStreamWithoutFigures) {
  FeedFixture fx;
  fx.status.members.clear();
  auto f = build_feed_summary(fx.status, FeedKey::of_stream(7), fx.ctx);
  // With no member for the session the stream number stands in for the name, and badge and version
  // become a dash.
  EXPECT_EQ(f.title, "membro 7");
  EXPECT_EQ(f.client_badge, "—");
  EXPECT_EQ(f.client_text, "—");
  // No packets means not live, so even the stored decoded rate is hidden.
  fx.status.watching[0].packets = 0;
  f = build_feed_summary(fx.status, FeedKey::of_stream(7), fx.ctx);
  EXPECT_FALSE(f.live);
  EXPECT_EQ(f.fps_text, "—");
  EXPECT_FALSE(build_feed_summary(fx.status, FeedKey::of_stream(99), fx.ctx).live);
}

TEST(FeedSummary, SoftwareSuffixTestsTheLastTenBytes) {
  FeedFixture fx;
  auto& w = fx.status.watching[0];
  struct Case {
    const char* decoder;
    bool suffix;
  };
  // The ending is "(software)", ten bytes and case-sensitive. "software)" has only nine, so the
  // length has to be tested before the last ten are taken.
  for (const Case c : {Case{"avdec_h264 (software)", true}, Case{"(software)", true}, Case{"software)", false},
                       Case{"(Software)", false}}) {
    w.decoder = c.decoder;
    const auto f = build_feed_summary(fx.status, FeedKey::of_stream(7), fx.ctx);
    EXPECT_EQ(f.codec_text, c.suffix ? "H.264 · reprodução por software" : "H.264") << c.decoder;
  }
}

TEST(FeedSummary, AvOffsetColours) {
  FeedFixture fx;
  struct Case {
    float offset;
    const char* text;
    std::uint32_t colour;
  };
  // The size of the offset picks the colour: up to 45 ms the first, up to 90 ms the second, beyond
  // that the third. The text carries a sign even at zero, so 0 becomes "+0 ms".
  for (const Case c : {Case{-45, "-45 ms", 0x4EDEA3}, Case{46, "+46 ms", 0xFBBF24}, Case{90, "+90 ms", 0xFBBF24},
                       Case{91, "+91 ms", 0xFFB3AD}, Case{0, "+0 ms", 0x4EDEA3}}) {
    fx.status.watching[0].av_offset_ms = c.offset;
    const auto f = build_feed_summary(fx.status, FeedKey::of_stream(7), fx.ctx);
    EXPECT_EQ(f.av_sync_text, c.text);
    EXPECT_EQ(f.av_sync_color, c.colour) << c.offset;
  }
}

TEST(FeedSummary, PlaybackModeOfHdrStreams) {
  FeedFixture fx;
  auto& w = fx.status.watching[0];
  protocol::ColorSpec hdr10;
  hdr10.transfer = protocol::ColorTransfer::Pq;
  w.color_decoded = hdr10;
  auto mode_of = [&] {
    const auto text = build_feed_summary(fx.status, FeedKey::of_stream(7), fx.ctx).signal_text;
    // Takes what follows the last arrow. The arrow is several bytes long in UTF-8, so its length
    // comes from size() and not from a count of characters.
    return text.substr(text.rfind("→ ") + std::string("→ ").size());
  };
  EXPECT_EQ(mode_of(), "reprodução SDR 8 bits · sem adaptação");
  // HDR playback needs both 16-bit decoding and an HDR display: without the first the picture
  // plays as 8-bit SDR, and with only the first it is tone-mapped.
  w.decodes_16bit = true;
  EXPECT_EQ(mode_of(), "reprodução SDR (tone mapping BT.2390)");
  fx.ctx.hdr_on_display = true;
  EXPECT_EQ(mode_of(), "reprodução HDR (scRGB FP16)");
  w.color_decoded.reset();
  w.color_announced = hdr10;
  EXPECT_EQ(mode_of(), "reprodução HDR (scRGB FP16)");
  w.decodes_16bit = false;
  EXPECT_EQ(mode_of(), "reprodução SDR 8 bits");
}

}  // namespace

#include "app/ui/panel_table.hpp"
#include "app/ui/room/room_panels.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

TEST(FeedSummary, PanelTableEntryReadsTheAppsPreset) {
  tavimo::test::TestApp t;
  tavimo::app::PanelTable table;
  tavimo::ui::room::fill_room_panels(table);
  ASSERT_TRUE(table.build_feed_summary);
  FeedFixture fx;
  fx.transmit();
  // Set on the App's settings only. fx.ctx still points at a preset with H.264 and is not passed,
  // so AV1 in the result shows that the table entry reads the App.
  t->user_settings.preset.codec = settings::VideoCodec::Av1;
  EXPECT_EQ(table.build_feed_summary(t.app(), fx.status), "Minha transmissão (Você) · AV1 • 5.5 Mb/s");
  // A status with no feed gives an empty text, not a title with a dash.
  EXPECT_EQ(table.build_feed_summary(t.app(), session::SessionStatus{}), "");
}

}  // namespace

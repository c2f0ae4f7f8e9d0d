/*
 * Checks the statistics sheet as plain data, with no frames drawn. The tests build feed summaries
 * and a session status, pass them to the functions for the sections, the chooser and the whole
 * sheet, and compare texts, colour codes and enabled flags. The summary gives the headline
 * figures, while the latency rows come from the matching stream or transmission in the status. The
 * last tests cover the end of a handle drag and the background export, which is polled for its
 * result.
 */
#include "app/ui/room/stats_sheet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/session/session_status.hpp"

namespace {

using namespace tavimo;
using namespace std::chrono_literals;
using ui::room::FeedKey;
using ui::room::FeedSummary;
using ui::room::StatsRow;

// 6 points a byte: widths follow the text's length.
float sheet_test_measure(std::string_view text, float, bool) { return 6.0f * static_cast<float>(text.size()); }

// Makes a live feed of good quality by default. The subtitle is built from f.title because the
// parameter has been moved from by then.
FeedSummary sheet_feed(FeedKey key, std::string title, bool live = true, std::uint8_t quality = 1) {
  FeedSummary f;
  f.key = key;
  f.title = std::move(title);
  f.subtitle = "sub " + f.title;
  f.live = live;
  f.quality = quality;
  f.drops_text = "7";
  return f;
}

// The pointer refers into the given rows, so they must outlive it. Null means that no row has this
// label.
const StatsRow* row_of(const std::vector<StatsRow>& rows, std::string_view label) {
  for (const auto& r : rows)
    if (r.label == label) return &r;
  return nullptr;
}

// Used to compare both the set of rows and their order in one check.
std::vector<std::string> labels_of(const std::vector<StatsRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.label);
  return out;
}

struct StatsSections : ::testing::Test {
  session::SessionStatus status;
  // The clock is a fixed instant well past zero, so a test can place a sample a second earlier and
  // the results do not depend on the real time.
  core::Instant now = core::Instant{} + 100s;
  // Returns the entry inside the vector so a test can fill it in. Adding another stream may move
  // the entries and leave the reference dangling.
  session::WatchedStream& watch(std::uint64_t id) {
    session::WatchedStream w;
    w.stream = id;
    status.watching.push_back(w);
    return status.watching.back();
  }
};

TEST_F(StatsSections, StatsSectionsMessagesWithoutALiveFeed) {
  auto none = ui::room::stats_sections(nullptr, status, now);
  EXPECT_EQ(none.message, "Nenhuma transmissão ativa.");
  EXPECT_TRUE(none.latency_rows.empty());
  // The feed is not live but has the worst quality, 4. The message wins: there are no tiles, and
  // no warnings despite the grade.
  const auto idle = sheet_feed(FeedKey::own(), "Você", false, 4);
  auto s = ui::room::stats_sections(&idle, status, now);
  EXPECT_EQ(s.message,
            "Sem amostras de mídia. O diagnóstico continua disponível. Selecionar um feed não inicia uma recepção.");
  EXPECT_TRUE(s.tiles.empty());
  EXPECT_FALSE(s.warnings);
}

TEST_F(StatsSections, StatsSectionsWarningsOnlyAtThreeAndFour) {
  for (std::uint8_t q = 0; q <= 4; ++q) {
    const auto f = sheet_feed(FeedKey::own(), "Você", true, q);
    const auto s = ui::room::stats_sections(&f, status, now);
    // Grades 0 to 2 are quiet, 3 and 4 warn. The cast makes the failure message print a number,
    // since a uint8_t would be streamed as a character.
    EXPECT_EQ(s.warnings, q >= 3) << int(q);
  }
  const auto f = sheet_feed(FeedKey::own(), "Você", true, 3);
  EXPECT_EQ(ui::room::stats_sections(&f, status, now).quality_name, "Atenção");
  EXPECT_EQ(ui::room::stats_sections(&f, status, now).quality_code, 0xFBBF24u);
}

TEST_F(StatsSections, StatsSectionsTargetBarAndSideText) {
  struct Case {
    std::optional<std::uint64_t> bps;
    std::optional<float> target;
    std::optional<float> fill;
    std::string side;
    std::string value;
  };
  // The bar is the bitrate over the target: 3.2 of 6 fills 0.533, and 9 of 6 is capped at 1. It is
  // missing when either figure is missing and when the target is 0, which cannot be divided by,
  // though the text still says "0M".
  const Case cases[] = {
      {3'200'000, 6.0f, 3.2f / 6.0f, "Alvo: 6M   7 pacotes descartados no envio", "3.2"},
      {9'000'000, 6.0f, 1.0f, "Alvo: 6M   7 pacotes descartados no envio", "9.0"},
      {3'200'000, std::nullopt, std::nullopt, "Alvo: —   7 pacotes descartados no envio", "3.2"},
      {std::nullopt, 6.0f, std::nullopt, "Alvo: 6M   7 pacotes descartados no envio", "—"},
      {3'200'000, 0.0f, std::nullopt, "Alvo: 0M   7 pacotes descartados no envio", "3.2"},
  };
  for (const auto& c : cases) {
    auto f = sheet_feed(FeedKey::own(), "Você");
    f.bitrate_bps = c.bps;
    f.target_mbps = c.target;
    const auto s = ui::room::stats_sections(&f, status, now);
    // Whether there is a bar is asserted first, because the next step dereferences it.
    ASSERT_EQ(s.target_fill.has_value(), c.fill.has_value()) << c.side;
    if (c.fill) {
      EXPECT_NEAR(*s.target_fill, *c.fill, 1e-5);
    }
    EXPECT_EQ(s.side_text, c.side);
    EXPECT_EQ(s.bitrate_text, c.value);
  }
  auto f = sheet_feed(FeedKey::own(), "Você");
  f.bitrate_bps = 3'200'000;
  f.target_mbps = 6;
  // The default of 3.2 against 6 comes to 53 when rounded to a whole percentage.
  EXPECT_EQ(static_cast<int>(*ui::room::stats_sections(&f, status, now).target_fill * 100 + 0.5f), 53);
  const auto stream = sheet_feed(FeedKey::of_stream(4), "Ana");
  // A received stream has no sending target, so the same drops figure is worded as drops per
  // second on this side.
  EXPECT_EQ(ui::room::stats_sections(&stream, status, now).side_text, "Descartes aqui: 7/s");
}

TEST_F(StatsSections, StatsSectionsOwnAndStreamRows) {
  const auto own = sheet_feed(FeedKey::own(), "Você");
  const auto s = ui::room::stats_sections(&own, status, now);
  // An own feed lists packets sent and its jitter buffer delay. A stream lists packets received
  // and has rows for video buffer, A/V sync and audio instead.
  EXPECT_EQ(labels_of(s.packet_rows), (std::vector<std::string>{"Pacotes enviados:", "Perda de pacotes:", "NACKs / PLIs:",
                                                                 "Buffer Jitter Delay:"}));
  EXPECT_EQ(s.tiles[0].label, "FPS enviado / alvo");
  EXPECT_EQ(s.tiles[1].label, "Resolução enviada");
  // The stream is added to the status under the same id as the feed below, so the sections can
  // find its details.
  watch(4);
  auto stream = sheet_feed(FeedKey::of_stream(4), "Ana", true, 4);
  stream.av_sync_color = 0xFFB3AD;
  const auto t = ui::room::stats_sections(&stream, status, now);
  EXPECT_EQ(labels_of(t.packet_rows),
            (std::vector<std::string>{"Pacotes recebidos:", "Perda de pacotes:", "NACKs / PLIs:", "Vídeo (buffer):",
                                      "Sincronia A/V:", "Áudio:"}));
  EXPECT_EQ(row_of(t.packet_rows, "Perda de pacotes:")->code, 0xFFB3ADu);
  EXPECT_EQ(row_of(t.packet_rows, "Sincronia A/V:")->code, 0xFFB3ADu);
  EXPECT_FALSE(row_of(t.packet_rows, "Áudio:")->tooltip.empty());
  EXPECT_EQ(t.tiles[0].label, "FPS Real");
  EXPECT_TRUE(t.tiles[3].bold);
  EXPECT_EQ(t.info_rows[0].code, 0xADC6FFu);
}

TEST_F(StatsSections, StatsSectionsLatencyOfAnUncontrolledStream) {
  auto& w = watch(4);
  w.low_latency = true;
  // Each stage holds two figures and a sample count, printed as "12.2 / 30.0  (58)". The exact
  // half 12.25 goes to the even digit, 12.2.
  w.latency = decode::LatencySummary{{{"rede", {12.25f, 30.0f, 58}}, {"decodificação", {3.0f, 4.5f, 60}}}, 60};
  const auto f = sheet_feed(FeedKey::of_stream(4), "Ana");
  const auto s = ui::room::stats_sections(&f, status, now);
  EXPECT_EQ(s.latency_rows, (std::vector<StatsRow>{{"Recepção:", "controle remoto (sem jitter buffer)"},
                                                    {"rede:", "12.2 / 30.0  (58)"},
                                                    {"decodificação:", "3.0 / 4.5  (60)"}}));
  // This is the same entry that w refers to, now without measurements. The stage rows give way to
  // a single row saying that frames are awaited.
  status.watching[0].low_latency = false;
  status.watching[0].latency.reset();
  const auto t = ui::room::stats_sections(&f, status, now);
  EXPECT_EQ(t.latency_rows, (std::vector<StatsRow>{{"Recepção:", "com jitter buffer"},
                                                    {"Medição:", "aguardando quadros", 0x8C909F}}));
}

TEST_F(StatsSections, StatsSectionsLatencyOfAControlledStream) {
  auto& w = watch(4);
  // Control is what brings in the rows about the host; the uncontrolled stream above has none of
  // them.
  w.control = session::ControlMode::Control;
  w.control_status.ping_rtt_ms = 18.0f;
  protocol::HostStatsWindow host{};
  host.host_p50 = 65;  // tenths of a millisecond
  w.control_status.host_stats = host;
  // The host's figures carry the time they arrived, here one second before the test's clock.
  w.control_status.host_stats_at = now - 1s;
  const auto f = sheet_feed(FeedKey::of_stream(4), "Ana");
  const auto s = ui::room::stats_sections(&f, status, now);
  // The whole order is fixed here. The measuring row comes last, since this stream has no latency
  // summary.
  EXPECT_EQ(labels_of(s.latency_rows),
            (std::vector<std::string>{"Recepção:", "Ida e volta até o host:", "Vídeo (captura no host → sua tela):",
                                      "Entrada (seu comando → host):", "Host (captura → envio):", "Descartes no host:",
                                      "Perda no envio do host:", "Gargalo provável:", "Medição:"}));
  EXPECT_EQ(row_of(s.latency_rows, "Ida e volta até o host:")->value, "18.0 ms");
  // The 65 is shown as 6.5 ms, and the second figure, which was not set, becomes a dash.
  EXPECT_EQ(row_of(s.latency_rows, "Host (captura → envio):")->value, "6.5 / —");
  EXPECT_FALSE(row_of(s.latency_rows, "Vídeo (captura no host → sua tela):")->tooltip.empty());
}

TEST_F(StatsSections, StatsSectionsOwnStagesFromTheTransmission) {
  const auto f = sheet_feed(FeedKey::own(), "Você");
  // With no transmission in the status, an own feed shows just the waiting row. There is no
  // reception row, because nothing is being received.
  EXPECT_EQ(ui::room::stats_sections(&f, status, now).latency_rows,
            (std::vector<StatsRow>{{"Medição:", "aguardando quadros", 0x8C909F}}));
  session::TransmissionStatus tx;
  tx.latency = decode::LatencySummary{{{"captura", {1.0f, 2.0f, 30}}}, 30};
  status.transmission = tx;
  EXPECT_EQ(ui::room::stats_sections(&f, status, now).latency_rows,
            (std::vector<StatsRow>{{"captura:", "1.0 / 2.0  (30)"}}));
}

TEST(FeedChooser, RowsKeysAndTexts) {
  // Two feeds share the title "Ana" on purpose: the key is what tells them apart and decides which
  // row is the current one.
  std::vector<FeedSummary> feeds{sheet_feed(FeedKey::own(), "Você"), sheet_feed(FeedKey::of_stream(3), "Ana"),
                                 sheet_feed(FeedKey::of_stream(9), "Ana")};
  feeds[1].bitrate_bps = 2'500'000;
  feeds[2].quality = 4;
  const auto c = ui::room::feed_chooser(sheet_test_measure, feeds, FeedKey::of_stream(9), 300);
  ASSERT_TRUE(c.enabled);
  ASSERT_EQ(c.rows.size(), 3u);
  // This feed was given no bitrate, so the row says so in words instead of showing a zero.
  EXPECT_EQ(c.rows[0].bitrate_text, "Sem dados");
  EXPECT_EQ(c.rows[1].bitrate_text, "2.5 Mb/s");
  EXPECT_EQ(c.rows[1].title, c.rows[2].title);
  EXPECT_NE(c.rows[1].key, c.rows[2].key);
  EXPECT_FALSE(c.rows[1].current);
  EXPECT_TRUE(c.rows[2].current);
  // The dot's colour follows the feed's quality, set to 4 above.
  EXPECT_EQ(c.rows[2].dot_code, 0xFFB3ADu);
  EXPECT_EQ(c.rows[0].subtitle, "sub Você");
}

TEST(FeedChooser, EmptyListIsDisabledAndLongTitlesElide) {
  // With no feeds the chooser is disabled as well as empty, so there is no empty menu to open.
  const auto empty = ui::room::feed_chooser(sheet_test_measure, {}, std::nullopt, 300);
  EXPECT_FALSE(empty.enabled);
  EXPECT_TRUE(empty.rows.empty());
  const std::string long_title(60, 'x');
  std::vector<FeedSummary> feeds{sheet_feed(FeedKey::of_stream(1), long_title)};
  const auto c = ui::room::feed_chooser(sheet_test_measure, feeds, std::nullopt, 300);
  // 168 points of room: 25 bytes of "x" and the 3-byte ellipsis.
  EXPECT_EQ(c.rows[0].title, std::string(25, 'x') + "…");
  // The full title is kept beside the shortened one, so the cut loses nothing.
  EXPECT_EQ(c.rows[0].full_title, long_title);
}

struct StatsSheetFixture : ::testing::Test {
  session::SessionStatus status;
  std::vector<FeedSummary> feeds;
  ui::room::StatsSheetInputs in;
  // The feeds and status are put into the inputs on each call, so a test can change them and call
  // again. Models taken earlier keep their old values.
  ui::room::StatsSheetModel model() {
    in.feeds = feeds;
    in.status = &status;
    return ui::room::stats_sheet_model(sheet_test_measure, in);
  }
};

// Nothing is selected here, yet every text has a fallback. Even the avatar follows the fallback
// title and takes its first letter.
TEST_F(StatsSheetFixture, StatsSheetWithoutAFeed) {
  const auto m = model();
  EXPECT_EQ(m.title, "Nenhuma transmissão");
  EXPECT_EQ(m.avatar, "N");
  EXPECT_EQ(m.subtitle, "—");
  EXPECT_EQ(m.live_text, "Sem medição");
  EXPECT_FALSE(m.copy_enabled);
  ASSERT_EQ(m.footer.size(), 3u);
  EXPECT_FALSE(m.footer[0].enabled);
  EXPECT_TRUE(m.footer[0].primary);
  // The second footer button works without a feed, unlike the first and third.
  EXPECT_TRUE(m.footer[1].enabled);
  EXPECT_FALSE(m.footer[2].enabled);
  EXPECT_FALSE(m.chooser.enabled);
  EXPECT_EQ(m.sections.message, "Nenhuma transmissão ativa.");
}

TEST_F(StatsSheetFixture, StatsSheetRestartOnlyWhileTransmitting) {
  feeds = {sheet_feed(FeedKey::own(), "Érica"), sheet_feed(FeedKey::of_stream(5), "Ana")};
  in.target = FeedKey::own();
  // Reconnecting is not enough for a restart, even with the own feed selected. The tooltip
  // explains why the button is disabled.
  status.phase = session::SessionPhase::Reconnecting;
  auto m = model();
  // The avatar takes the first character, not the first byte: "É" is two bytes long and must not
  // be split.
  EXPECT_EQ(m.avatar, "É");
  EXPECT_EQ(m.live_text, "● Tempo Real");
  EXPECT_TRUE(m.copy_enabled);
  EXPECT_FALSE(m.footer[2].enabled);
  EXPECT_EQ(m.footer[2].disabled_tooltip, "Disponível para reiniciar sua própria captura durante a transmissão");
  status.phase = session::SessionPhase::Transmitting;
  EXPECT_TRUE(model().footer[2].enabled);
  // The phase is still Transmitting, so it is the choice of another member's stream that disables
  // the restart.
  in.target = FeedKey::of_stream(5);
  m = model();
  EXPECT_EQ(m.title, "Ana");
  EXPECT_FALSE(m.footer[2].enabled);
  // A running export disables the second button, which keeps a second one from being asked for.
  in.exporting = true;
  EXPECT_FALSE(model().footer[1].enabled);
  // A target that matches no feed leaves the selection empty rather than falling back to another
  // feed.
  in.target = FeedKey::of_stream(6);  // gone: nothing selected
  EXPECT_FALSE(model().selected.has_value());
}

TEST_F(StatsSheetFixture, StatsSheetCardTitleElidesWholeCharacters) {
  feeds = {sheet_feed(FeedKey::of_stream(5), "ãããããããããããããããããããããããããããããããããããããããããããããããã")};
  in.target = FeedKey::of_stream(5);
  // Four characters and the ellipsis are 11 bytes, or 66 points. A fifth would bring that to 78,
  // over the 74 there are.
  in.card_width = 200;  // 74 points: four two-byte characters and the ellipsis
  const auto m = model();
  EXPECT_EQ(m.title, "ãããã…");
}

TEST_F(StatsSheetFixture, StatsSheetHandleFollowsTheWindowsForm) {
  // The handle is there in the narrow form alone, and its label names what using it will do, so it
  // changes with the expanded state.
  in.narrow = false;
  EXPECT_FALSE(model().handle);
  in.narrow = true;
  auto m = model();
  EXPECT_TRUE(m.handle);
  EXPECT_EQ(m.handle_label, "Expandir painel de estatísticas");
  in.expanded = true;
  EXPECT_EQ(model().handle_label, "Recolher painel de estatísticas");
}

TEST(StatsSheet, HandleDragEnds) {
  struct Case {
    bool expanded;
    float dy;
    bool after;
  };
  // A drag must go past 24 points to count: at exactly 24 the state is kept. Upward, a negative
  // distance, expands and downward collapses, and a drag towards the state the sheet is already in
  // changes nothing.
  const Case cases[] = {{false, -24, false}, {true, 24, true}, {false, -25, true},
                        {true, 25, false},   {true, -25, true}, {false, 25, false}};
  for (const auto& c : cases) EXPECT_EQ(ui::room::handle_drag_end(c.expanded, c.dy), c.after) << c.dy;
}

TEST(StatsSheet, ExportToastsAndOneAtATime) {
  ui::room::StatsExport exporter;
  std::atomic<bool> release{false};
  // The job waits for the flag, so the export is certain to be running during the checks that
  // follow, however the threads are scheduled.
  ASSERT_TRUE(exporter.start([&]() -> std::expected<std::filesystem::path, std::string> {
    while (!release) std::this_thread::yield();
    return std::filesystem::path("/tmp/d/tavimo-diagnostico-1.jsonl");
  }));
  EXPECT_TRUE(exporter.running());
  int second_runs = 0;
  // A start during a running job is refused, and the counter shows later that the refused job was
  // not run or queued.
  EXPECT_FALSE(exporter.start([&]() -> std::expected<std::filesystem::path, std::string> {
    ++second_runs;
    return std::filesystem::path("x");
  }));
  // Lets the first job finish. Without this the loop below would never end.
  release = true;
  std::optional<ui::room::StatsExport::Toast> toast;
  while (!(toast = exporter.take())) std::this_thread::yield();
  EXPECT_EQ(toast->text, "Diagnóstico salvo em /tmp/d/tavimo-diagnostico-1.jsonl");
  EXPECT_EQ(toast->kind, 1);
  // Taking the toast ends the run, which is what lets the next start succeed.
  EXPECT_FALSE(exporter.running());
  EXPECT_EQ(second_runs, 0);
  // The failure path: the job's error text is appended to the message, and the kind is 3 where a
  // success has 1.
  ASSERT_TRUE(exporter.start([]() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("disco cheio"));
  }));
  while (!(toast = exporter.take())) std::this_thread::yield();
  EXPECT_EQ(toast->text, "Não foi possível salvar o diagnóstico: disco cheio");
  EXPECT_EQ(toast->kind, 3);
}

}  // namespace

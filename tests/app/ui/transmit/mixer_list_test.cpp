/*
 * Checks the mixer window's models without drawing anything: which rows are listed, what each row
 * says and enables, and how clearing the list works. The fixture holds the configuration, window
 * state, discovery result and session status; tests change these and build the models afresh. A
 * row combines its saved settings with the live application of the same key, if there is one.
 * Hiding a key affects the listing and leaves its settings alone.
 */
#include <gtest/gtest.h>

#include "app/ui/transmit/mixer_window.hpp"
#include "tests/app/ui/transmit/mixer_fixture.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui::transmit;
using settings::MixerMode;

// Starts in application mode because source mode lists no rows. The helpers rebuild their model on
// each call, so a change to the fixture shows in the next one.
struct MixerListTest : ::testing::Test {
  test::MixerFixture f;
  void SetUp() override { f.config.mode = MixerMode::Applications; }
  MixerListModel model() {
    // The state refers to the fixture's own fields instead of copying them, so edits made through
    // it land in the fixture.
    auto s = f.state();
    return mixer_list_model(f.config, s, f.discovery, f.unavailable, f.status);
  }
  // The key must have been added to the configuration, since at() throws otherwise. The default
  // width of 800 gives the low row layout.
  MixerRowModel row(const std::string& key, float w = 800) {
    auto s = f.state();
    return mixer_row_model(key, f.config.applications.at(key), mixer_live_app(f.discovery, key), f.status,
                           f.config.muted, s, w);
  }
  // The pointer leads into the given row. With a temporary row it is valid only until the end of
  // the same expression.
  static const ui::transmit::MixerWidget* widget(const MixerRowModel& r, std::string_view name) {
    for (const auto& w : r.widgets)
      if (w.name == name) return &w;
    // Null means the row has no such widget, which the width checks on the meter rely on.
    return nullptr;
  }
};

// Covers both ways to match. Process ids count only for applications that are playing, so a silent
// one can be found by name alone.
TEST_F(MixerListTest, FilterIsTrimmedLowerCasedAndMatchesNamesOrLivePids) {
  f.add("/usr/bin/firefox", "Firefox", true, {4120, 77});
  f.add("/usr/bin/spotify", "Spotify", false);             // silent: matches by name only
  f.add("/usr/bin/app12", "Música 12", false);
  f.add("/usr/bin/quiet", "Quiet", false, {999});
  struct Case {
    const char* filter;
    std::vector<std::string> rows;
  };
  // "12" finds Firefox through process 4120 and "Música 12" through its name. Blanks trim to an
  // empty filter, which keeps every row, and "MÚSICA" needs lower-casing beyond ASCII. The rows
  // keep the listed order.
  for (const Case& c : {Case{"   ", {"/usr/bin/firefox", "/usr/bin/spotify", "/usr/bin/app12", "/usr/bin/quiet"}},
                        Case{"  FIRE ", {"/usr/bin/firefox"}}, Case{"12", {"/usr/bin/firefox", "/usr/bin/app12"}},
                        Case{"MÚSICA", {"/usr/bin/app12"}}, Case{"77", {"/usr/bin/firefox"}},
                        Case{"%s%n", {}}}) {
    f.filter = c.filter;
    EXPECT_EQ(model().rows, c.rows) << c.filter;
  }
  f.filter = "xyz";
  EXPECT_EQ(model().empty_text, "Nenhum aplicativo corresponde ao filtro.");
}

// A listed key without settings is skipped, not treated as an error. Which empty text appears
// depends on whether any keys are hidden.
TEST_F(MixerListTest, ListedKeysMissingFromTheConfigurationGetNoRowAndEmptyTexts) {
  f.listed = {"/gone"};
  EXPECT_TRUE(model().rows.empty());
  EXPECT_EQ(model().empty_text, "Os aplicativos aparecem quando criam uma sessão de áudio.");
  EXPECT_TRUE(model().none_selected);
  f.hidden = {"/other"};
  EXPECT_EQ(model().empty_text, "Os aplicativos reaparecem quando voltam a produzir áudio.");
  EXPECT_EQ(model().hidden_count, 1u);
  f.config.mode = MixerMode::Source;
  EXPECT_TRUE(model().source_mode);
  EXPECT_TRUE(model().rows.empty());
}

// The unavailable text comes first. A discovery error then takes the place of the mixer's error,
// so "mixer falhou" is gone from the second list.
TEST_F(MixerListTest, ErrorsComeFirstDiscoveryBeforeMixer) {
  f.unavailable = "sem PulseAudio";
  f.status.mixer_status.error = "mixer falhou";
  EXPECT_EQ(model().errors, (std::vector<std::string>{"sem PulseAudio", "mixer falhou"}));
  f.discovery.error = "descoberta falhou";
  EXPECT_EQ(model().errors, (std::vector<std::string>{"sem PulseAudio", "descoberta falhou"}));
}

// Several conditions can hold for one row, and the badge shows the strongest. "/broken" is
// selected and playing like "/live", yet its input failure wins.
TEST_F(MixerListTest, BadgeFollowsItsTable) {
  f.add("/live", "Live", true, {12});
  f.add("/waiting", "Waiting", true);
  f.add("/out", "Out", false, {13});
  f.add("/broken", "Broken", true, {14});
  f.status.mixer_status.input_failures["/broken"] = "falha no elemento";
  EXPECT_EQ(row("/live").badge, "Selecionado");
  EXPECT_EQ(row("/waiting").badge, "Aguardando");
  EXPECT_EQ(row("/out").badge, "Fora do Stream");
  const MixerRowModel broken = row("/broken");
  EXPECT_EQ(broken.badge, "Erro");
  EXPECT_FALSE(broken.active);
  EXPECT_EQ(widget(broken, "row-detail")->text, "falha no elemento");
  EXPECT_EQ(widget(broken, "row-detail")->foreground, 0xFFB3ADu);
  EXPECT_EQ(widget(broken, "row-badge")->background, 0x31353Du);
  EXPECT_EQ(widget(broken, "row-badge-text")->foreground, 0x8C909Fu);
  // The same playing row moves from "Selecionado" to "Transmitindo" by the session phase alone.
  f.status.phase = session::SessionPhase::Transmitting;
  EXPECT_EQ(row("/live").badge, "Transmitindo");
  EXPECT_EQ(widget(row("/live"), "row-badge")->background, 0x203C35u);
  f.config.applications["/live"].muted = true;
  EXPECT_EQ(row("/live").badge, "Silenciado");
  f.config.applications["/live"].muted = false;
  // "/waiting" changes too although nothing plays, so mute outranks waiting. "/out" stays as it
  // was, because being unselected outranks mute.
  f.config.muted = true;  // the master mute silences every selected row
  EXPECT_EQ(row("/live").badge, "Silenciado");
  EXPECT_EQ(row("/waiting").badge, "Silenciado");
  EXPECT_EQ(row("/out").badge, "Fora do Stream");
}

// Uses one row that plays but is unselected and one that is selected but silent, to separate what
// depends on playing from what depends on selection.
TEST_F(MixerListTest, RowTextsLevelsAndControls) {
  f.add("/live", "%s%n {}", false, {12, 3400}, -20.0f);
  f.add("/quiet", "Quiet", true);
  // The two levels differ so that the check below can tell which one is used: -33, the second.
  f.status.mixer_status.inputs.push_back({"/quiet", session::AudioLevel{-40, -33}});
  const MixerRowModel live = row("/live");
  EXPECT_EQ(widget(live, "row-name")->text, "%s%n {}");  // a name is text, never a format
  EXPECT_EQ(live.access_label, "Enviar %s%n {}");
  EXPECT_EQ(widget(live, "row-detail")->text, "PID: 12, 3400");
  EXPECT_EQ(live.level, -20.0f);
  // The application is playing, but its controls stay disabled until it is selected.
  EXPECT_FALSE(widget(live, "row-mute")->enabled);
  EXPECT_FALSE(widget(live, "row-volume")->enabled);
  const MixerRowModel quiet = row("/quiet");
  EXPECT_EQ(widget(quiet, "row-detail")->text, "Sem áudio agora — dê play no aplicativo");
  EXPECT_EQ(quiet.level, -33.0f);  // the session's per-application peak
  EXPECT_TRUE(widget(quiet, "row-mute")->enabled);
  EXPECT_EQ(widget(quiet, "row-mute")->text, "Silenciar aplicativo");
  EXPECT_EQ(row("/quiet", 800).height, 48);
  // The narrower row is taller, 84 instead of 48.
  EXPECT_EQ(row("/quiet", 699).height, 84);
  // The meter is dropped below a width of 430; 429 and 430 test both sides of that limit.
  EXPECT_EQ(widget(row("/quiet", 429), "row-meter"), nullptr);
  EXPECT_NE(widget(row("/quiet", 430), "row-meter"), nullptr);
}

// Clearing moves keys without a last-heard entry from the listed to the hidden set. It is enabled
// only while there is such a key to move.
TEST_F(MixerListTest, ClearListHidesUnheardKeysAndShowAllBringsThemBack) {
  f.add("/a", "A", true);
  f.add("/b", "B", true);
  f.add("/c", "C", false);
  const core::Instant now{};
  f.last_heard = {{"/a", now}, {"/b", now}, {"/c", now}};
  // One state serves the whole test: it refers to the fixture's fields, so the erasures below are
  // seen through it.
  auto s = f.state();
  EXPECT_FALSE(mixer_clear_enabled(f.config, s));  // every key heard lately
  f.last_heard.erase("/b");
  f.last_heard.erase("/c");
  EXPECT_TRUE(mixer_clear_enabled(f.config, s));
  EXPECT_FALSE(apply_mixer_intent(f.config, s, mixer_intent::ClearList{}, false));
  EXPECT_EQ(f.listed, std::vector<std::string>{"/a"});
  EXPECT_EQ(f.hidden, (std::set<std::string>{"/b", "/c"}));
  EXPECT_EQ(f.config.applications.size(), 3u);  // settings preserved
  EXPECT_EQ(model().hidden_count, 2u);
  // Just "/a" is still listed and it has been heard, so there is nothing left to clear.
  EXPECT_FALSE(mixer_clear_enabled(f.config, s));
  apply_mixer_intent(f.config, s, mixer_intent::ShowAll{}, false);
  EXPECT_TRUE(f.hidden.empty());
  // An empty map counts as nothing heard.
  f.last_heard.clear();
  EXPECT_TRUE(mixer_clear_enabled(f.config, s));
  // Source mode disables clearing even though the line above had it enabled.
  f.config.mode = MixerMode::Source;
  EXPECT_FALSE(mixer_clear_enabled(f.config, s));
}

// The hidden key "x" is not in the list and is ignored; the keys that remain are not sorted.
TEST_F(MixerListTest, DropHiddenKeysKeepsTheOrder) {
  std::vector<std::string> listed{"d", "a", "c", "b"};
  drop_hidden_keys(listed, {"a", "b", "x"});
  EXPECT_EQ(listed, (std::vector<std::string>{"d", "c"}));
}

}  // namespace

// The preferences window through the modal layer, on headless frames of the App.
#include <gtest/gtest.h>

#include "app/ui/panel_table.hpp"
#include "app/ui/transmit/pref_table.hpp"
#include "app/ui/transmit/transmit_panels.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;

test::TestAppOptions prefs_frame_options() {
  test::TestAppOptions o;
  o.panels = [](app::PanelTable& t) { ui::transmit::fill_transmit_panels(t); };
  return o;
}

void prefs_frames(test::TestApp& t, int n = 3) {
  for (int i = 0; i < n; ++i) t.frame();
}

TEST(PreferencesWindowFrames, SectionClickEndsTheSearchAndClosingEmptiesIt) {
  test::TestApp t(prefs_frame_options());
  t->prefs_open = true;
  t->prefs_search = "recepção";
  prefs_frames(t);
  EXPECT_NE(t.runner().last().record.find("Resultados para “recepção”"), nullptr);
  ASSERT_TRUE(t.runner().click("Aparência", ui::AccessRole::Tab));
  prefs_frames(t);
  EXPECT_TRUE(t->prefs_search.empty());
  EXPECT_EQ(t->prefs_section, 1);
  EXPECT_NE(t.runner().last().record.find(ui::transmit::kPrefSections[1].description), nullptr);
  t->prefs_search = "tema";
  prefs_frames(t);
  ASSERT_TRUE(t.runner().click("Fechar", ui::AccessRole::Button));
  prefs_frames(t);
  EXPECT_FALSE(t->prefs_open);
  EXPECT_TRUE(t->prefs_search.empty());
  EXPECT_EQ(t->hotkey_edit_slot, 255);
  t->prefs_open = true;
  prefs_frames(t);
  EXPECT_NE(t.runner().last().record.find("Aparência", ui::AccessRole::Tab), nullptr);
  EXPECT_EQ(t.runner().last().record.find("Resultados para “tema”"), nullptr);  // no search after reopening
}

TEST(PreferencesWindowFrames, OneSwitchEditsItsSetting) {
  test::TestApp t(prefs_frame_options());
  t->prefs_open = true;
  t->prefs_section = 6;  // Avançado: the latency trace switch
  const bool before = t->user_settings.trace_latency;
  prefs_frames(t);
  const ui::AccessNode* sw = nullptr;
  for (const auto& n : t.runner().last().record.nodes)
    if (n.role == ui::AccessRole::CheckBox && n.label.empty()) sw = &n;  // the switch carries no label
  ASSERT_NE(sw, nullptr);
  t.runner().click_at(sw->rect.center());
  prefs_frames(t);
  EXPECT_NE(t->user_settings.trace_latency, before);
}

}  // namespace

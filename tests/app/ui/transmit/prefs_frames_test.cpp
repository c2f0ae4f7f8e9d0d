// The preferences window through the modal layer, on headless frames of the App.
#include <gtest/gtest.h>

#include "app/ui/panel_table.hpp"
#include "app/ui/transmit/pref_table.hpp"
#include "app/ui/transmit/transmit_panels.hpp"
#include "tests/app/ui/support/test_app.hpp"
#include "tests/app/ui/transmit/transmit_app.hpp"

namespace {

using namespace tavimo;

TEST(PreferencesWindowFrames, SectionClickEndsTheSearchAndClosingEmptiesIt) {
  test::TestApp t(test::transmit_app_options());
  t->prefs_open = true;
  // The search is written into the state rather than typed, so the test depends on the window
  // reading it at each frame.
  t->prefs_search = "recepção";
  test::frames(t);
  EXPECT_NE(t.runner().last().record.find("Resultados para “recepção”"), nullptr);
  // A section click during a search does two things at once: it empties the query and shows the
  // clicked section.
  ASSERT_TRUE(t.runner().click("Aparência", ui::AccessRole::Tab));
  test::frames(t);
  EXPECT_TRUE(t->prefs_search.empty());
  EXPECT_EQ(t->prefs_section, 1);
  EXPECT_NE(t.runner().last().record.find(ui::transmit::kPrefSections[1].description), nullptr);
  t->prefs_search = "tema";
  test::frames(t);
  ASSERT_TRUE(t.runner().click("Fechar", ui::AccessRole::Button));
  test::frames(t);
  EXPECT_FALSE(t->prefs_open);
  EXPECT_TRUE(t->prefs_search.empty());
  // After closing, the edit slot holds 255, which matches none of the three hotkey slots 0 to 2.
  EXPECT_EQ(t->hotkey_edit_slot, 255);
  EXPECT_EQ(t->prefs_section, 1);
  t->prefs_open = true;
  test::frames(t);
  // Reopening keeps the section but not the search, so "tema" must not return with its results
  // title.
  const ui::AccessNode* entry = t.runner().last().record.find("Aparência", ui::AccessRole::Tab);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->selected, true) << "the section stays across closing";
  EXPECT_EQ(t.runner().last().record.find("Resultados para “tema”"), nullptr);  // no search after reopening
}

// The y of the list's title line: it moves up as the list scrolls down.
float prefs_title_y(test::TestApp& t, std::string_view title) {
  // A missing title gives -1, which is outside the window, so the check for a positive start value
  // also catches a title that was never drawn.
  const ui::AccessNode* n = t.runner().last().record.find(title, ui::AccessRole::Label);
  return n ? n->rect.min.y : -1;
}

// The title's height stands in for the scroll offset: equal heights mean the list did not move.
TEST(PreferencesWindowFrames, ListScrollsToTopOnASectionOrSearchChangeOnly) {
  test::TestApp t(test::transmit_app_options());
  t->prefs_open = true;
  t->prefs_search = "a";
  test::frames(t);
  const float top = prefs_title_y(t, "Resultados para “a”");
  ASSERT_GT(top, 0);
  const ui::AccessNode* list = t.runner().last().record.find(ui::transmit::kPrefItems[0].title, ui::AccessRole::Label);
  ASSERT_NE(list, nullptr);
  // The wheel acts on what lies under the pointer, so the pointer is first placed on a row of the
  // list.
  t.runner().move_pointer(list->rect.center());
  ui::WheelEvent wheel;
  wheel.delta = {0, -3};
  t.runner().push(wheel);
  test::frames(t);
  const float scrolled = prefs_title_y(t, "Resultados para “a”");
  // Had the list not moved, the comparisons below would hold for the wrong reason.
  ASSERT_LT(scrolled, top) << "the wheel scrolls the results";

  t->prefs_search = "at";  // a further letter: the query stays non-empty
  test::frames(t);
  // Going from "a" to "at" changes the results but not the fact that a search is on, so the offset
  // has to stay.
  EXPECT_EQ(prefs_title_y(t, "Resultados para “at”"), scrolled);

  ASSERT_TRUE(t.runner().click("Atalhos", ui::AccessRole::Tab));
  test::frames(t);
  EXPECT_TRUE(t->prefs_search.empty());
  EXPECT_EQ(t->prefs_section, 5);
  EXPECT_EQ(prefs_title_y(t, "Atalhos"), top) << "a section click starts at the top";
}

TEST(PreferencesWindowFrames, NarrowWindowsUseTheStripAndStackedRows) {
  struct Case {
    float screen_width;
    bool strip;
    bool stacked;
  };
  // The three widths cover the three layouts: sections in a column with rows side by side,
  // sections in a strip, and a strip with the switch below its text.
  for (const Case& c : {Case{1280, false, false}, Case{660, true, false}, Case{400, true, true}}) {
    test::TestAppOptions o = test::transmit_app_options();
    o.runner.size = {c.screen_width, 720};
    test::TestApp t(o);
    t->prefs_open = true;
    test::frames(t);
    const auto& record = t.runner().last().record;
    const ui::AccessNode* first = record.find("Geral", ui::AccessRole::Tab);
    const ui::AccessNode* second = record.find("Aparência", ui::AccessRole::Tab);
    // All the pointers of this case come from one record, and no further frame is drawn before the
    // last of them is used.
    ASSERT_TRUE(first && second) << c.screen_width;
    // In the strip the entries share a top edge and follow each other to the right; in the column
    // they share a left edge and follow each other downwards.
    if (c.strip) {
      EXPECT_EQ(first->rect.min.y, second->rect.min.y) << c.screen_width;
      EXPECT_GE(second->rect.min.x, first->rect.max.x) << c.screen_width;
    } else {
      EXPECT_EQ(first->rect.min.x, second->rect.min.x);
      EXPECT_GE(second->rect.min.y, first->rect.max.y);
    }
    // Every entry inside the window, however narrow.
    const ui::AccessNode* window = record.find("Preferências", ui::AccessRole::Window);
    ASSERT_NE(window, nullptr);
    for (const auto& sec : ui::transmit::kPrefSections) {
      const ui::AccessNode* e = record.find(sec.name, ui::AccessRole::Tab);
      ASSERT_NE(e, nullptr) << sec.name;
      EXPECT_LE(e->rect.max.x, window->rect.max.x) << c.screen_width << " " << sec.name;
    }
    // Item 1's hint and its switch: side by side, or the switch under the text.
    const ui::AccessNode* hint = record.find(ui::transmit::kPrefItems[1].hint, ui::AccessRole::Label);
    const ui::AccessNode* sw = nullptr;
    // Keeps the first unlabelled switch, which belongs to the same row as the hint looked up
    // above.
    for (const auto& n : record.nodes)
      if (!sw && n.role == ui::AccessRole::CheckBox && n.label.empty()) sw = &n;
    ASSERT_TRUE(hint && sw) << c.screen_width;
    if (c.stacked) {
      EXPECT_GE(sw->rect.min.y, hint->rect.max.y) << c.screen_width;
    } else {
      // Side by side needs both checks: the switch starts to the right of the hint, and also above
      // the hint's lower edge, so it has not slipped to a later line.
      EXPECT_GT(sw->rect.min.x, hint->rect.max.x) << c.screen_width;
      EXPECT_LT(sw->rect.min.y, hint->rect.max.y) << c.screen_width;
    }
  }
}

TEST(PreferencesWindowFrames, QueryIsShownAsTextAndNothingFoundHasItsCard) {
  test::TestApp t(test::transmit_app_options());
  t->prefs_open = true;
  // The query mixes printf and std::format placeholders, so passing it through either as a format
  // would change the title or fail.
  t->prefs_search = "%s%n{}";
  test::frames(t);
  const auto& record = t.runner().last().record;
  EXPECT_NE(record.find("Resultados para “%s%n{}”", ui::AccessRole::Label), nullptr);
  EXPECT_NE(record.find("0 opções em todas as categorias", ui::AccessRole::Label), nullptr);
  EXPECT_NE(record.find("Nada encontrado. Tente outra palavra.", ui::AccessRole::Label), nullptr);
}

TEST(PreferencesWindowFrames, InfoButtonShowsTheHelpOnHover) {
  test::TestApp t(test::transmit_app_options());
  t->prefs_open = true;
  t->prefs_section = 1;  // "Modo compacto" is the first row with a help text
  test::frames(t);
  const ui::AccessNode* info = t.runner().last().record.find("Mais informações", ui::AccessRole::Button);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->rect.width(), 18);
  // The help must be absent before the pointer arrives, otherwise finding it afterwards would
  // prove nothing about hovering.
  EXPECT_EQ(t.runner().last().record.find(ui::transmit::kPrefItems[11].help), nullptr);
  t.runner().move_pointer(info->rect.center());
  test::frames(t);
  EXPECT_NE(t.runner().last().record.find(ui::transmit::kPrefItems[11].help), nullptr);
}

TEST(PreferencesWindowFrames, OneSwitchEditsItsSetting) {
  test::TestApp t(test::transmit_app_options());
  t->prefs_open = true;
  t->prefs_section = 6;  // Avançado: the latency trace switch
  // Only a change is checked, so the test does not depend on the default of the setting.
  const bool before = t->user_settings.trace_latency;
  test::frames(t);
  const ui::AccessNode* sw = nullptr;
  // Without a guard the loop ends on the last unlabelled switch, so the test relies on the trace
  // switch being the last one in this section.
  for (const auto& n : t.runner().last().record.nodes)
    if (n.role == ui::AccessRole::CheckBox && n.label.empty()) sw = &n;  // the switch carries no label
  ASSERT_NE(sw, nullptr);
  t.runner().click_at(sw->rect.center());
  test::frames(t);
  EXPECT_NE(t->user_settings.trace_latency, before);
}

}  // namespace

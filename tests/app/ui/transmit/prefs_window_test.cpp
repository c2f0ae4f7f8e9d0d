/*
 * Tests the preferences window's logic without drawing: how search text is folded and matched, and
 * how a query and a section become the list model with its title, groups and section entries. A
 * blank query gives the plain section, any other text gives results over all sections with a count
 * for each. Two smaller rules are covered as well, when the list scrolls back to the top and where
 * a hotkey error appears.
 */
#include "app/ui/transmit/prefs_window.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tavimo::ui::transmit;

// Applies the same two conditions as a search, visible and matching, and returns the ids in table
// order so that two queries can be compared directly.
std::vector<std::uint8_t> prefs_found(std::string_view query) {
  std::vector<std::uint8_t> ids;
  for (const PrefItem& item : kPrefItems)
    if (pref_visible(item) && pref_matches(item, query)) ids.push_back(item.id);
  return ids;
}

TEST(PrefSearch, FoldsOnlyTheLettersOfItsTable) {
  EXPECT_EQ(normalize_search_text("CONFIGURAÇÃO"), "configuracao");
  EXPECT_EQ(normalize_search_text("àáâãä ç éê í óôõ úü"), "aaaaa c ee i ooo uu");
  // The accented letters here are left as they are; folding covers only the letters of the line
  // above and their upper-case forms.
  EXPECT_EQ(normalize_search_text("è ë ì î ï ñ ò ö ù û å"), "è ë ì î ï ñ ò ö ù û å");
  EXPECT_EQ(normalize_search_text("ÉÊ"), "ee");  // upper case folds after lowering
}

TEST(PrefSearch, AccentsAndCaseFindTheSameItems) {
  EXPECT_EQ(prefs_found("CONFIGURAÇÃO"), prefs_found("configuracao"));
  EXPECT_EQ(prefs_found("configuração"), prefs_found("configuracao"));
  const auto plain = prefs_found("configuracoes");  // a help text's "configurações do Discord"
  // Two empty results would also be equal, so this check gives the comparisons below their
  // meaning.
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(prefs_found("CONFIGURAÇÕES"), plain);
  EXPECT_EQ(prefs_found("configurações"), plain);
  // Spaces around the query are dropped before matching, along with accents and case.
  EXPECT_EQ(prefs_found("  recepcao "), prefs_found("RECEPÇÃO"));
  // "è" stays itself, so it never meets an "e".
  EXPECT_TRUE(prefs_found("vèlocidade").empty());
  EXPECT_TRUE(prefs_found("%s%n").empty());
  EXPECT_EQ(prefs_found("   ").size(), prefs_found("").size());
}

TEST(PrefSearch, MatchTriesEveryTextAndTheSectionName) {
  // A made-up item with a different word in each text, so every query below can match in one place
  // only.
  PrefItem item{"GRUPO", "Título", "dica", "ajuda longa", 0, 6};
  EXPECT_TRUE(pref_matches(item, "titulo"));
  EXPECT_TRUE(pref_matches(item, "DICA"));
  EXPECT_TRUE(pref_matches(item, "longa"));
  EXPECT_TRUE(pref_matches(item, "grupo"));
  EXPECT_TRUE(pref_matches(item, "avancado"));  // section 6, "Avançado"
  EXPECT_FALSE(pref_matches(item, "geral"));
}

TEST(PreferencesWindow, SectionShowsGroupsInOrderOfTheirFirstItem) {
  const PrefsListModel m = prefs_list_model("   ", 0);  // spaces only: no search
  EXPECT_FALSE(m.searching);
  EXPECT_EQ(m.title, "Geral");
  EXPECT_EQ(m.subtitle, kPrefSections[0].description);
  ASSERT_FALSE(m.groups.empty());
  EXPECT_EQ(m.groups.front().heading, "CONEXÃO");
  std::vector<std::uint8_t> all;
  // Joining the groups must give back the section's visible items in the same order, so grouping
  // neither loses, repeats nor reorders a row.
  for (const PrefGroup& g : m.groups) all.insert(all.end(), g.items.begin(), g.items.end());
  EXPECT_EQ(all, visible_pref_items(0));
  for (const PrefNavEntry& e : m.nav) {
    EXPECT_EQ(e.selected, e.section == 0);
    EXPECT_FALSE(e.count.has_value());
  }
}

TEST(PreferencesWindow, SearchHeadingsCountsAndNothingFound) {
  // The stored section is 0, but during a search no entry is selected, and the title shows the
  // query without its outer spaces.
  const PrefsListModel m = prefs_list_model(" recepção ", 0);
  EXPECT_TRUE(m.searching);
  EXPECT_EQ(m.title, "Resultados para “recepção”");
  ASSERT_FALSE(m.groups.empty());
  EXPECT_EQ(m.groups.front().heading, "ASSISTIR · RECEPÇÃO");
  ASSERT_EQ(m.nav.size(), 7u);
  std::size_t total = 0, with_matches = 0;
  for (const PrefNavEntry& e : m.nav) {
    ASSERT_TRUE(e.count.has_value());
    EXPECT_FALSE(e.selected);
    total += *e.count;
    with_matches += *e.count > 0;
  }
  std::size_t listed = 0;
  for (const PrefGroup& g : m.groups) listed += g.items.size();
  // The per-section counts add up to the rows listed, so each found item is counted in exactly one
  // section.
  EXPECT_EQ(total, listed);
  EXPECT_LT(with_matches, 7u);  // counts for every section, zeros included
  EXPECT_EQ(m.subtitle, std::to_string(total) + " opções em todas as categorias");

  const PrefsListModel none = prefs_list_model("%s%n{}", 3);
  EXPECT_TRUE(none.no_results);
  EXPECT_EQ(none.subtitle, "0 opções em todas as categorias");
  EXPECT_EQ(none.title, "Resultados para “%s%n{}”");  // the query is text, never a format

  // One match: "opção" (some title is found only by itself).
  bool single = false;
  // Looks for an item whose title finds nothing but itself, so the singular subtitle is tested
  // without fixing an id. The flag below makes the test fail if the table no longer has such an
  // item.
  for (const PrefItem& item : kPrefItems) {
    if (!pref_visible(item) || prefs_found(item.title).size() != 1) continue;
    EXPECT_EQ(prefs_list_model(item.title, 5).subtitle, "1 opção em todas as categorias");
    single = true;
    break;
  }
  EXPECT_TRUE(single);
}

TEST(PreferencesWindow, ScrollResetsWhenSectionOrSearchStateChanges) {
  // Nothing shown before counts as a change. The second field is true while the search is empty,
  // so only its switch between empty and filled matters, not the text.
  EXPECT_TRUE(prefs_scroll_to_top(std::nullopt, {0, true}));
  EXPECT_FALSE(prefs_scroll_to_top(PrefsShown{0, true}, {0, true}));
  EXPECT_TRUE(prefs_scroll_to_top(PrefsShown{0, true}, {0, false}));  // a search starts
  EXPECT_FALSE(prefs_scroll_to_top(PrefsShown{0, false}, {0, false}));  // a further letter
  EXPECT_TRUE(prefs_scroll_to_top(PrefsShown{0, false}, {3, true}));  // a section click ends it
}

TEST(PreferencesWindow, HotkeyErrorLineFollowsBothRowsOfTheEditedSlot) {
  // The errors are indexed by slot. Items 31 and 33 both belong to slot 1 and show its text; 255
  // edits no slot, item 24 has slot 0 without an error, and item 5 has no slot.
  const std::array<std::optional<std::string>, 3> errors{std::nullopt, std::string("recusado: F1"), std::nullopt};
  EXPECT_EQ(prefs_hotkey_error(31, 1, errors), "recusado: F1");
  EXPECT_EQ(prefs_hotkey_error(33, 1, errors), "recusado: F1");
  EXPECT_EQ(prefs_hotkey_error(31, 255, errors), std::nullopt);
  EXPECT_EQ(prefs_hotkey_error(24, 0, errors), std::nullopt);
  EXPECT_EQ(prefs_hotkey_error(5, 1, errors), std::nullopt);
}

}  // namespace

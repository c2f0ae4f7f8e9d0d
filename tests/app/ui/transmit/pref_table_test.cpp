/*
 * Guards the static table of preference items that the preferences window is drawn from. Other
 * code reaches items by their id as an index, so the tests pin the ids, the section and group
 * order and the texts that must stay exact. They also check which items are visible and which rows
 * belong to each hotkey slot.
 */
#include "app/ui/transmit/pref_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace tavimo::ui::transmit;

// Adding or removing an item stops the build here, as a reminder that the ids and counts used in
// these tests have to move with it.
static_assert(kPrefItems.size() == 44);
static_assert(kPrefItems[43].id == 43);

// Walks the table once and closes a section or group as soon as the next item leaves it. An item
// that returns to a closed one fails, so each section and each group forms a single run.
TEST(PrefTable, ItemsAreInIdOrderWithConsecutiveSectionsAndGroups) {
  // A group is keyed by its section as well, because the same heading may appear in two sections.
  std::set<std::pair<int, std::string_view>> closed_groups;
  std::set<int> closed_sections;
  for (std::size_t i = 0; i < kPrefItems.size(); ++i) {
    const PrefItem& item = kPrefItems[i];
    EXPECT_EQ(item.id, i);
    ASSERT_LT(item.section, kPrefSections.size());
    // Leaving a section also closes its last group; the other branch handles a new group within
    // the same section.
    if (i > 0 && kPrefItems[i - 1].section != item.section) {
      closed_sections.insert(kPrefItems[i - 1].section);
      closed_groups.insert({kPrefItems[i - 1].section, kPrefItems[i - 1].group});
    } else if (i > 0 && kPrefItems[i - 1].group != item.group) {
      closed_groups.insert({kPrefItems[i - 1].section, kPrefItems[i - 1].group});
    }
    EXPECT_FALSE(closed_sections.contains(item.section)) << i;
    EXPECT_FALSE(closed_groups.contains({item.section, item.group})) << i;
  }
  EXPECT_EQ(kPrefSections[4].name, "Controle remoto");
  EXPECT_EQ(kPrefSections[6].description, "Diagnóstico e registros.");
}

TEST(PrefTable, OnlyItemThreeIsHidden) {
  for (const PrefItem& item : kPrefItems) EXPECT_EQ(pref_visible(item), item.id != 3) << int(item.id);
  const auto general = visible_pref_items(0);
  EXPECT_EQ(general, (std::vector<std::uint8_t>{0, 1, 2, 4, 5, 6, 7, 8}));
  std::size_t total = 0;
  for (std::uint8_t s = 0; s < kPrefSections.size(); ++s) total += visible_pref_items(s).size();
  // Of the 44 items only item 3 is hidden, which leaves 43 over all sections.
  EXPECT_EQ(total, 43u);
  // The Windows-only items stay listed: the flag has no effect here.
  EXPECT_TRUE(kPrefItems[16].not_on_linux);
  EXPECT_TRUE(kPrefItems[21].not_on_linux);
  EXPECT_TRUE(pref_visible(kPrefItems[16]));
}

TEST(PrefTable, SharedTitlesBadgesAndExactHelpTexts) {
  // Two items share this title, so a title does not identify an item; only the id does.
  EXPECT_EQ(kPrefItems[17].title, "Estatísticas na tela");
  EXPECT_EQ(kPrefItems[35].title, "Estatísticas na tela");
  EXPECT_EQ(kPrefItems[17].section, 2);
  EXPECT_EQ(kPrefItems[35].section, 5);
  EXPECT_EQ(kPrefItems[15].item_badge, 1);
  EXPECT_EQ(kPrefItems[20].item_badge, 0);
  EXPECT_EQ(kPrefItems[42].item_badge, 2);
  EXPECT_EQ(kPrefBadges[kPrefItems[15].item_badge], "Reabrir o app");
  EXPECT_EQ(kPrefItems[6].help,
            "Com o Discord aberto, o seu perfil mostra se você está transmitindo, assistindo ou na sala, com um botão "
            "para a página. Precisa de \"Exibir a atividade atual como mensagem de status\" ligado nas configurações "
            "do Discord.");
  // A hex escape takes in all hex digits that follow it, so an edit that puts a letter from a to f
  // or a digit right after one would change the character.
  EXPECT_EQ(kPrefItems[43].help,
            "Procure por \xE2\x80\x9Csess\xC3\xA3o encerrada\xE2\x80\x9D para ver por que o app voltou \xC3\xA0 tela de "
            "entrada.");
  EXPECT_NE(kPrefItems[3].help.find("~/.config/autostart/tavimo-app.desktop"), std::string_view::npos);
  for (int id : {3, 6, 12, 25}) EXPECT_NE(kPrefItems[id].help.find('"'), std::string_view::npos) << id;
  std::size_t with_help = 0;
  for (const PrefItem& item : kPrefItems) with_help += item.help.empty() ? 0 : 1;
  EXPECT_EQ(with_help, 20u);
}

TEST(PrefTable, EachHotkeySlotHasTwoRows) {
  // The slot indexes this array directly, so it has to stay between 0 and 2. Items without a slot
  // are skipped.
  std::array<std::vector<int>, 3> rows;
  for (const PrefItem& item : kPrefItems) {
    if (auto slot = pref_hotkey_slot(item.id)) rows[*slot].push_back(item.id);
  }
  EXPECT_EQ(rows[0], (std::vector<int>{24, 32}));
  EXPECT_EQ(rows[1], (std::vector<int>{31, 33}));
  EXPECT_EQ(rows[2], (std::vector<int>{19, 34}));
}

}  // namespace

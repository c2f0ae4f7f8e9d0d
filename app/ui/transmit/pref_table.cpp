/*
 * Collects one section's item ids from the constant table; a section number without items gives an
 * empty list.
 */
#include "app/ui/transmit/pref_table.hpp"

namespace tavimo::ui::transmit {

std::vector<std::uint8_t> visible_pref_items(std::uint8_t section) {
  std::vector<std::uint8_t> ids;
  for (const PrefItem& item : kPrefItems) {
    if (item.section == section && pref_visible(item)) ids.push_back(item.id);
  }
  return ids;
}

}  // namespace tavimo::ui::transmit

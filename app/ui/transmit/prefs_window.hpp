#pragma once
// The preferences window's search and list as plain models: the normalised search, the groups shown for
// a section or a query, the head texts, the navigation entries with their counts, and when the list
// starts again at the top.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/transmit/pref_table.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::transmit {

// Lower case (full mappings), then the accented letters of Portuguese folded to plain ones; every other
// character unchanged.
std::string normalize_search_text(std::string_view text);
// Title, hint, help, group, then the section's name; an empty query matches every item.
bool pref_matches(const PrefItem& item, std::string_view query);

struct PrefGroup {
  std::string heading;
  std::vector<std::uint8_t> items;  // ids, in table order
};

struct PrefNavEntry {
  std::uint8_t section = 0;
  std::string_view name;
  bool selected = false;
  std::optional<std::size_t> count;  // while searching, zeros included
};

struct PrefsListModel {
  std::string query;  // trimmed; empty: no search
  bool searching = false;
  std::vector<PrefGroup> groups;  // in the order of their first item
  std::string title;
  std::string subtitle;
  bool no_results = false;  // the "Nada encontrado" card
  std::vector<PrefNavEntry> nav;
};

PrefsListModel prefs_list_model(std::string_view search, std::uint8_t section);

// The pair remembered between frames: the section and whether the query was empty.
struct PrefsShown {
  std::uint8_t section = 0;
  bool query_empty = true;
  bool operator==(const PrefsShown&) const = default;
};
// The list starts at the top when nothing was stored or the pair changed.
bool prefs_scroll_to_top(const std::optional<PrefsShown>& stored, PrefsShown now);

// The error line under a hotkey row: the edited slot's error, when the row belongs to that slot.
std::optional<std::string> prefs_hotkey_error(std::uint8_t item, std::uint8_t edit_slot,
                                              const std::array<std::optional<std::string>, 3>& errors);

// The navigation column below this window width becomes a strip; rows below this width stack.
inline constexpr float kPrefsStripBelow = 680;
inline constexpr float kPrefsRowInlineFrom = 420;
inline constexpr float kPrefsNavWidth = 208;

// The window body inside the modal layer's "prefs" window, and one row's control.
void draw_preferences(app::App& app, UiContext& ctx, Vec2 size);
void draw_pref_item(app::App& app, UiContext& ctx, std::uint8_t id);
// The link switch applied to the desktop: the tavimo:// handler registered or removed, told by a toast.
void set_links_in_app(app::App& app);

}  // namespace tavimo::ui::transmit

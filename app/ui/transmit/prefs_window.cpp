/*
 * Turns the preference table into what the window shows, with no drawing of its own. The query and
 * the item texts go through the same normalize_search_text, so matching is a plain substring
 * search on lower-cased, unaccented text. prefs_list_model passes over the table once for the
 * groups and head texts, then once per section for the navigation entries, and keeps nothing
 * between calls. The last two functions are small decisions for the drawing code: whether to
 * scroll back, and which hotkey error to show.
 */
#include "app/ui/transmit/prefs_window.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/theme/text_case.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {
namespace {

struct PrefsFold {
  std::string_view from;
  char to;
};
constexpr std::array<PrefsFold, 14> kPrefsFolds{{{"à", 'a'}, {"á", 'a'}, {"â", 'a'}, {"ã", 'a'}, {"ä", 'a'},
                                                  {"ç", 'c'}, {"é", 'e'}, {"ê", 'e'}, {"í", 'i'}, {"ó", 'o'},
                                                  {"ô", 'o'}, {"õ", 'o'}, {"ú", 'u'}, {"ü", 'u'}}};

std::string_view prefs_trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool prefs_contains(std::string_view text, const std::string& normalised_query) {
  return normalize_search_text(text).find(normalised_query) != std::string::npos;
}

}  // namespace

std::string normalize_search_text(std::string_view text) {
  const std::string lower = theme::lower_full(text);
  std::string out;
  out.reserve(lower.size());
  // Lower-casing comes first because the table holds small letters only. Entries are compared as
  // byte sequences at i; a byte that starts no entry is copied alone, so other multi-byte
  // characters pass through whole. "Ação" becomes "ação", then "acao".
  for (std::size_t i = 0; i < lower.size();) {
    bool folded = false;
    for (const PrefsFold& f : kPrefsFolds) {
      if (lower.compare(i, f.from.size(), f.from) == 0) {
        out.push_back(f.to);
        i += f.from.size();
        folded = true;
        break;
      }
    }
    if (!folded) out.push_back(lower[i++]);
  }
  return out;
}

bool pref_matches(const PrefItem& item, std::string_view query) {
  const std::string q = normalize_search_text(prefs_trim(query));
  if (q.empty()) return true;
  for (std::string_view text : {item.title, item.hint, item.help, item.group, kPrefSections.at(item.section).name})
    if (prefs_contains(text, q)) return true;
  return false;
}

PrefsListModel prefs_list_model(std::string_view search, std::uint8_t section) {
  PrefsListModel m;
  m.query = std::string(prefs_trim(search));
  m.searching = !m.query.empty();
  std::size_t total = 0;
  for (const PrefItem& item : kPrefItems) {
    if (!pref_visible(item)) continue;
    std::string heading;
    if (m.searching) {
      if (!pref_matches(item, m.query)) continue;
      // Results can come from several sections, so the section's name goes into the heading beside
      // the group's.
      heading = fmt::format(fmt::runtime(texts::kPrefsResultHeading),
                            theme::upper_full(kPrefSections.at(item.section).name), item.group);
    } else {
      if (item.section != section) continue;
      heading = std::string(item.group);
    }
    ++total;
    // Groups are found by heading, not by position, so items of one group join the same card even
    // when others stand between them in the table.
    auto group = std::find_if(m.groups.begin(), m.groups.end(), [&](const PrefGroup& g) { return g.heading == heading; });
    if (group == m.groups.end()) {
      m.groups.push_back({std::move(heading), {}});
      // push_back may have moved the vector's storage, so the iterator is taken again.
      group = std::prev(m.groups.end());
    }
    group->items.push_back(item.id);
  }
  if (m.searching) {
    m.title = fmt::format(fmt::runtime(texts::kPrefsResultsFor), m.query);
    m.subtitle = fmt::format(fmt::runtime(texts::kPrefsResultCount), total,
                             total == 1 ? texts::kPrefsOption : texts::kPrefsOptions);
  } else {
    // An index outside the table would make at() throw, so it borrows the head texts of section 0.
    const PrefSection& s = kPrefSections.at(section < kPrefSections.size() ? section : 0);
    m.title = std::string(s.name);
    m.subtitle = std::string(s.description);
  }
  m.no_results = m.groups.empty();
  for (std::uint8_t s = 0; s < kPrefSections.size(); ++s) {
    std::size_t visible = 0, matching = 0;
    for (const PrefItem& item : kPrefItems) {
      if (item.section != s || !pref_visible(item)) continue;
      ++visible;
      if (m.searching && pref_matches(item, m.query)) ++matching;
    }
    // A section with nothing visible gets no entry; one with visible items but no match stays,
    // with a count of 0.
    if (visible == 0) continue;
    PrefNavEntry e;
    e.section = s;
    e.name = kPrefSections[s].name;
    e.selected = !m.searching && s == section;
    if (m.searching) e.count = matching;
    m.nav.push_back(e);
  }
  return m;
}

bool prefs_scroll_to_top(const std::optional<PrefsShown>& stored, PrefsShown now) { return !stored || *stored != now; }

std::optional<std::string> prefs_hotkey_error(std::uint8_t item, std::uint8_t edit_slot,
                                              const std::array<std::optional<std::string>, 3>& errors) {
  const std::optional<std::uint8_t> slot = pref_hotkey_slot(item);
  // The bounds test stands before the array access below and has to stay there.
  if (!slot || *slot != edit_slot || *slot >= errors.size()) return std::nullopt;
  return errors[*slot];
}

}  // namespace tavimo::ui::transmit

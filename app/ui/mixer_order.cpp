/*
 * Keeps the mixer's list of application keys in order from frame to frame. update() refreshes
 * which applications were heard lately, leaves out cleared ones, ranks the rest and then either
 * rebuilds the list or, under `hold`, keeps the present order. clear_list() works on what the last
 * update() left in `last_heard` and `order`; its choice lasts in `dismissed` until the application
 * is heard again or is no longer known.
 */
#include "app/ui/mixer_order.hpp"

#include <algorithm>
#include <cmath>

#include "app/theme/text_case.hpp"
#include "core/utf8.hpp"

namespace tavimo::app {

namespace {

// Simple per-code-point lower case, not the locale's.
std::string lower_label(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto c = core::decode_utf8(text, pos)) {
      core::append_utf8(out, theme::lower_simple(c->code_point));
      pos += c->length;
    } else {
      core::append_utf8(out, U'\uFFFD');
      pos += core::ill_formed_length(text, pos);
    }
  }
  return out;
}

}  // namespace

void MixerAppOrder::update(const std::map<std::string, std::string>& known, const std::vector<DiscoveredApp>& discovered,
                           const std::map<std::string, float>& meters, core::Instant now, bool hold) {
  std::erase_if(last_heard, [&](const auto& entry) {
    // A time later than `now` counts as age zero. Whole seconds are compared, so 1.9 s truncates
    // to 1 and stays, while 2.0 s is dropped.
    auto age = now > entry.second ? now - entry.second : core::Duration{};
    return !known.contains(entry.first) || std::chrono::duration_cast<std::chrono::seconds>(age).count() > 1;
  });
  for (const auto& app : discovered) {
    std::optional<float> level;
    // A missing or non-finite level falls through to the meters; without a usable value there
    // either, the active flag decides.
    if (app.level_db && std::isfinite(*app.level_db)) level = app.level_db;
    else if (auto m = meters.find(app.key); m != meters.end() && std::isfinite(m->second)) level = m->second;
    bool heard = level ? *level > -60.0f : app.active;
    if (heard) {
      last_heard[app.key] = now;
      dismissed.erase(app.key);
    }
  }
  std::erase_if(dismissed, [&](const std::string& key) { return !known.contains(key); });

  struct Candidate {
    int rank;
    std::string label;
    std::string key;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, name] : known) {
    if (dismissed.contains(key)) continue;
    bool seen = std::any_of(discovered.begin(), discovered.end(), [&](const auto& d) { return d.key == key; });
    // An application not discovered this frame ranks last, even when it was heard a moment ago.
    int rank = !seen ? 2 : (last_heard.contains(key) ? 0 : 1);
    candidates.push_back({rank, lower_label(name), key});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.label != b.label) return a.label < b.label;
    return a.key < b.key;
  });
  if (hold && !order.empty()) {
    // Kept keys hold their places; new ones go to the end in ranked order.
    std::erase_if(order, [&](const std::string& key) { return !known.contains(key); });
    for (const auto& c : candidates)
      if (std::find(order.begin(), order.end(), c.key) == order.end()) order.push_back(c.key);
  } else {
    order.clear();
    for (auto& c : candidates) order.push_back(std::move(c.key));
  }
}

void MixerAppOrder::clear_list() {
  for (const auto& key : order)
    if (!last_heard.contains(key)) dismissed.insert(key);
  std::erase_if(order, [&](const std::string& key) { return dismissed.contains(key); });
}

}  // namespace tavimo::app

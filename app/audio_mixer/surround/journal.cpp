/*
 * Turns the map of routed applications into one line of text and back, and carries it between
 * memory and disk. Damage is treated as a whole: either all pairs are read or none is used, and
 * loading then sets the file aside and hands back an empty map.
 */
#include "app/audio_mixer/surround/journal.hpp"

#include "app/audio_mixer/texts.hpp"
#include "app/settings/notation.hpp"
#include "core/log.hpp"

namespace tavimo::audio_mixer {

std::string routes_journal_text(const RoutesJournal& routes) {
  return "(routes:" + settings::write_compact_text_map(settings::TextMap(routes.begin(), routes.end())) + ")";
}

std::optional<RoutesJournal> parse_routes_journal(std::string_view text) {
  auto value = settings::parse_notation(text);
  if (!value) return std::nullopt;
  auto body = settings::read_record(*value, "Journal");
  if (!body) return std::nullopt;
  RoutesJournal out;
  static constexpr std::string_view kKeys[] = {"routes"};
  // Cleared for a wrong kind of value in place of returning an error. Both ways end in nullopt
  // below, and pairs already put in `out` are dropped.
  bool ok = true;
  auto seen = settings::read_fields(**body, "Journal", kKeys, 1, [&](std::size_t, const settings::Value& map)
                                        -> std::expected<void, settings::TextError> {
    if (map.kind != settings::Value::Kind::Map) {
      ok = false;
      return {};
    }
    // Keys and values lie flat in turn: four items are two pairs, read at i = 0 and i = 2. A key
    // given twice keeps its last value.
    for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
      auto key = settings::read_text(map.items[i]);
      auto v = settings::read_text(map.items[i + 1]);
      if (!key || !v) {
        ok = false;
        return {};
      }
      out.insert_or_assign(std::move(*key), std::move(*v));
    }
    return {};
  });
  if (!seen || !ok) return std::nullopt;
  return out;
}

RoutesJournal load_routes_journal(settings::FileSystem& fs, const std::filesystem::path& path) {
  std::error_code ec;
  // The link itself is looked at, so one whose target is gone still counts as present and goes on
  // to the read.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  auto text = fs.read_text(path);
  std::optional<RoutesJournal> routes = text ? parse_routes_journal(*text) : std::nullopt;
  if (routes) return *routes;
  // Kept for a look rather than emptied in silence; the journal starts afresh.
  std::filesystem::path bad = path;
  bad += ".bad";
  auto kept = fs.replace(path, bad);
  core::log::warn(texts::kJournalUnreadable, {{"error", text ? std::string("não é um diário de rotas") : text.error()},
                                              {"kept", kept ? bad.string() : kept.error()}});
  return {};
}

std::expected<void, std::string> save_routes_journal(settings::FileSystem& fs, const RoutesJournal& routes,
                                                     const std::filesystem::path& path) {
  if (routes.empty()) return fs.remove(path);
  // A bare file name has an empty parent path, so "." names the folder to write in.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return settings::write_atomically(fs, folder, path.filename().string(), routes_journal_text(routes));
}

}  // namespace tavimo::audio_mixer

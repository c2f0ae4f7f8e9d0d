#pragma once
// The routes journal "audio-routes.ron": for each routed application path, the output it had before it
// was first routed ("" for the system default), written before the route is made so it can be undone
// in a later run.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings/file_system.hpp"

namespace tavimo::audio_mixer {

inline constexpr const char* kRoutesJournalName = "audio-routes.ron";

using RoutesJournal = std::map<std::string, std::string>;

// "(routes:{"key":"value",...})": one line, no record name, no blanks, ascending keys.
std::string routes_journal_text(const RoutesJournal& routes);
// With or without the record name "Journal"; a record without `routes` is empty. None when unparsable.
std::optional<RoutesJournal> parse_routes_journal(std::string_view text);

// A missing file is empty. One that cannot be read or parsed is kept as "audio-routes.ron.bad" (the
// newest only) with a warning, and the journal starts empty.
RoutesJournal load_routes_journal(settings::FileSystem& fs, const std::filesystem::path& path);
// Through "audio-routes.ron.tmp" and a replacing move; an empty journal deletes the file.
std::expected<void, std::string> save_routes_journal(settings::FileSystem& fs, const RoutesJournal& routes,
                                                     const std::filesystem::path& path);

}  // namespace tavimo::audio_mixer

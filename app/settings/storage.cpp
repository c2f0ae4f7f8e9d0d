/*
 * Stores the settings record as one text entry in a map of texts that is kept in a file. The early
 * preload reads the file directly and gives up with no result, while the application's load goes
 * through a FrameworkStorage opened beforehand. Saving has two stages: save_settings changes only
 * the map in memory, and flush writes that map to disk. AutoSave runs both stages at an interval.
 */
#include "app/settings/storage.hpp"

#include <fmt/format.h>

#include <random>

#include "app/settings/texts.hpp"
#include "core/log.hpp"
#include "protocol/validate.hpp"

namespace tavimo::settings {
namespace {

// Keeps an unreadable text beside the file as "app.ron.bad" (the newest only) and warns with `warning`.
void keep_unreadable(FileSystem& fs, const std::filesystem::path& folder, std::string_view text,
                     std::string_view warning, const std::string& err) {
  auto bad = folder / std::string(kBadFileName);
  core::log::warn(warning, {{"err", err}, {"path", bad.string()}});
  // Failing to keep the copy is only logged, so loading continues with defaults or an empty map
  // either way.
  if (auto kept = write_atomically(fs, folder, kBadFileName, text); !kept) {
    core::log::warn(texts::kBadCopyNotWritten, {{"err", kept.error()}, {"path", bad.string()}});
  }
}

}  // namespace

std::expected<SettingsMap, TextError> parse_settings_map(std::string_view text) {
  auto value = parse_notation(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind != Value::Kind::Map) {
    return std::unexpected(error_at(*value, TextErrorKind::InvalidType, "expected a map, found " + describe(*value)));
  }
  SettingsMap map;
  // Keys and values alternate in `items`, so four items make two pairs, at 0 and 2. The bound on i
  // + 1 keeps the value access inside the list.
  for (std::size_t i = 0; i + 1 < value->items.size(); i += 2) {
    auto key = read_text(value->items[i]);
    if (!key) return std::unexpected(std::move(key.error()));
    auto entry = read_text(value->items[i + 1]);
    if (!entry) return std::unexpected(std::move(entry.error()));
    map.insert_or_assign(std::move(*key), std::move(*entry));
  }
  return map;
}

std::expected<std::string, TextError> write_settings_map(const SettingsMap& map) {
  return write_pretty_text_map(map);
}

std::optional<Settings> preload_settings() { return preload_settings(storage_folder(), real_file_system()); }

// Only reads: an unreadable text gets a warning but no copy under kBadFileName, which is left to
// open and load_settings. A missing file or entry is an ordinary first start and passes without a
// warning.
std::optional<Settings> preload_settings(const std::optional<std::filesystem::path>& folder, const FileSystem& fs) {
  if (!folder) return std::nullopt;
  auto text = fs.read_text(*folder / std::string(kFileName));
  if (!text) return std::nullopt;
  auto map = parse_settings_map(*text);
  if (!map) {
    core::log::warn(texts::kSavedUnreadable, {{"err", map.error().message}});
    return std::nullopt;
  }
  auto entry = map->find(kSettingsKey);
  if (entry == map->end()) return std::nullopt;
  auto settings = read_settings_text(entry->second);
  if (!settings) {
    core::log::warn(texts::kSavedUndecoded, {{"err", settings.error().message}});
    return std::nullopt;
  }
  return std::move(*settings);
}

// Returns a usable storage in every case; only the entries may be empty. The storage keeps a
// pointer to `fs`, so that object must outlive it.
FrameworkStorage FrameworkStorage::open(std::filesystem::path folder, FileSystem& fs) {
  FrameworkStorage storage(std::move(folder), fs);
  auto text = fs.read_text(storage.folder_ / std::string(kFileName));
  if (!text) return storage;
  auto map = parse_settings_map(*text);
  if (!map) {
    // The next save replaces the file: keep what it held.
    keep_unreadable(fs, storage.folder_, *text, texts::kStorageUnreadable, map.error().message);
    return storage;
  }
  storage.entries_ = std::move(*map);
  return storage;
}

std::optional<std::string> FrameworkStorage::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Changes memory only. The value reaches the disk with the next successful flush.
void FrameworkStorage::set(std::string_view key, std::string value) {
  entries_.insert_or_assign(std::string(key), std::move(value));
}

bool FrameworkStorage::flush() {
  auto path = folder_ / std::string(kFileName);
  // The full text is built before the file is touched, so a map that cannot be written out leaves
  // the file as it was.
  auto text = write_settings_map(entries_);
  if (!text) {
    core::log::warn(texts::kStorageNotWritten, {{"err", text.error().message}, {"path", path.string()}});
    return false;
  }
  if (auto r = write_atomically(*fs_, folder_, kFileName, *text); !r) {
    core::log::warn(texts::kStorageNotWritten, {{"err", r.error()}, {"path", path.string()}});
    return false;
  }
  return true;
}

std::uint64_t random_u64() {
  static thread_local std::random_device device;
  // Joins two 32-bit draws into one number. The cast must come before the shift, because shifting
  // a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

// A null storage means plain defaults. A device id created here exists only in the returned record
// until save_settings is called, so without a save the next start would create a different one.
Settings load_settings(FrameworkStorage* storage, const RandomSource& random) {
  Settings settings;
  if (storage) {
    if (auto text = storage->get(kSettingsKey)) {
      if (auto read = read_settings_text(*text)) {
        settings = std::move(*read);
      } else {
        keep_unreadable(storage->file_system(), storage->folder(), *text, texts::kSavedUndecodedUsingDefaults,
                        read.error().message);
      }
    }
  }
  ensure_device_id(settings, random);
  return settings;
}

bool ensure_device_id(Settings& settings, const RandomSource& random) {
  if (protocol::is_valid_token_text(settings.device_id)) return false;
  // Separate statements fix the order of the two draws, which a repeatable source relies on.
  // Padding to 16 digits keeps the length at 32: draws of 1 and 2 give fifteen zeros, 1, fifteen
  // zeros, 2.
  std::uint64_t high = random();
  std::uint64_t low = random();
  settings.device_id = fmt::format("{:016x}{:016x}", high, low);
  return true;
}

void save_settings(FrameworkStorage& storage, const Settings& settings) {
  auto text = write_settings_text(settings);
  if (!text) {
    core::log::warn(texts::kSettingsNotSerialized, {{"err", text.error().message}});
    return;
  }
  storage.set(kSettingsKey, std::move(*text));
}

bool AutoSave::tick(FrameworkStorage& storage, const Settings& settings) {
  auto now = clock_->now();
  if (now - last_ < auto_save_interval()) return false;
  // Set before saving, so a failed write is tried again only after a full interval. With a start
  // at 0 s, a call at 29 s does nothing and one at 30 s saves.
  last_ = now;
  save_settings(storage, settings);
  storage.flush();
  return true;
}

}  // namespace tavimo::settings

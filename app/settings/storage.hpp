#pragma once
// "app.ron": the window framework's key-value storage whose "settings" entry holds the settings
// record text; preload before the window exists, load by the application, the periodic save.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings/file_system.hpp"
#include "app/settings/notation.hpp"
#include "app/settings/settings.hpp"
#include "core/clock.hpp"

namespace tavimo::settings {

inline constexpr std::string_view kFileName = "app.ron";
inline constexpr std::string_view kBadFileName = "app.ron.bad";
inline constexpr std::string_view kSettingsKey = "settings";

using SettingsMap = TextMap;

// The file's map of texts; when a key stands twice the later entry wins.
std::expected<SettingsMap, TextError> parse_settings_map(std::string_view text);
// The pretty layout with CR LF line ends and four spaces of indentation.
std::expected<std::string, TextError> write_settings_map(const SettingsMap& map);

// Reads the settings from the file before the window exists; nothing when there is no folder, no
// readable file, no "settings" entry, or the text does not read (the last two with a warning).
std::optional<Settings> preload_settings();
std::optional<Settings> preload_settings(const std::optional<std::filesystem::path>& folder, const FileSystem& fs);

// The window framework's storage: the map kept in memory, read when the window opens and written back
// through "app.ron.tmp" and a replacing move.
class FrameworkStorage {
public:
  // A missing or unreadable file starts empty, and so does one that is not a map.
  static FrameworkStorage open(std::filesystem::path folder, FileSystem& fs = real_file_system());

  std::optional<std::string> get(std::string_view key) const;
  void set(std::string_view key, std::string value);
  const SettingsMap& entries() const { return entries_; }
  const std::filesystem::path& folder() const { return folder_; }
  FileSystem& file_system() const { return *fs_; }

  // Writes the map to "app.ron"; a failure is logged and the file keeps its old text.
  bool flush();

private:
  FrameworkStorage(std::filesystem::path folder, FileSystem& fs) : folder_(std::move(folder)), fs_(&fs) {}
  std::filesystem::path folder_;
  FileSystem* fs_;
  SettingsMap entries_;
};

// The application's load: the "settings" entry, or the defaults when there is no storage, no entry or
// the text does not read. An unreadable text is kept in "app.ron.bad" (newest only) with a warning,
// so the next save does not silently wipe it. The device id is then made valid.
using RandomSource = std::function<std::uint64_t()>;
std::uint64_t random_u64();
Settings load_settings(FrameworkStorage* storage, const RandomSource& random = random_u64);

// A device id of 8 to 64 ASCII letters, digits and "-" is kept; any other is replaced by two random
// 64-bit numbers as 32 lowercase hexadecimal digits. True when it was replaced.
bool ensure_device_id(Settings& settings, const RandomSource& random = random_u64);

// The application's save hook: the record text under "settings"; when it cannot be written the
// old entry stays.
void save_settings(FrameworkStorage& storage, const Settings& settings);

inline constexpr std::chrono::seconds auto_save_interval() { return std::chrono::seconds{30}; }

// The framework's periodic save: the save hook and a flush once the interval has passed.
class AutoSave {
public:
  explicit AutoSave(const core::Clock& clock) : clock_(&clock), last_(clock.now()) {}
  // True when it saved on this call.
  bool tick(FrameworkStorage& storage, const Settings& settings);

private:
  const core::Clock* clock_;
  core::Instant last_;
};

}  // namespace tavimo::settings

/*
 * Picks the folder for clips, preferring the one in the settings over one built from the
 * platform's folders, and hands a folder to the desktop to open.
 */
#include "app/clip_dir.hpp"

#include "app/settings/settings.hpp"
#include "core/utf8.hpp"
#include "platform/folders.hpp"
#include "platform/spawn.hpp"

namespace tavimo::app {

std::filesystem::path default_clip_dir() {
  if (auto videos = platform::videos_dir()) return *videos / "Tavimo";
  auto fallback = platform::private_fallback_dir();
  // Never a shared temporary folder: without the private one the path simply cannot be created.
  return (fallback ? *fallback : std::filesystem::path("/nonexistent")) / "Tavimo";
}

std::filesystem::path effective_clip_dir(const settings::Settings& settings) {
  const std::string_view text = settings.clip_dir;
  // Only valid UTF-8 is trimmed; other bytes go into the path unchanged, because a Linux file name
  // need not be UTF-8.
  const auto trimmed = core::is_valid_utf8(text) ? core::trim_white_space(text) : text;
  if (trimmed.empty()) return default_clip_dir();
  return std::filesystem::path(std::string(trimmed));
}

std::expected<void, std::string> open_in_explorer(const std::filesystem::path& folder) {
  return platform::spawn_detached({"xdg-open", folder.string()});
}

}  // namespace tavimo::app

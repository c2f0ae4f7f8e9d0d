#pragma once
// Where clips go, and opening that folder.
#include <expected>
#include <filesystem>
#include <string>

namespace tavimo::settings {
struct Settings;
}

namespace tavimo::app {

// "Tavimo" in the user's Videos folder; without a home, "Tavimo" in the private per-user folder.
// Neither created nor checked.
std::filesystem::path default_clip_dir();

// The settings' clip folder trimmed of white space, or the default one when that leaves nothing.
std::filesystem::path effective_clip_dir(const settings::Settings& settings);

// Opens the folder in the desktop's file manager (xdg-open, not waited for); the error when it cannot start.
std::expected<void, std::string> open_in_explorer(const std::filesystem::path& folder);

}  // namespace tavimo::app

#pragma once
// Where clips go when the settings name no folder.
#include <filesystem>

namespace tavimo::app {

// "Tavimo" in the user's Videos folder; without a home, "Tavimo" in the private per-user folder.
// Neither created nor checked.
std::filesystem::path default_clip_dir();

}  // namespace tavimo::app

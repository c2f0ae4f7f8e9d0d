#include "app/clip_dir.hpp"

#include "platform/folders.hpp"

namespace tavimo::app {

std::filesystem::path default_clip_dir() {
  if (auto videos = platform::videos_dir()) return *videos / "Tavimo";
  auto fallback = platform::private_fallback_dir();
  // Never a shared temporary folder: without the private one the path simply cannot be created.
  return (fallback ? *fallback : std::filesystem::path("/nonexistent")) / "Tavimo";
}

}  // namespace tavimo::app

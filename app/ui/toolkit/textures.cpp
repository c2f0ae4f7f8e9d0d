/*
 * Tracks live managed textures and batches their changes into a delta for the painter. Loading,
 * patching and dropping the last handle all edit one shared state under its mutex, and take_delta
 * hands the batch over and starts an empty one. Handles refer to that state weakly, so they may
 * outlive it.
 */
#include "app/ui/toolkit/textures.hpp"

#include <utility>
#include <algorithm>
#include <map>

namespace tavimo::ui {

class TextureManagerState {
public:
  std::mutex mutex;
  // load only counts upward, so a freed index is not given to a later texture.
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::string> live;  // index → name
  TexturesDelta delta;

  void free(TextureId id) {
    std::lock_guard lock(mutex);
    live.erase(id.index());
    auto& adds = delta.additions;
    auto added = std::find_if(adds.begin(), adds.end(), [&](const TextureAddition& a) { return a.id == id; });
    if (added != adds.end()) {
      // Never painted: the addition, its patches and the removal cancel out.
      adds.erase(added);
      std::erase_if(delta.patches, [&](const TexturePatch& p) { return p.id == id; });
      return;
    }
    // The addition left in an earlier delta, so the painter must be told. Patches still pending
    // can stay, as they are applied before removals.
    delta.removals.push_back(id);
  }
};

TextureHandle::Owner::~Owner() {
  // Runs when the last handle copy goes. free locks the mutex, so a last handle must not be
  // dropped while that mutex is held.
  if (auto m = manager.lock()) m->free(id);
}

ImageRgba premultiply(ImageRgba image) {
  auto& px = image.pixels;
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
    unsigned a = px[i + 3];
    // Adding 127 rounds to nearest: 201 at alpha 128 gives 25855 / 255 = 101, where plain division
    // of 25728 would give 100.
    for (int c = 0; c < 3; ++c) px[i + c] = static_cast<std::uint8_t>((px[i + c] * a + 127) / 255);
  }
  return image;
}

TextureManager::TextureManager() : state_(std::make_shared<TextureManagerState>()) {}

TextureHandle TextureManager::load(std::string name, ImageRgba image, TextureOptions options) {
  // Widening the width first keeps the product from wrapping at 32 bits.
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4) return {};
  auto owner = std::make_shared<TextureHandle::Owner>();
  owner->manager = state_;
  owner->width = image.width;
  owner->height = image.height;
  {
    std::lock_guard lock(state_->mutex);
    owner->id = TextureId::managed(state_->next++);
    // Copies the name, since the next line moves it away.
    state_->live[owner->id.index()] = name;
    state_->delta.additions.push_back(TextureAddition{owner->id, std::move(name), premultiply(std::move(image)), options});
  }
  return TextureHandle(std::move(owner));
}

bool TextureManager::patch(const TextureHandle& handle, std::uint32_t x, std::uint32_t y, ImageRgba image) {
  if (!handle) return false;
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4) return false;
  // Summed in 64 bits, so x = 4294967295 with width 2 is rejected instead of wrapping to 1. A
  // region that ends exactly on the edge is accepted.
  if (std::uint64_t{x} + image.width > handle.width() || std::uint64_t{y} + image.height > handle.height()) return false;
  std::lock_guard lock(state_->mutex);
  state_->delta.patches.push_back(TexturePatch{handle.id(), x, y, premultiply(std::move(image))});
  return true;
}

std::vector<std::pair<TextureId, std::string>> TextureManager::live() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::pair<TextureId, std::string>> out;
  for (const auto& [index, name] : state_->live) out.emplace_back(TextureId::managed(index), name);
  return out;
}

TexturesDelta TextureManager::take_delta() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->delta, {});
}

}  // namespace tavimo::ui

#include "platform/input_tag.hpp"

#include <array>
#include <mutex>

namespace tavimo::platform {
namespace {

struct TagEntry {
  TaggedInput kind = TaggedInput::Key;
  std::uint32_t detail = 0;
  core::Instant at{};
  bool live = false;
};

constexpr std::size_t kTagRing = 64;

std::mutex g_tag_mutex;
std::array<TagEntry, kTagRing> g_tags;
std::size_t g_tag_next = 0;

}  // namespace

void record_injected_input(TaggedInput kind, std::uint32_t detail, core::Instant at) {
  std::lock_guard lock(g_tag_mutex);
  g_tags[g_tag_next] = {kind, detail, at, true};
  g_tag_next = (g_tag_next + 1) % kTagRing;
}

bool carries_input_tag(TaggedInput kind, std::uint32_t detail, bool from_xtest, core::Instant now) {
  if (!from_xtest) return false;
  std::lock_guard lock(g_tag_mutex);
  // Oldest first, so that two identical events consume two entries in order.
  for (std::size_t i = 0; i < kTagRing; ++i) {
    TagEntry& e = g_tags[(g_tag_next + i) % kTagRing];
    if (!e.live || e.kind != kind || e.detail != detail) continue;
    if (now < e.at || now - e.at > kInputTagAge) continue;
    e.live = false;
    return true;
  }
  return false;
}

}  // namespace tavimo::platform

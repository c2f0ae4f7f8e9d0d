#include "app/capture/live_change.hpp"

#include <charconv>
#include <system_error>

#include "app/capture/capture_target.hpp"
#include "core/overloaded.hpp"

namespace tavimo::capture {
namespace {

// The whole text as a 32-bit float ("4.1", "4"), else none.
std::optional<float> level_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  float value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

bool profiles_compatible(const std::vector<PayloaderProfile>& initial, const std::vector<PayloaderProfile>& next) {
  if (initial.empty()) return true;
  if (initial.size() != next.size()) return false;
  for (std::size_t i = 0; i < initial.size(); ++i) {
    if (initial[i].profile != next[i].profile) return false;
    if (initial[i].level == next[i].level) continue;
    const auto was = level_number(initial[i].level);
    const auto now = level_number(next[i].level);
    if (!was || !now || *now > *was) return false;
  }
  return true;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> target_source_size(const session::CaptureTarget& target,
                                                                         platform::DisplayFacility& display) {
  return std::visit(
      core::Overloaded{
          [](const session::MonitorTarget& m) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
            return std::pair{m.width, m.height};
          },
          [&](const session::WindowTarget& w) { return window_size(w.id, display); },
          [](const session::CameraTarget& c) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
            return std::pair{c.device.mode.width, c.device.mode.height};
          },
      },
      target);
}

}  // namespace tavimo::capture

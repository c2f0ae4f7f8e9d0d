/*
 * Provides the back end for a build without injection, and a short-lived cache that spares any
 * back end repeated elevation queries.
 */
#include "platform/input_injection.hpp"

namespace tavimo::platform {
namespace {

class UnavailableBackend final : public InjectionBackend {
public:
  std::size_t inject_inputs(std::span<const InjectionRecord>) override { return 0; }
  bool foreground_process_elevated() override { return false; }
  bool process_elevated() override { return false; }
  bool own_window_at_pointer(PointerTarget) override { return false; }
  ModifierFlags modifier_state() override { return {}; }
  // A zero-sized screen, for which valid() is false.
  VirtualScreen virtual_screen() override { return {}; }
};

}  // namespace

bool ForegroundElevation::foreground_elevated(InjectionBackend& backend) {
  if (own_elevated_) return false;
  core::Instant now = clock_.now();
  // An answer fetched at 0 ms serves calls until 249 ms; at 250 ms it is fetched again. Cached
  // hits do not extend its age.
  if (last_query_ && now - *last_query_ < kCacheAge) return last_answer_;
  last_answer_ = backend.foreground_process_elevated();
  last_query_ = now;
  return last_answer_;
}

std::unique_ptr<InjectionBackend> make_unavailable_injection_backend() { return std::make_unique<UnavailableBackend>(); }

}  // namespace tavimo::platform

/*
 * Stands in for the operating system's input injection and for virtual controllers. Each fake
 * holds a shared pointer to a plain struct that a test also keeps: the test writes the answers
 * into it and reads back what the injector asked or sent. Because answers are looked up at call
 * time, they can be changed after the injector has taken ownership of the fakes.
 */
#pragma once
// A recording injection back end that answers from a script, and recording virtual controllers.
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/input/virtual_pads.hpp"
#include "platform/input_injection.hpp"

namespace tavimo::input::testing {

struct BackendScript {
  std::vector<std::vector<platform::InjectionRecord>> batches;
  // Zero makes the whole batch fail.
  std::optional<std::size_t> accept;  // records taken per batch; none: all
  bool foreground_own = false;
  bool cursor_own = false;
  // Unset matches no point.
  std::optional<std::pair<std::int32_t, std::int32_t>> own_point;
  std::vector<platform::PointerTarget> pointer_questions;
  platform::ModifierFlags modifiers;
  // Counted so that tests can prove a question was not asked.
  int modifier_questions = 0;
  bool foreground_elevated = false;
  int elevation_queries = 0;
  bool process_elevated = false;
  // Wide enough for two 1920 by 1080 monitors side by side.
  platform::VirtualScreen screen{0, 0, 3840, 1080};
};

class RecordingBackend final : public platform::InjectionBackend {
public:
  explicit RecordingBackend(std::shared_ptr<BackendScript> s) : s_(std::move(s)) {}
  std::size_t inject_inputs(std::span<const platform::InjectionRecord> records) override {
    // The batch is stored whole even when fewer records are accepted, so a test sees what was
    // attempted.
    s_->batches.emplace_back(records.begin(), records.end());
    return s_->accept ? std::min(*s_->accept, records.size()) : records.size();
  }
  bool foreground_process_elevated() override {
    ++s_->elevation_queries;
    return s_->foreground_elevated;
  }
  bool process_elevated() override { return s_->process_elevated; }
  bool own_window_at_pointer(platform::PointerTarget t) override {
    s_->pointer_questions.push_back(t);
    switch (t.kind) {
      case platform::PointerTarget::Kind::Foreground: return s_->foreground_own;
      case platform::PointerTarget::Kind::Cursor: return s_->cursor_own;
      // The position must match exactly; neighbouring pixels do not count as the own window.
      case platform::PointerTarget::Kind::Point: return s_->own_point == std::pair{t.x, t.y};
    }
    // Reached just for a kind outside the three cases.
    return false;
  }
  platform::ModifierFlags modifier_state() override {
    ++s_->modifier_questions;
    return s_->modifiers;
  }
  platform::VirtualScreen virtual_screen() override { return s_->screen; }

private:
  std::shared_ptr<BackendScript> s_;
};

struct PadLog {
  std::vector<std::tuple<std::uint64_t, std::uint8_t, protocol::GamepadReport>> submits;
  std::vector<std::uint64_t> released_viewers;
  int provider_calls = 0;
  // When set, the provider fails with a copy of this error.
  std::optional<capture::PadError> fail;
};

class RecordingPads final : public VirtualPadSet {
public:
  explicit RecordingPads(std::shared_ptr<PadLog> log) : log_(std::move(log)) {}
  void submit(protocol::SessionId viewer, std::uint8_t pad, const protocol::GamepadReport& report) override {
    log_->submits.emplace_back(viewer.value, pad, report);
  }
  void release_viewer(protocol::SessionId viewer) override { log_->released_viewers.push_back(viewer.value); }
  // A fixed answer, whatever has been submitted or released.
  std::uint8_t plugged_count() const override { return 1; }

private:
  std::shared_ptr<PadLog> log_;
};

// Failed calls are counted too, and the error is read anew at each call, so a test can clear it
// and watch for a retry.
inline PadProvider recording_pads(std::shared_ptr<PadLog> log) {
  return [log]() -> std::expected<std::shared_ptr<VirtualPadSet>, capture::PadError> {
    ++log->provider_calls;
    if (log->fail) return std::unexpected(*log->fail);
    return std::make_shared<RecordingPads>(log);
  };
}

}  // namespace tavimo::input::testing

#pragma once
// Input capture for a controlled host: the frame's raw toolkit events become remote input (keys by their
// set-1 scan codes, buttons, relative motion or absolute positions over the shown frame, wheel notches),
// the rest stays with the UI. Batches go to the session without waiting; a refused batch is carried over.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/session/session_command.hpp"
#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/raw_input.hpp"
#include "core/clock.hpp"
#include "core/queue.hpp"
#include "protocol/control.hpp"

namespace tavimo::app {

// The events of a RemoteInputBatch: control messages of the input kinds.
using RemoteInputEvent = protocol::ControlMessage;

enum class CaptureAction : std::uint8_t { None = 0, End = 1, Pause = 2, Resume = 3, CycleOverlay = 4 };

// A key as it travels: set-1 scan code without the E0 prefix, and whether the key has it.
using ScanKey = std::pair<std::uint16_t, bool>;

// The toolkit key's scan code; none for keys the host is not sent.
std::optional<ScanKey> scan_code_of(int key);

struct InputCapture {
  std::vector<RemoteInputEvent> events;  // not yet sent
  std::set<ScanKey> held_keys;           // pressed on the host through this capture
  std::uint64_t stream = 0;
  std::array<float, 4> video_rect{};  // x0, y0, x1, y1 in points
  std::array<float, 4> source_uv{0, 0, 1, 1};  // left, top, right, bottom of the frame shown there
  double started_at = -std::numeric_limits<double>::infinity();
  std::uint64_t toolkit_key_count = 0;  // key-like toolkit events while the hook is armed
  ui::Vec2 motion;                      // relative counts not yet sent
  ui::Vec2 wheel;                       // notches not yet sent
  std::optional<ui::Rect> control_overlay_rect;  // the control pill and menu: the pointer belongs to the UI there
  bool pointer_known = false;
  ui::Vec2 pointer_pos;
  bool abs_pending = false;
  std::uint16_t abs_x = 0;
  std::uint16_t abs_y = 0;
  bool auto_relative = false;
  bool hide_pointer = false;
  bool pointer_in_ui_zone = false;
  bool paused = false;
  bool hook_armed = false;
  bool fallback_stopped = false;
  std::uint8_t mouse_mode = 0;  // 0 automatic, 1 relative, 2 absolute
  std::uint8_t ui_buttons = 0;    // bit n: toolkit button n pressed inside the UI zone
  std::uint8_t host_buttons = 0;  // bit n: toolkit button n held on the host
  bool stale_input_warned = false;  // the carry-over dropped input once in this capture

  bool relative() const { return mouse_mode == 1 || (mouse_mode == 0 && auto_relative); }

  // Replaces `events` by what the UI may still see; the rest becomes remote input.
  CaptureAction translate_events(std::vector<ui::RawEvent>& events, float pixels_per_point);
  // Adds the coalesced motion, absolute position and wheel, and takes the events.
  std::vector<RemoteInputEvent> take_batch();
  // Forgets what is held and queues a release of everything on the host.
  void queue_release_all();
};

// Input the session queue refused, sent ahead of the next batch. Stale input is dropped, releases never.
struct InputCarryOver {
  std::vector<RemoteInputEvent> events;
  std::optional<core::Instant> since;  // when the oldest carried event was first refused
};

inline constexpr core::Duration kStaleInputAge = std::chrono::milliseconds(500);
inline constexpr std::size_t kMaxCarriedInput = 256;

enum class InputSendOutcome : std::uint8_t { Nothing, Sent, Carried, Closed };

using InputBatchSender = std::function<std::expected<void, core::Rejected<session::RemoteInputBatch>>(
    session::RemoteInputBatch)>;

// The carried events then `events`, in one batch for `stream`. Full: all are carried; once the oldest is
// 500 ms old or more than 256 wait, only the releases stay (one WARN per capture through `warned`).
// Closed: everything is dropped.
InputSendOutcome send_input_events(InputCarryOver& carry, std::uint64_t stream, std::vector<RemoteInputEvent> events,
                                   const InputBatchSender& send, core::Instant now, bool& warned);

}  // namespace tavimo::app

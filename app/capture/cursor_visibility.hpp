#pragma once
// The cursor in the captured picture while someone controls the screen: hidden live where the capture
// element can change it while playing, else through a capture restart.
//
// TransmitSide::set_capture_cursor_visible(remote) calls set_capture_cursor_visible with the leg's
// CursorState, its pipeline, the own capture's cursor flag (none without it), whether a live change is
// pending, and a function that rebuilds the running request with the new show-cursor choice and hands it
// to request_live_change. TransmitSide::set_cursor_choice stores CursorState::show_cursor.
#include <gst/gst.h>

#include <atomic>
#include <functional>

#include "app/capture/element_profile.hpp"
#include "app/session/transmit_side.hpp"

namespace tavimo::capture {

// Held by the leg: whether the picture shows the cursor now, and the transmission's own choice.
struct CursorState {
  bool cursor_shown = true;
  bool show_cursor = true;
};

// Whether the capture element changes its cursor property while playing: the screen capture elements
// named by the profiles do whatever their flags say (ximagesrc's show-pointer lacks MUTABLE_PLAYING but
// takes effect on the next frame), others when the property is flagged mutable in PLAYING.
bool capture_supports_show_cursor(GstElement* element, const ElementProfile& profile = kElementProfile);

enum class CursorChange : std::uint8_t { Unchanged, OwnCapture, Live, Restart, Deferred };

struct CursorTarget {
  GstElement* pipeline = nullptr;
  std::atomic<bool>* own_capture_cursor = nullptr;  // the own capture worker's shared flag
  bool live_change_pending = false;
  std::function<void(bool show_cursor)> request_restart;
  const ElementProfile* profile = &kElementProfile;
};

CursorChange set_capture_cursor_visible(session::TransmitHost& host, CursorState& state, bool remote_controlled,
                                        const CursorTarget& target);

}  // namespace tavimo::capture

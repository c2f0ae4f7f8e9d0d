/*
 * Turns one viewer action into its effect: a command for the session, a change of the app's own
 * state or settings, or a step of the input capture. The mute state is shared with the room
 * switch: saved_mutes holds each stream's own choice while room_muted is set, and
 * toggle_room_audio fills and empties it. The control menu's header is made in two steps,
 * peer_badges_of choosing the texts and colours without drawing and peer_badges laying them out in
 * the current ImGui window.
 */
#include "app/ui/viewer_action.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/session/session_status.hpp"
#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/text_case.hpp"
#include "app/ui/app.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/toolkit/context.hpp"

namespace tavimo::app {
namespace {

constexpr ui::Color32 kP2pChip{0x7C, 0x3A, 0xED, 0xFF};
constexpr ui::Color32 kControllingChip{0xD9, 0x77, 0x06, 0xFF};
constexpr ui::Color32 kPlayingChip{0x25, 0x63, 0xEB, 0xFF};

// The first UTF-8 character of `text` (a broken first byte counts alone).
std::string_view badge_first_character(std::string_view text) {
  if (text.empty()) return text;
  const auto lead = static_cast<unsigned char>(text[0]);
  // The lead byte gives the sequence length, with the larger limits tested first because a byte of
  // 0xF0 also passes the lower ones. "Élio" starts with 0xC3 and yields 2 bytes; a stray
  // continuation byte such as 0x89 yields 1.
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // The minimum keeps a sequence cut off at the end of the text within its bounds.
  return text.substr(0, std::min(n, text.size()));
}

}  // namespace

void App::run_viewer_action(ui::UiContext& ctx, const ViewerAction& action) {
  namespace k = viewer_kind;
  namespace cmd = session::command;
  switch (action.kind) {
    case k::SetLayer: {
      cmd::SetLayer layer;
      // Height 0 leaves max_height at its default, which stands for automatic. Larger values are
      // capped before the cast, since a plain narrowing would turn 4294967296 into 0.
      if (action.layer != 0)
        layer.max_height = static_cast<std::uint32_t>(std::min<std::uint64_t>(action.layer, UINT32_MAX));
      layer.stream = action.stream;
      send_command(layer);
      break;
    }
    case k::Select:
      // Selecting the selected stream again clears the selection.
      if (selected_stream == action.stream)
        selected_stream.reset();
      else
        selected_stream = action.stream;
      break;
    case k::Fullscreen:
      // Leaving ignores the action's stream: whatever is in fullscreen now is left.
      if (fullscreen)
        leave_fullscreen(&ctx);
      else
        enter_fullscreen(ctx, action.stream, false);
      break;
    case k::StopWatching:
      // The selection is dropped first, so it does not keep naming a stream that is about to go.
      if (selected_stream == action.stream) selected_stream.reset();
      send_command(cmd::StopWatching{action.stream});
      break;
    case k::Mute:
      if (room_muted) {
        // The room's mute wins; the stream's own choice comes back when the room is unmuted.
        saved_mutes[action.stream] = action.flag != 0;
        send_command(cmd::SetMuted{action.stream, true});
      } else {
        send_command(cmd::SetMuted{action.stream, action.flag != 0});
      }
      break;
    case k::OpenStats:
      room_view.stats_target = FeedKey::of_stream(action.stream);
      stats_sheet_open = true;
      break;
    case k::SaveClip:
      send_command(cmd::SaveClip{cmd::ClipOfStream{action.stream}});
      break;
    case k::Volume:
      send_command(cmd::SetVolume{action.stream, std::clamp(action.value, 0.0f, 1.0f)});
      break;
    case k::ReleaseCapture: release_input_capture(ctx); break;
    case k::PauseCapture: pause_input_capture(ctx); break;
    case k::ResumeCapture: resume_input_capture(ctx); break;
    case k::ReleaseControl:
      send_command(cmd::RevokeControl{std::nullopt, action.stream});
      break;
    case k::MouseMode:
      // Modes run from 0 to 2; anything higher is dropped before it can be stored.
      if (action.flag > 2) break;
      mouse_modes[action.stream] = action.flag;
      // The choice is remembered for the stream in any case, but a running capture changes only if
      // it belongs to that stream. While it is paused the cursor grab stays as it is.
      if (input_capture && input_capture->stream == action.stream) {
        input_capture->mouse_mode = action.flag;
        // The new mode needs its grab: relative motion only arrives with the cursor locked.
        if (!input_capture->paused)
          ctx.send_viewport_command(ui::viewport::SetCursorGrab{input_capture->relative() ? ui::CursorGrab::Locked
                                                                                          : ui::CursorGrab::None});
      }
      break;
    case k::SetHostCursor:
      // The bound is checked before the cast, so a value past the last enumerator leaves the
      // setting unchanged.
      if (action.flag <= static_cast<std::uint8_t>(settings::HostCursor::Hidden))
        user_settings.host_cursor = static_cast<settings::HostCursor>(action.flag);
      break;
    case k::SetStatsOverlay:
      if (action.flag <= static_cast<std::uint8_t>(settings::Overlay::Detailed))
        user_settings.stats_overlay = static_cast<settings::Overlay>(action.flag);
      break;
    case k::SwitchMonitor:
      // Only a Closed outcome ends the capture; after any other outcome it goes on.
      if (send_input_batch(action.stream, {RemoteInputEvent{protocol::ControlMessage::SwitchMonitor{1}}}) ==
          InputSendOutcome::Closed)
        end_input_capture(ctx);
      break;
    default: break;
  }
}

void apply_viewer_action(App& app, ui::UiContext& ctx, const ViewerAction& action) {
  app.run_viewer_action(ctx, action);
}

void App::toggle_room_audio(const session::SessionStatus& status) {
  room_muted = !room_muted;
  if (room_muted) {
    // Each stream's choice is saved before its mute is sent. With A audible and B muted, the map
    // holds A false and B true while both are told to mute; unmuting the room later sends A false
    // and B true.
    for (const auto& watched : status.watching) {
      saved_mutes[watched.stream] = watched.muted;
      send_command(session::command::SetMuted{watched.stream, true});
    }
    return;
  }
  // The exchange empties the map before the first command goes out, so the loop runs over its own
  // copy and the next room mute starts with no old choices.
  for (const auto& [stream, muted] : std::exchange(saved_mutes, {}))
    send_command(session::command::SetMuted{stream, muted});
}

PeerBadges peer_badges_of(const theme::Palette& palette, const std::string& name, const session::WatchedStream& stream,
                          std::uint8_t grant, bool keyboard_mouse) {
  PeerBadges badges;
  badges.name = name;
  // Upper case can be longer than the character it came from: "ß" becomes "SS", so the initial is
  // a string and not a single character.
  badges.initial = name.empty() ? std::string("?") : theme::upper_full(badge_first_character(name));
  // An empty route gives no chip; any route other than exactly "p2p" is shown as SFU.
  if (!stream.route.empty())
    badges.chips.push_back(stream.route == "p2p" ? BadgeChip{"P2P", kP2pChip} : BadgeChip{"SFU", palette.stroke_strong});
  if (grant != 0)
    badges.chips.push_back(keyboard_mouse ? BadgeChip{"CONTROLANDO", kControllingChip} : BadgeChip{"JOGANDO", kPlayingChip});
  return badges;
}

void peer_badges(ui::UiContext& ctx, const PanelTable& panels, const PeerBadges& badges) {
  const auto& palette = theme::Palette::for_theme(ctx.theme());
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float row = 24;
  // Radius 12 around a centre 12 pixels in from the left and top fills the 24 pixel row exactly.
  list->AddCircleFilled({at.x + 12, at.y + 12}, 12, palette.blue_bg.packed(), 24);
  ImFont* initial_font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 11);
  const ImVec2 initial_size = initial_font->CalcTextSizeA(11, 1000, 0, badges.initial.c_str());
  // Half the measured text size is taken off the circle's centre, which centres initials of any
  // width.
  list->AddText(initial_font, 11, {at.x + 12 - initial_size.x / 2, at.y + 12 - initial_size.y / 2},
                palette.text.packed(), badges.initial.c_str());
  float x = at.x + row + 8;
  ImFont* name_font = theme::font_for(ctx, theme::FontFamily::InterSemiBold, 13);
  const ImVec2 name_size = name_font->CalcTextSizeA(13, 1000, 0, badges.name.c_str());
  list->AddText(name_font, 13, {x, at.y + (row - name_size.y) / 2}, palette.text.packed(), badges.name.c_str());
  x += name_size.x + 8;
  for (const auto& chip : badges.chips) {
    const float width = ImGui::CalcTextSize(chip.text.c_str()).x + 12;
    // The 18 pixel chip sits 3 pixels down, centred in the row of 24. Without a chip_label entry
    // nothing is painted, yet x still advances and the space stays reserved.
    if (panels.chip_label) panels.chip_label(ctx, chip.text, chip.colour, ui::Rect::from_size({x, at.y + 3}, {width, 18}));
    x += width + 6;
  }
  // Draw list calls do not move ImGui's cursor, so this item claims the row. A name 60 wide and
  // one chip text 20 wide give 32 + 60 + 8 + 32 + 6 = 138 pixels.
  ImGui::Dummy({x - at.x, row});
}

}  // namespace tavimo::app

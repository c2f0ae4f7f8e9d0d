/*
 * Drives a UiContext with scripted input instead of a window. The push helpers fill a queue,
 * frame() hands the whole queue to one begin/draw/end cycle and gathers the outcome in last_, and
 * the click-by-label and click-by-id calls look up their target there, so a frame must have drawn
 * the node first.
 */
#include "app/ui/toolkit/frame_runner.hpp"

#include <utility>
#include <imgui.h>

#include "app/ui/toolkit/draw_query.hpp"

namespace tavimo::ui {

HeadlessRunner::HeadlessRunner(core::ManualClock& clock) : HeadlessRunner(clock, Options{}) {}

HeadlessRunner::HeadlessRunner(core::ManualClock& clock, Options options, std::unique_ptr<TextureManager> textures)
    : clock_(&clock), options_(options), ui_(std::make_unique<UiContext>(clock, std::move(textures))) {
  // The lambda shares ownership of the string, so it reads whatever text the clipboard holds at
  // the time of the call.
  ui_->set_clipboard_reader([text = clipboard_] { return *text; });
}

void HeadlessRunner::press_key(int key, Modifiers mods) {
  // The press takes the same key_to_event path as a real window's key callback, here with no paste
  // text.
  push(key_to_event(key, key, true, false, mods, {}));
  push(KeyEvent{key, key, false, false, mods});
}

void HeadlessRunner::type_text(std::string text) { push(TextEvent{std::move(text)}); }

void HeadlessRunner::move_pointer(Vec2 pos) { push(PointerMovedEvent{pos}); }

void HeadlessRunner::click_at(Vec2 pos, int button) {
  push(PointerMovedEvent{pos});
  push(PointerButtonEvent{pos, button, true, {}});
  push(PointerButtonEvent{pos, button, false, {}});
}

bool HeadlessRunner::click(std::string_view label, std::optional<AccessRole> role) {
  const AccessNode* node = last_.record.find(label, role);
  if (!node) return false;
  click_at(node->rect.center());
  return true;
}

bool HeadlessRunner::click(Id id) {
  const AccessNode* node = last_.record.find(id);
  if (!node) return false;
  click_at(node->rect.center());
  return true;
}

const FrameResult& HeadlessRunner::frame(const std::function<void(UiContext&)>& draw) {
  RawInput input;
  input.events = std::exchange(queued_, {});
  input.pixels_per_point = options_.pixels_per_point;
  input.framebuffer_size = {static_cast<std::uint32_t>(options_.size.x), static_cast<std::uint32_t>(options_.size.y)};
  // Pixels become points: 1280x720 at 2 pixels per point is a 640x360 screen.
  input.screen_rect = Rect::from_size({0, 0}, options_.size * (1 / options_.pixels_per_point));
  input.focused = options_.viewport.focused.value_or(true);
  ViewportInfo info = options_.viewport;
  info.pixels_per_point = options_.pixels_per_point;
  if (!info.inner_rect) info.inner_rect = input.screen_rect;
  ui_->begin_frame(std::move(input), info);
  if (draw) draw(*ui_);
  last_ = FrameResult{};
  last_.record = ui_->access();
  last_.causes = ui_->repaint_causes();
  last_.copied = ui_->copied_text();
  if (last_.copied) *clipboard_ = *last_.copied;
  last_.output = ui_->end_frame();
  // Commands and the deadline are read after end_frame, so whatever that call adds is included.
  last_.commands = ui_->take_viewport_commands();
  last_.repaint_deadline = ui_->repaint_signal()->deadline();
  return last_;
}

const FrameResult& HeadlessRunner::frames_until_idle(const std::function<void(UiContext&)>& draw, int limit) {
  frame(draw);
  // The first frame runs whatever the limit; with 8, up to seven more follow while input is held
  // back.
  for (int i = 1; i < limit && ui_->has_held_input(); ++i) frame(draw);
  return last_;
}

std::optional<Color32> HeadlessRunner::fill_color_at(Vec2 point) const {
  if (!last_.output.draw_data) return std::nullopt;
  ImVec2 white = const_cast<UiContext&>(*ui_).font_atlas().TexUvWhitePixel;
  return last_solid_fill_at(*last_.output.draw_data, point, {white.x, white.y});
}

}  // namespace tavimo::ui

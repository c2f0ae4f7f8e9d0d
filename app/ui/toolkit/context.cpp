/*
 * Wraps one Dear ImGui context and drives it frame by frame. begin_frame takes the time and
 * viewport, runs the registered work, refreshes fonts and style, feeds the input events and starts
 * the ImGui frame; end_frame renders and hands over draw data, texture changes and paint
 * callbacks. Key state is kept here as well as in ImGui, so a consumed shortcut can be hidden from
 * widgets. Methods that may run while another ImGui context is current switch to this one and then
 * restore the other.
 */
#include "app/ui/toolkit/context.hpp"

#include <utility>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>

#include "core/overloaded.hpp"

namespace tavimo::ui {

namespace {

const char* imgui_get_clipboard(void* user) { return static_cast<UiContext*>(user)->clipboard_for_imgui(); }
void imgui_set_clipboard(void* user, const char* text) {
  static_cast<UiContext*>(user)->set_clipboard_from_imgui(text);
}

// Relies on the key codes from LeftShift to RightSuper being contiguous and holding only
// modifiers.
bool is_modifier_key(int key) { return key >= keys::LeftShift && key <= keys::RightSuper; }

// 512 is the length of ImGui's KeysDown array and of the key arrays indexed here.
bool key_index_ok(int key) { return key >= 0 && key < 512; }

}  // namespace

UiContext::UiContext(const core::Clock& clock, std::unique_ptr<TextureManager> textures)
    : clock_(&clock),
      textures_(textures ? std::move(textures) : std::make_unique<TextureManager>()),
      repaint_(std::make_shared<RepaintSignal>(clock)) {
  // Remembered so that building a second context doesn't take over from the one in use. With none
  // before it, the new context stays current.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  imgui_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  // Null names stop ImGui from reading or writing its settings and log files.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.BackendPlatformName = "tavimo-ui";
  // The UI renderer honours ImDrawCmd::VtxOffset (16-bit indices, large lists).
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.GetClipboardTextFn = imgui_get_clipboard;
  io.SetClipboardTextFn = imgui_set_clipboard;
  // The clipboard functions cast this pointer back to UiContext, so the object must keep its
  // address while ImGui uses it.
  io.ClipboardUserData = this;
  const std::pair<int, int> map[] = {
      {ImGuiKey_Tab, keys::Tab},         {ImGuiKey_LeftArrow, keys::Left},  {ImGuiKey_RightArrow, keys::Right},
      {ImGuiKey_UpArrow, keys::Up},      {ImGuiKey_DownArrow, keys::Down},  {ImGuiKey_PageUp, keys::PageUp},
      {ImGuiKey_PageDown, keys::PageDown}, {ImGuiKey_Home, keys::Home},     {ImGuiKey_End, keys::End},
      {ImGuiKey_Insert, keys::Insert},   {ImGuiKey_Delete, keys::Delete},   {ImGuiKey_Backspace, keys::Backspace},
      {ImGuiKey_Space, keys::Space},     {ImGuiKey_Enter, keys::Enter},     {ImGuiKey_Escape, keys::Escape},
      {ImGuiKey_KeyPadEnter, keys::KeypadEnter}, {ImGuiKey_A, keys::A},     {ImGuiKey_C, keys::C},
      {ImGuiKey_V, keys::V},             {ImGuiKey_X, keys::X},             {ImGuiKey_Y, keys::Y},
      {ImGuiKey_Z, keys::Z},
  };
  // Tells ImGui which KeysDown index stands for each of its named keys. That array is filled by
  // our own key codes in begin_frame.
  for (auto [imgui_key, key] : map) io.KeyMap[imgui_key] = key;
  // Slot 0 is dark and slot 1 light. theme_style and begin_frame depend on that order.
  styles_[0] = std::make_unique<ImGuiStyle>();
  ImGui::StyleColorsDark(styles_[0].get());
  styles_[1] = std::make_unique<ImGuiStyle>();
  ImGui::StyleColorsLight(styles_[1].get());
  if (previous) ImGui::SetCurrentContext(previous);
}

UiContext::~UiContext() {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::DestroyContext(imgui_);
  // If this context was the current one, it no longer exists at this point and must not be
  // restored.
  if (previous && previous != imgui_) ImGui::SetCurrentContext(previous);
}

void UiContext::set_system_theme(Theme theme) {
  // The exchange returns the old value, so setting the same theme again asks for no repaint.
  if (system_theme_.exchange(static_cast<std::uint8_t>(theme)) != static_cast<std::uint8_t>(theme)) {
    repaint_->request_repaint("system theme");
  }
}

Theme UiContext::theme() const {
  switch (preference_) {
    case ThemePreference::Dark: return Theme::Dark;
    case ThemePreference::Light: return Theme::Light;
    case ThemePreference::System: return system_theme();
  }
  return Theme::Dark;
}

void UiContext::set_theme_styles(const ImGuiStyle& dark, const ImGuiStyle& light) {
  *styles_[0] = dark;
  *styles_[1] = light;
}

const ImGuiStyle& UiContext::theme_style(Theme theme) const { return *styles_[theme == Theme::Dark ? 0 : 1]; }

void UiContext::make_current() { ImGui::SetCurrentContext(imgui_); }

ImFontAtlas& UiContext::font_atlas() {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui_);
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  if (previous) ImGui::SetCurrentContext(previous);
  return atlas;
}

double UiContext::time() const {
  // Zero before the first frame and also during it, since both times are then equal.
  if (!first_frame_) return 0;
  return std::chrono::duration<double>(frame_time_ - *first_frame_).count();
}

void UiContext::build_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  if (io.Fonts->Fonts.empty()) io.Fonts->AddFontDefault();
  // Drops the cached pixels, so the next call rebuilds the atlas with the fonts now registered.
  io.Fonts->ClearTexData();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  ImageRgba image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  // ImGui owns the pixel buffer, so the image takes a copy at four bytes a pixel: 512 × 256 needs
  // 524,288 bytes. Starting the product with size_t keeps it out of int arithmetic.
  image.pixels.assign(pixels, pixels + std::size_t(width) * height * 4);
  // The old atlas (if any) is freed when its handle is replaced.
  font_texture_ = textures_->load("font-atlas", std::move(image), TextureOptions{});
  io.Fonts->SetTexID(font_texture_.id().to_imgui());
  fonts_dirty_ = false;
}

void UiContext::begin_frame(RawInput input, const ViewportInfo& info) {
  make_current();
  ImGuiIO& io = ImGui::GetIO();
  auto now = clock_->now();
  float dt = last_frame_ ? std::chrono::duration<float>(now - *last_frame_).count() : 1.0f / 60.0f;
  // ImGui needs a positive step, and two frames can read the same clock value. The first frame has
  // no predecessor and counts as 1/60 s.
  io.DeltaTime = dt > 1e-5f ? dt : 1e-5f;
  if (!first_frame_) first_frame_ = now;
  last_frame_ = now;
  frame_time_ = now;
  ++frame_number_;
  causes_ = repaint_->take_for_frame(now);

  viewport_ = info;
  pixels_per_point_ = input.pixels_per_point > 0 ? input.pixels_per_point : 1.0f;
  screen_rect_ = input.screen_rect;
  framebuffer_size_ = input.framebuffer_size;
  io.DisplaySize = ImVec2(screen_rect_.width(), screen_rect_.height());
  io.DisplayFramebufferScale = ImVec2(pixels_per_point_, pixels_per_point_);
  // Runs before the font and style steps, so a font or theme change made here applies to this
  // frame. The key presses and events still held are those of the previous frame.
  for (auto& work : before_frame_) work(*this);
  if (fonts_dirty_) build_fonts();
  // Copies the whole style each frame, so direct edits to ImGui's style last only until the next
  // one.
  ImGui::GetStyle() = *styles_[theme() == Theme::Dark ? 0 : 1];

  // Only per-frame facts are reset from here on. Held keys, buttons, modifiers and the pointer
  // position carry over, because their events may have come many frames ago.
  presses_.clear();
  button_pressed_ = {};
  button_released_ = {};
  scroll_ = {};
  motion_ = {};
  zoom_delta_ = 1.0f;
  fed_events_.clear();
  copied_.reset();
  access_.nodes.clear();
  commands_.clear();
  callbacks_.clear();
  if (input.focused) focused_ = input.focused;

  // Events held back last frame go first, which preserves the order in which they happened.
  std::vector<RawEvent> events = std::exchange(carried_, {});
  for (auto& e : input.events) events.push_back(std::move(e));
  std::array<bool, 512> touched_keys{};
  std::array<bool, 5> touched_buttons{};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const RawEvent& e = events[i];
    int key = -1, button = -1;
    if (auto k = std::get_if<KeyEvent>(&e); k && !k->repeat) key = k->logical;
    else if (std::holds_alternative<CopyEvent>(e)) key = keys::C;
    else if (std::holds_alternative<CutEvent>(e)) key = keys::X;
    else if (std::holds_alternative<PasteEvent>(e)) key = keys::V;
    else if (auto b = std::get_if<PointerButtonEvent>(&e)) button = b->button;
    // ImGui sees one state per key and frame, so a second change would erase the first. Press,
    // release, press of A in one batch therefore takes three frames. Repeats leave `key` at -1 and
    // are not held back, and a copy event counts as the C key.
    bool blocked = (key_index_ok(key) && touched_keys[key]) || (button >= 0 && button < 5 && touched_buttons[button]);
    if (blocked) {
      // The blocked event and everything after it wait together, so later text or clicks can't
      // overtake it. The loop must end here because those events have been moved out.
      carried_.assign(std::make_move_iterator(events.begin() + i), std::make_move_iterator(events.end()));
      repaint_->request_repaint("input held for the next frame");
      break;
    }
    if (key_index_ok(key)) touched_keys[key] = true;
    if (button >= 0 && button < 5) touched_buttons[button] = true;
    feed(e);
    fed_events_.push_back(e);
  }

  // Keys hidden by consume_key look released to ImGui, although down_ still knows they are held.
  for (int k = 0; k < 512; ++k) io.KeysDown[k] = down_[k] && !hidden_[k];
  for (int b = 0; b < 5; ++b) io.MouseDown[b] = buttons_[b];
  io.KeyCtrl = mods_.ctrl;
  io.KeyShift = mods_.shift;
  io.KeyAlt = mods_.alt;
  io.KeySuper = mods_.super;
  // ImGui reads -FLT_MAX as having no mouse position.
  io.MousePos = pointer_ ? ImVec2(pointer_->x, pointer_->y) : ImVec2(-FLT_MAX, -FLT_MAX);
  io.MouseWheel = scroll_.y / kPointsPerWheelLine;
  io.MouseWheelH = scroll_.x / kPointsPerWheelLine;
  ImGui::NewFrame();
  in_frame_ = true;
}

bool UiContext::feed(const RawEvent& event) {
  ImGuiIO& io = ImGui::GetIO();
  auto update_mods = [&](Modifiers m, int key) {
    // For a modifier key, the event's own flags are ignored and the tracked keys decide. Releasing
    // LeftControl while the event still reports ctrl thus clears it, unless RightControl is held.
    bool own = is_modifier_key(key);
    mods_.ctrl = down_[keys::LeftControl] || down_[keys::RightControl] || (!own && m.ctrl);
    mods_.shift = down_[keys::LeftShift] || down_[keys::RightShift] || (!own && m.shift);
    mods_.alt = down_[keys::LeftAlt] || down_[keys::RightAlt] || (!own && m.alt);
    mods_.super = down_[keys::LeftSuper] || down_[keys::RightSuper] || (!own && m.super);
  };
  auto press = [&](int key, Modifiers m) {
    if (key_index_ok(key)) down_[key] = true;
    update_mods(m, key);
    // Stores the event's own modifiers, which consume_key compares exactly. Copy, cut and paste
    // pass kCtrl, so they match like typed shortcuts.
    presses_.push_back(KeyPress{key, m, false});
  };
  std::visit(core::Overloaded{
                 [&](const KeyEvent& k) {
                   if (k.pressed) {
                     press(k.logical, k.mods);
                   } else {
                     // Releasing also ends the hiding, so the next press of the key reaches ImGui
                     // again.
                     if (key_index_ok(k.logical)) down_[k.logical] = hidden_[k.logical] = false;
                     update_mods(k.mods, k.logical);
                   }
                 },
                 [&](const TextEvent& t) { io.AddInputCharactersUTF8(t.text.c_str()); },
                 [&](const CopyEvent&) { press(keys::C, kCtrl); },
                 [&](const CutEvent&) { press(keys::X, kCtrl); },
                 [&](const PasteEvent& p) {
                   paste_text_ = p.text;
                   press(keys::V, kCtrl);
                 },
                 [&](const PointerMovedEvent& m) { pointer_ = m.pos; },
                 [&](const PointerButtonEvent& b) {
                   pointer_ = b.pos;
                   // The position above is updated even for a button outside the five tracked
                   // ones.
                   if (b.button < 0 || b.button >= 5) return;
                   buttons_[b.button] = b.pressed;
                   (b.pressed ? button_pressed_ : button_released_)[b.button] = true;
                   update_mods(b.mods, -1);
                 },
                 [&](const PointerGoneEvent&) { pointer_.reset(); },
                 [&](const MouseMotionEvent& m) { motion_ = motion_ + m.delta; },
                 [&](const WheelEvent& w) {
                   // Converts to points: lines use a fixed factor, and one page is the height of
                   // the screen.
                   float per = w.unit == WheelUnit::Point ? 1.0f
                               : w.unit == WheelUnit::Line ? kPointsPerWheelLine
                                                           : screen_rect_.height();
                   Vec2 points = w.delta * per;
                   if (w.mods.ctrl) {
                     // The exponential makes steps multiply, so opposite scrolls cancel: 100
                     // points give about 1.65 and -100 about 0.61.
                     zoom_delta_ *= std::exp(points.y / 200.0f);
                   } else {
                     scroll_ = scroll_ + points;
                   }
                 },
                 [&](const FocusEvent& f) {
                   focused_ = f.focused;
                   io.AddFocusEvent(f.focused);
                 },
                 [&](const ScreenshotEvent&) {},
             },
             event);
  return true;
}

FrameOutput UiContext::end_frame() {
  make_current();
  ImGui::Render();
  in_frame_ = false;
  FrameOutput out;
  // ImGui owns this data, and it stays valid only until the next NewFrame.
  out.draw_data = ImGui::GetDrawData();
  out.textures = textures_->take_delta();
  // The draw lists hold raw pointers to these commands, so the output must be kept until drawing
  // is done. Moving the container leaves the commands at their addresses.
  out.paint_callbacks = std::move(callbacks_);
  callbacks_.clear();
  out.pixels_per_point = pixels_per_point_;
  out.framebuffer_size = framebuffer_size_;
  return out;
}

bool UiContext::key_pressed(int key) const {
  for (const auto& p : presses_) {
    if (p.key == key && !p.consumed) return true;
  }
  return false;
}

bool UiContext::key_pressed(Modifiers mods, int key) const {
  for (const auto& p : presses_) {
    if (p.key == key && p.mods == mods && !p.consumed) return true;
  }
  return false;
}

bool UiContext::key_down(int key) const { return key_index_ok(key) && down_[key] && !hidden_[key]; }

bool UiContext::consume_key(Modifiers mods, int key) {
  for (auto& p : presses_) {
    // The modifiers must match exactly, so Ctrl+Shift+C doesn't satisfy a request for Ctrl+C. Each
    // call takes a single press.
    if (p.key != key || p.mods != mods || p.consumed) continue;
    p.consumed = true;
    if (key_index_ok(key) && down_[key]) {
      hidden_[key] = true;
      // NewFrame has already read the keys by now, so the key and its durations are reset by hand;
      // -1 is ImGui's value for a key that is not down. Before the frame, begin_frame's own filter
      // is enough.
      if (in_frame_) {
        ImGuiContext* previous = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(imgui_);
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[key] = false;
        io.KeysDownDuration[key] = -1.0f;
        io.KeysDownDurationPrev[key] = -1.0f;
        if (previous) ImGui::SetCurrentContext(previous);
      }
    }
    return true;
  }
  return false;
}

bool UiContext::focus_taken() const {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui_);
  ImGuiContext& g = *imgui_;
  // WantTextInput is worked out in NewFrame, so the second test also catches a text field that
  // became active during this frame.
  bool taken = g.IO.WantTextInput || (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID);
  if (previous) ImGui::SetCurrentContext(previous);
  return taken;
}

bool UiContext::pointer_pressed(int button) const { return button >= 0 && button < 5 && button_pressed_[button]; }
bool UiContext::pointer_released(int button) const { return button >= 0 && button < 5 && button_released_[button]; }
bool UiContext::pointer_down(int button) const { return button >= 0 && button < 5 && buttons_[button]; }

bool UiContext::double_clicked(int button) const {
  if (button < 0 || button >= 5) return false;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui_);
  bool d = ImGui::GetIO().MouseDoubleClicked[button];
  if (previous) ImGui::SetCurrentContext(previous);
  return d;
}

bool UiContext::input_active() const { return !fed_events_.empty() || scroll_.x != 0 || scroll_.y != 0; }

void UiContext::add_paint_callback(ImDrawList* list, Rect rect, std::shared_ptr<decode::PaintCallback> callback) {
  auto command = std::make_unique<PaintCallbackCommand>(PaintCallbackCommand{std::move(callback), rect});
  // The list gets a raw pointer while callbacks_ takes ownership below; the command itself doesn't
  // move when its unique_ptr does.
  list->AddCallback(&paint_callback_marker, command.get());
  // Custom painting may change the graphics state, so the renderer is told to restore its own
  // before the next widgets.
  list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  callbacks_.push_back(std::move(command));
}

// Empty on purpose: its address is the tag by which paint_callback_of recognises these commands.
void paint_callback_marker(const ImDrawList*, const ImDrawCmd*) {}

const PaintCallbackCommand* paint_callback_of(const ImDrawCmd& cmd) {
  // Other callbacks, such as the reset marker, carry different user data, so the cast is valid
  // only after this check.
  if (cmd.UserCallback != &paint_callback_marker) return nullptr;
  return static_cast<const PaintCallbackCommand*>(cmd.UserCallbackData);
}

}  // namespace tavimo::ui

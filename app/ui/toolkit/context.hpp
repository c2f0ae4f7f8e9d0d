#pragma once
// The UI context of one window: an ImGui context fed from our raw input, with the frame's queries, UI
// memory, managed textures, repaint requests, viewport commands, paint callbacks and access record.
//
// A frame: begin_frame(raw input after the hook, viewport info) → widgets → end_frame() → FrameOutput.
// ImGui 1.86 sees input as states, so a press and a release of one key or button in one frame are fed over
// two frames (the rest of the events wait for the next frame, which is requested at once).
#include <utility>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/toolkit/access.hpp"
#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/memory.hpp"
#include "app/ui/toolkit/painter.hpp"
#include "app/ui/toolkit/raw_input.hpp"
#include "app/ui/toolkit/repaint.hpp"
#include "app/ui/toolkit/textures.hpp"
#include "app/ui/toolkit/viewport.hpp"
#include "core/clock.hpp"

struct ImGuiContext;
struct ImFontAtlas;
struct ImGuiStyle;

namespace tavimo::ui {

enum class Theme : std::uint8_t { Dark, Light };
enum class ThemePreference : std::uint8_t { Dark, Light, System };

class UiContext {
public:
  // `textures` null: a plain TextureManager.
  explicit UiContext(const core::Clock& clock, std::unique_ptr<TextureManager> textures = nullptr);
  ~UiContext();
  UiContext(const UiContext&) = delete;
  UiContext& operator=(const UiContext&) = delete;

  // --- the frame
  // `input.pixels_per_point` is the window's content scale; the zoom factor multiplies it.
  void begin_frame(RawInput input, const ViewportInfo& info);
  FrameOutput end_frame();
  bool in_frame() const { return in_frame_; }
  // Input held back for the next frame (a second change of one key or button).
  bool has_held_input() const { return !carried_.empty(); }
  // Makes this context ImGui's current one (begin_frame does).
  void make_current();
  ImGuiContext* imgui() const { return imgui_; }
  ImFontAtlas& font_atlas();
  // Fonts were added or changed: the atlas is rebuilt and uploaded before the next frame.
  void fonts_changed() { fonts_dirty_ = true; }
  // Runs at the start of every frame before the font atlas is built (fonts may be added then).
  void add_before_frame(std::function<void(UiContext&)> work) { before_frame_.push_back(std::move(work)); }

  const core::Clock& clock() const { return *clock_; }
  core::Instant frame_time() const { return frame_time_; }
  // Seconds since the first frame.
  double time() const;
  std::uint64_t frame_number() const { return frame_number_; }

  // --- themes: a style per theme; each frame draws with the one the preference selects (System: the
  // desktop's, which any thread may report).
  void set_theme_preference(ThemePreference preference) { preference_ = preference; }
  ThemePreference theme_preference() const { return preference_; }
  void set_system_theme(Theme theme);  // any thread; asks for a repaint
  Theme system_theme() const { return static_cast<Theme>(system_theme_.load()); }
  // The theme this frame draws with.
  Theme theme() const;
  void set_theme_styles(const ImGuiStyle& dark, const ImGuiStyle& light);
  // The installed style of a theme (ImGui's default dark or light one before set_theme_styles).
  const ImGuiStyle& theme_style(Theme theme) const;

  // --- scale and screen
  float zoom_factor() const { return zoom_; }
  void set_zoom_factor(float zoom) { zoom_ = zoom; }
  float pixels_per_point() const { return pixels_per_point_; }
  Rect screen_rect() const { return screen_rect_; }
  const ViewportInfo& viewport() const { return viewport_; }

  // --- input queries (this frame)
  const std::vector<RawEvent>& events() const { return fed_events_; }
  bool key_pressed(int key) const;                  // any modifiers
  bool key_pressed(Modifiers mods, int key) const;  // exactly these modifiers
  bool key_down(int key) const;
  // A press of `key` with exactly `mods` this frame: true once, and later widgets no longer see it.
  bool consume_key(Modifiers mods, int key);
  Modifiers modifiers() const { return mods_; }
  // A widget holds the keyboard (a text field is being edited).
  bool focus_taken() const;
  std::optional<Vec2> pointer_pos() const { return pointer_; }
  bool pointer_pressed(int button = 0) const;
  bool pointer_released(int button = 0) const;
  bool pointer_down(int button = 0) const;
  bool double_clicked(int button = 0) const;
  // The frame had input events, or scrolled.
  bool input_active() const;
  Vec2 scroll_delta() const { return scroll_; }  // points
  // Ctrl+wheel: the zoom factor's change this frame (1 for none), exp(points / 200) per event.
  float zoom_delta() const { return zoom_delta_; }
  Vec2 raw_motion() const { return motion_; }
  bool focused() const { return focused_.value_or(true); }

  // --- memory, textures, repaints
  UiMemory& memory() { return memory_; }
  TextureManager& textures() { return *textures_; }
  // Shareable with any thread.
  const std::shared_ptr<RepaintSignal>& repaint_signal() const { return repaint_; }
  void request_repaint(std::string_view reason = {}, std::source_location where = std::source_location::current()) {
    repaint_->request_repaint(reason, where);
  }
  void request_repaint_after(core::Duration delay, std::string_view reason = {},
                             std::source_location where = std::source_location::current()) {
    repaint_->request_repaint_after(delay, reason, where);
  }
  // The causes taken at the start of this frame.
  const std::vector<RepaintCause>& repaint_causes() const { return causes_; }

  // --- viewport commands, clipboard
  void send_viewport_command(ViewportCommand command) { commands_.push_back(std::move(command)); }
  const std::vector<ViewportCommand>& viewport_commands() const { return commands_; }
  std::vector<ViewportCommand> take_viewport_commands() { return std::exchange(commands_, {}); }
  void copy_text(std::string text) { copied_ = std::move(text); }
  // Text copied this frame (by a widget or copy_text), for the window's clipboard.
  const std::optional<std::string>& copied_text() const { return copied_; }
  // How the window's clipboard is read (the shell's window, the headless runner's own text).
  void set_clipboard_reader(std::function<std::string()> reader) { clipboard_reader_ = std::move(reader); }
  // What the clipboard will hold after this frame: this frame's copy, else the window's text; none when
  // the clipboard cannot be read.
  std::optional<std::string> clipboard_text() const {
    if (copied_) return copied_;
    if (clipboard_reader_) return clipboard_reader_();
    return std::nullopt;
  }

  // --- drawing
  // Runs `callback` inside the renderer's pass with `rect` as its viewport, at this point of `list`.
  void add_paint_callback(ImDrawList* list, Rect rect, std::shared_ptr<decode::PaintCallback> callback);

  // --- access record
  void add_access_node(AccessNode node) { access_.nodes.push_back(std::move(node)); }
  const AccessRecord& access() const { return access_; }

  // Called by ImGui's clipboard hooks.
  const char* clipboard_for_imgui() const { return paste_text_.c_str(); }
  void set_clipboard_from_imgui(const char* text) { copied_ = std::string(text ? text : ""); }

private:
  struct KeyPress {
    int key;
    Modifiers mods;
    bool consumed;
  };

  bool feed(const RawEvent& event);
  void build_fonts();

  const core::Clock* clock_;
  ImGuiContext* imgui_ = nullptr;
  ThemePreference preference_ = ThemePreference::Dark;
  std::atomic<std::uint8_t> system_theme_{static_cast<std::uint8_t>(Theme::Dark)};
  std::unique_ptr<ImGuiStyle> styles_[2];
  std::unique_ptr<TextureManager> textures_;
  std::shared_ptr<RepaintSignal> repaint_;
  UiMemory memory_;
  TextureHandle font_texture_;
  bool fonts_dirty_ = true;
  std::vector<std::function<void(UiContext&)>> before_frame_;

  bool in_frame_ = false;
  std::optional<core::Instant> first_frame_, last_frame_;
  core::Instant frame_time_{};
  std::uint64_t frame_number_ = 0;
  float zoom_ = 1.0f;
  float pixels_per_point_ = 1.0f;
  Rect screen_rect_;
  ViewportInfo viewport_;
  std::array<std::uint32_t, 2> framebuffer_size_{};

  std::vector<RawEvent> carried_;     // events held back for the next frame
  std::vector<RawEvent> fed_events_;  // events ImGui saw this frame
  std::array<bool, 512> down_{};      // key states as fed
  std::array<bool, 512> hidden_{};    // consumed keys, hidden from ImGui until released
  std::array<bool, 5> buttons_{};
  std::vector<KeyPress> presses_;
  std::array<bool, 5> button_pressed_{}, button_released_{};
  Modifiers mods_;
  std::optional<Vec2> pointer_;
  Vec2 scroll_, motion_;
  float zoom_delta_ = 1.0f;
  std::optional<bool> focused_;
  std::string paste_text_;
  std::optional<std::string> copied_;
  std::function<std::string()> clipboard_reader_;

  std::vector<RepaintCause> causes_;
  std::vector<ViewportCommand> commands_;
  std::vector<std::unique_ptr<PaintCallbackCommand>> callbacks_;
  AccessRecord access_;
};

}  // namespace tavimo::ui

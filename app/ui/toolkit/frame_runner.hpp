#pragma once
// Frames without a window, for tests and the gallery: a manual clock, scripted input (clicks on access
// nodes, keys, text), and per frame the access record, draw data, textures delta, viewport commands and
// repaint requests; the colour of the last solid fill at a point reads the drawing back.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/toolkit/context.hpp"
#include "core/clock.hpp"

namespace tavimo::ui {

struct FrameResult {
  AccessRecord record;
  FrameOutput output;  // draw data valid until the next frame
  std::vector<ViewportCommand> commands;
  std::vector<RepaintCause> causes;  // taken at the start of the frame
  std::optional<core::Instant> repaint_deadline;  // after the frame
  std::optional<std::string> copied;
};

class HeadlessRunner {
public:
  struct Options {
    Vec2 size{1280, 720};  // pixels
    float pixels_per_point = 1.0f;
    ViewportInfo viewport;  // reported to the UI (its pixels_per_point is set from the above)
  };

  explicit HeadlessRunner(core::ManualClock& clock);
  HeadlessRunner(core::ManualClock& clock, Options options, std::unique_ptr<TextureManager> textures = nullptr);

  UiContext& ui() { return *ui_; }
  core::ManualClock& clock() { return *clock_; }
  Options& options() { return options_; }

  // Input for the next frame (a press and release of one key or button reach the UI over two frames).
  void push(RawEvent event) { queued_.push_back(std::move(event)); }
  void press_key(int key, Modifiers mods = {});  // press and release
  void type_text(std::string text);
  void move_pointer(Vec2 pos);
  void click_at(Vec2 pos, int button = 0);
  // Clicks the centre of the last frame's node with this label (and role); false when there is none.
  bool click(std::string_view label, std::optional<AccessRole> role = std::nullopt);
  bool click(Id id);

  // One frame running `draw` between begin and end.
  const FrameResult& frame(const std::function<void(UiContext&)>& draw);
  // Frames until no input is left over (at most `limit`).
  const FrameResult& frames_until_idle(const std::function<void(UiContext&)>& draw, int limit = 8);
  const FrameResult& last() const { return last_; }

  std::optional<Color32> fill_color_at(Vec2 point) const;

  // The clipboard the frames copy into (a frame's copy replaces it); a test may put another text there.
  const std::string& clipboard() const { return *clipboard_; }
  void set_clipboard(std::string text) { *clipboard_ = std::move(text); }

private:
  core::ManualClock* clock_;
  Options options_;
  std::unique_ptr<UiContext> ui_;
  std::vector<RawEvent> queued_;
  FrameResult last_;
  std::shared_ptr<std::string> clipboard_ = std::make_shared<std::string>();
};

}  // namespace tavimo::ui

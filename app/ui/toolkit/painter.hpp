#pragma once
// What one frame hands to its painter: ImGui's draw data, the textures delta, the paint callbacks kept
// alive for it, and the clear colour. The painter (the UI renderer) applies the delta, then draws the lists.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/decode/paint_callback.hpp"
#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/textures.hpp"

struct ImDrawData;
struct ImDrawCmd;
struct ImDrawList;

namespace tavimo::ui {

// A draw command that runs a paint callback: ImGui's callback carries one bare pointer, to this record,
// which the frame keeps alive until the painter has run.
struct PaintCallbackCommand {
  std::shared_ptr<decode::PaintCallback> callback;
  Rect rect;  // points: the viewport the callback paints into
};

// The user callback function that marks such a command (never called: the renderer recognises it).
void paint_callback_marker(const ImDrawList* list, const ImDrawCmd* cmd);
// The command's paint callback record, or null when the command is not one.
const PaintCallbackCommand* paint_callback_of(const ImDrawCmd& cmd);

struct FrameOutput {
  const ImDrawData* draw_data = nullptr;  // valid until the next frame begins
  TexturesDelta textures;
  std::vector<std::unique_ptr<PaintCallbackCommand>> paint_callbacks;
  std::array<float, 4> clear_color{0, 0, 0, 1};  // straight RGBA, 0..1
  float pixels_per_point = 1.0f;
  std::array<std::uint32_t, 2> framebuffer_size{};  // pixels
};

class FramePainter {
public:
  virtual ~FramePainter() = default;
  // With the window's GL context current; the shell swaps buffers after it.
  virtual void paint(FrameOutput& frame) = 0;
};

// Clears the framebuffer to the clear colour and draws nothing (the shell's painter until a renderer is
// given).
std::unique_ptr<FramePainter> make_clear_painter();

}  // namespace tavimo::ui

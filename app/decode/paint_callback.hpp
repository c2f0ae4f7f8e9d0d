#pragma once
// The seam through which the UI renderer runs drawing of its users inside its own render pass: a store of
// renderer-lifetime objects, and callbacks with three steps (prepare, finish_prepare, paint) in that order.
#include <array>
#include <cstdint>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace tavimo::decode {

// Objects kept for the renderer's life, one per type (e.g. VideoColorResources).
class CallbackStore {
public:
  template <class T>
  T* get() {
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  T& insert(T value) {
    auto item = std::make_shared<T>(std::move(value));
    T& ref = *item;
    items_[std::type_index(typeid(T))] = std::move(item);
    return ref;
  }
  template <class T>
  void erase() {
    items_.erase(std::type_index(typeid(T)));
  }

private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

// Pixel rectangles of the window's framebuffer (GL's origin: bottom left).
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct PaintCallbackInfo {
  PixelRect viewport;  // already set as glViewport by the renderer
  PixelRect clip;      // already set as glScissor (scissor test on)
  std::array<std::uint32_t, 2> target_size{};
};

class PaintCallback {
public:
  virtual ~PaintCallback() = default;
  // Before the render pass: uploads, with the GL context current.
  virtual void prepare(CallbackStore& store, std::array<std::uint32_t, 2> target_size) = 0;
  virtual void finish_prepare(CallbackStore&) {}
  // Inside the render pass, with the viewport and scissor of `info` set.
  virtual void paint(const PaintCallbackInfo& info, CallbackStore& store) = 0;
};

}  // namespace tavimo::decode

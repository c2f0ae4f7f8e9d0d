#pragma once
// The keyboard hook's key source on X11: while installed it grabs the master keyboard with XI2
// (XIGrabDevice), so keys go to the hook and not to local windows, and hands each key event on as a row of
// the key table, with whether it came from the XTEST device and whether it carries the program's tag.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"

namespace tavimo::platform {

struct GrabbedKey {
  std::uint32_t virtual_key = 0;
  std::uint16_t scan = 0;  // 0 for keys outside the key table
  bool extended = false;
  bool up = false;
  bool from_xtest = false;
  bool tagged = false;  // an XTEST event this process injected
};

class X11KeyGrab {
public:
  virtual ~X11KeyGrab() = default;
  virtual std::expected<void, std::string> install() = 0;
  virtual void remove() = 0;
  virtual void dispatch(core::Duration timeout, const std::function<void(const GrabbedKey&)>& on_key) = 0;
  // Left/right Ctrl, Alt, Shift, Win held now (a connection of its own: any thread).
  virtual std::array<bool, 8> modifiers() = 0;
};

// None when no server answers or it lacks XInput 2.
std::unique_ptr<X11KeyGrab> make_x11_key_grab(const std::string& display_name = {});

}  // namespace tavimo::platform

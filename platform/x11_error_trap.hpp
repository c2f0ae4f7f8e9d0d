#pragma once
// While armed on one connection, the process-wide X error handler records that connection's errors here
// instead of logging them, so a caller can test whether its own requests failed (XSync, then `error`).
#include <cstdint>
#include <optional>

struct _XDisplay;

namespace tavimo::platform {

class X11ErrorTrap {
public:
  explicit X11ErrorTrap(_XDisplay* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // The first error code seen since arming or the last `clear`.
  std::optional<std::uint8_t> error() const;
  void clear();

  struct Slot;

private:
  Slot* slot_;
};

}  // namespace tavimo::platform

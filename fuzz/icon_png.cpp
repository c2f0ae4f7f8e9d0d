// Decodes arbitrary bytes as an icon PNG; whatever decodes must hold exactly width x height RGBA pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/tray.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto icon = tavimo::app::decode_icon_png({data, size});
  if (!icon) {
    if (icon.error().empty()) std::abort();
    return 0;
  }
  if (icon->rgba.size() != std::size_t(icon->width) * icon->height * 4) std::abort();
  return 0;
}

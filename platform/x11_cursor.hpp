#pragma once
// The system cursor on X11: the pointer from XQueryPointer on the root, the image from XFixes (fetched only
// when its serial changed). X11 cannot tell whether the cursor is hidden: an image that is fully
// transparent counts as hidden.
#include <memory>
#include <string>

#include "platform/cursor_image.hpp"

namespace tavimo::platform {

// None when no server answers or it lacks XFixes.
std::unique_ptr<CursorSource> make_x11_cursor_source(const std::string& display_name = {});

}  // namespace tavimo::platform

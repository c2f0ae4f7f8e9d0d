#pragma once
// Reading back what a frame drew, for tests without a GPU.
#include <optional>

#include "app/ui/toolkit/geometry.hpp"

struct ImDrawData;

namespace tavimo::ui {

// The colour of the last solid fill covering `point`: a triangle of one colour sampling the atlas's white
// pixel, inside its clip rectangle. Anti-aliasing fringes (mixed colours) never count.
std::optional<Color32> last_solid_fill_at(const ImDrawData& data, Vec2 point, Vec2 white_uv);

}  // namespace tavimo::ui

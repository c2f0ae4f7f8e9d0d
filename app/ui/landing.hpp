#pragma once
// The landing page while the user is not in a room: in a wide window the presentation column beside the
// pre-join column, in a narrow one the pre-join column alone with the brand on top.
#include <string>

#include "app/ui/toolkit/geometry.hpp"

namespace tavimo::ui {
class UiContext;
}
namespace tavimo::theme {
struct Palette;
}

namespace tavimo::app {

class App;

inline constexpr float kLandingWideWidth = 980;
inline constexpr float kLandingCardWidth = 408;

struct LandingLayout {
  bool wide = false;
  ui::Rect hero_column;   // wide only: the filled left column
  ui::Rect hero_content;  // shrunk by 48
  ui::Rect join_column;
  ui::Rect join_content;  // shrunk by 32 (wide) or 20 (narrow)
};
LandingLayout landing_layout(const ui::Rect& area);

// max(value, minimum) rounded to a multiple of 1/32 point.
float landing_space(float value, float minimum);
// The spaces of the columns, from their content height.
float hero_top_space(float height);
float hero_bottom_space(float height);
float join_top_space(float height, bool wide);
float landing_card_width(float available);
std::string landing_platform_line();

void draw_landing_page(App& app, ui::UiContext& ctx, const ui::Rect& area);
void landing_hero(ui::UiContext& ctx, const theme::Palette& palette, const ui::Rect& column);
void landing_join_column(ui::UiContext& ctx, bool wide, const theme::Palette& palette, App& app, const ui::Rect& column);
// The brand tile and wordmark at the layout cursor; returns its rectangle.
ui::Rect brand_row(ui::UiContext& ctx, const theme::Palette& palette);

}  // namespace tavimo::app

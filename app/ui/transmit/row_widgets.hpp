#pragma once
// What the preference rows draw besides text: key caps, the progress bar, compact buttons.
#include <cstdint>
#include <string_view>

#include "app/ui/toolkit/geometry.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui {
enum class Theme : std::uint8_t;
}

namespace tavimo::ui::transmit {

enum class RowButton : std::uint8_t { Primary, Secondary, Quiet };

// The theme's key cap colours.
Color32 key_edge_color(Theme theme);
Color32 key_face_color(Theme theme);
// The progress bar's filled part and its track.
Color32 progress_fill_color(Theme theme);
Color32 progress_track_color(Theme theme);

Response row_button(UiContext& ctx, std::string_view text, RowButton kind, bool enabled = true);
void row_label(UiContext& ctx, std::string_view text);
// A bar of kProgressWidth × kProgressHeight with `fraction` filled and the text beside it.
void progress_bar(UiContext& ctx, float fraction, std::string_view text);

}  // namespace tavimo::ui::transmit

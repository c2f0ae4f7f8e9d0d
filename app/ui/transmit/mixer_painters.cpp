/*
 * Computes the colours, geometry and texts of the mixer's widgets without drawing, so the painters
 * only have to put the results on screen.
 */
#include "app/ui/transmit/mixer_painters.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/ui/toolkit/context.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {

Color32 mixer_button_fill(Color32 background, bool pressed, bool hovered) {
  if (!pressed && !hovered) return background;
  const double k = pressed ? 0.85 : 1.12;
  const auto scale = [k](std::uint8_t c) {
    // Hovered, 200 becomes 224, while 240 would give 269 and stops at 255.
    return static_cast<std::uint8_t>(std::clamp(std::lround(c * k), 0L, 255L));
  };
  return {scale(background.r), scale(background.g), scale(background.b), scale(background.a)};
}

std::uint8_t u8_slider_value(double number) {
  // clamp lets NaN through, and converting that to an integer is undefined.
  if (std::isnan(number)) return 0;
  return static_cast<std::uint8_t>(std::clamp(number, 0.0, 255.0));
}

MixerSliderGeometry mixer_slider_geometry(const Rect& rect, std::uint8_t value) {
  // Leaves 7 at each end for the knob's radius: a width of 114 gives a track of 100, on which
  // value 25 puts the knob 25 from the left.
  const float half = std::max(rect.width() - 14, 1.0f) / 2;
  const Vec2 c = rect.center();
  MixerSliderGeometry g;
  g.track = {{c.x - half, c.y - 2.5f}, {c.x + half, c.y + 2.5f}};
  const float end = g.track.min.x + static_cast<float>(value) * (2 * half) / 100;
  if (value > 0) g.fill = Rect{{g.track.min.x, g.track.min.y}, {end, g.track.max.y}};
  g.knob = {end, c.y};
  return g;
}

MixerMeterModel mixer_meter_model(bool active, float level_db, bool live) {
  MixerMeterModel m;
  m.code = live ? 0x4EDEA3 : 0x8C909F;
  const bool finite = active && std::isfinite(level_db);
  // At exactly -60 the text is already the dash and the bar is empty; -30 fills half of it.
  m.text = finite && level_db > -60 ? fmt::format(fmt::runtime(texts::kMeterDb), level_db) : std::string(texts::kDash);
  if (finite) m.fill = std::clamp((level_db + 60) / 60, 0.0f, 1.0f);
  return m;
}

Color32 mixer_accent(Theme theme) { return Color32::rgb(theme == Theme::Light ? 0x3157C6 : 0x4263D7); }

}  // namespace tavimo::ui::transmit

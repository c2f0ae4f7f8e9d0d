/*
 * Holds the dark and light colour sets as constants and turns a design code into a colour of one
 * of them. The lookup goes through a table pairing codes with pointers to Palette members, so the
 * same code gives a different colour in each theme. The context variant picks the palette from the
 * current theme on each call, so colours must be asked for again after a switch. The list of codes
 * is derived from the same table and cannot drift from it.
 */
#include "app/theme/palette.hpp"

#include <cstddef>

#include "app/ui/toolkit/context.hpp"

namespace tavimo::theme {

namespace {

constexpr Color32 c(std::uint32_t code) { return Color32::rgb(code); }

// The values follow the declaration order of Palette's fields: the fourth, 0x2B2F35, is
// surface_hover. All fields have one type, so a swapped pair still compiles; a field added or
// moved in the header needs the same change in both sets.
constexpr Palette kDark{c(0x101214), c(0x191B1F), c(0x22252A), c(0x2B2F35), c(0x25314A), c(0x15171B), c(0x30343B),
                        c(0x535C69), c(0x4263D7), c(0xECEEF2), c(0xA6ADB8), c(0x737C89), c(0xFFFFFF), c(0x9BAFF4),
                        c(0xB8A4D6), c(0x4263D7), c(0x4A6BDB), c(0x3655C4), c(0x25314A), c(0xC84F5A), c(0x3B252B),
                        c(0x49222C), c(0xF87171), c(0x73C5A6), c(0x20352F), c(0x73C5A6), c(0xD7B779), c(0xD65B66),
                        c(0xE2717B), c(0x0D0F12)};
// `white` and `black` equal those of the dark set, so a code mapped to `white`, such as 0x00285D,
// looks the same in both themes.
constexpr Palette kLight{c(0xF3F4F6), c(0xFFFFFF), c(0xF9FAFB), c(0xE8EBF0), c(0xE9EEF9), c(0xFFFFFF), c(0xDDE1E7),
                         c(0xA6AFBC), c(0x3157C6), c(0x1B2028), c(0x5C6572), c(0x7F8793), c(0xFFFFFF), c(0x3157C6),
                         c(0x70508E), c(0x3157C6), c(0x294AAF), c(0x243F95), c(0xE9EEF9), c(0xB53F4B), c(0xF9E8EA),
                         c(0xE3B4B9), c(0xB53F4B), c(0x216E53), c(0xE4F2EB), c(0x216E53), c(0x825C20), c(0xB53F4B),
                         c(0x98343E), c(0x0D0F12)};

struct CodeField {
  std::uint32_t code;
  Color32 Palette::*field;
};

// The code is a key, not the resulting colour: 0x2563EB maps to `blue`, which is 0x4263D7 in dark
// and 0x3157C6 in light. Several codes may share a field, but a code should appear once, since the
// search stops at its first match.
constexpr CodeField kCodes[] = {
    {0x141822, &Palette::panel_fill},    {0x181C23, &Palette::panel_fill},    {0x181D28, &Palette::surface},
    {0x1C2027, &Palette::surface},       {0x1E293B, &Palette::surface_hover}, {0x222C3F, &Palette::surface_hover},
    {0x262A32, &Palette::surface_hover}, {0x0A0E15, &Palette::field_fill},    {0x252B3B, &Palette::stroke},
    {0x2A303C, &Palette::stroke},        {0x31353D, &Palette::stroke},        {0x334155, &Palette::stroke},
    {0xCBD5E1, &Palette::text},          {0xDFE2ED, &Palette::text},          {0xE2E8F0, &Palette::text},
    {0x8C909F, &Palette::text_weak},     {0x94A3B8, &Palette::text_weak},     {0xC2C6D6, &Palette::text_weak},
    {0x475569, &Palette::text_muted},    {0x5C606F, &Palette::text_muted},    {0x64748B, &Palette::text_muted},
    {0x00285D, &Palette::white},         {0x002E6A, &Palette::white},         {0x93C5FD, &Palette::link},
    {0x2563EB, &Palette::blue},          {0x4D8EFF, &Palette::blue},          {0xADC6FF, &Palette::blue},
    {0x193360, &Palette::blue_bg},       {0x1C2B40, &Palette::blue_bg},       {0x1C3354, &Palette::blue_bg},
    {0x294775, &Palette::blue_bg},       {0x9B353D, &Palette::red},           {0xDC2626, &Palette::red},
    {0x2A1C26, &Palette::red_bg},        {0x49222C, &Palette::red_bg_strong}, {0xF87171, &Palette::red_text},
    {0x164C3B, &Palette::green_bg},      {0x172E2E, &Palette::green_bg},      {0x19413B, &Palette::green_bg},
    {0x203C35, &Palette::green_bg},      {0x34D399, &Palette::green_text},    {0x4EDEA3, &Palette::green_text},
    {0xB45309, &Palette::amber},         {0xD97706, &Palette::amber},         {0xFBBF24, &Palette::amber},
    {0xFFB3AD, &Palette::rose},
};
// The count is repeated in the array types here and in the header. Adding or removing a row stops
// the build until they agree, which also keeps codes_of within the table.
static_assert(std::size(kCodes) == 46);

constexpr std::array<std::uint32_t, 46> codes_of() {
  std::array<std::uint32_t, 46> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kCodes[i].code;
  return out;
}
constexpr auto kCodeList = codes_of();

}  // namespace

const Palette& Palette::dark() { return kDark; }
const Palette& Palette::light() { return kLight; }
const Palette& Palette::for_theme(ui::Theme theme) { return theme == ui::Theme::Dark ? kDark : kLight; }

Color32 palette_color(const Palette& palette, std::uint32_t code) {
  for (const auto& entry : kCodes) {
    if (entry.code == code) return palette.*entry.field;
  }
  // The mask applies only to this fallback. The search compares all 32 bits, so a code with its
  // top byte set misses the table and ends up here.
  return Color32::rgb(code & 0xFFFFFF);
}

Color32 palette_color_for(const ui::UiContext& ctx, std::uint32_t code) {
  return palette_color(Palette::for_theme(ctx.theme()), code);
}

const std::array<std::uint32_t, 46>& design_codes() { return kCodeList; }

}  // namespace tavimo::theme

/*
 * Changes case by giving GLib a repaired copy of the text and copying the result into a
 * std::string.
 */
#include "app/theme/text_case.hpp"

#include <glib.h>

namespace tavimo::theme {

namespace {

template <class F>
std::string map_case(std::string_view text, F mapping) {
  // Both GLib strings are heap allocations owned here, hence the two g_free calls.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* mapped = mapping(valid, -1);
  std::string out(mapped);
  g_free(mapped);
  g_free(valid);
  return out;
}

}  // namespace

std::string upper_full(std::string_view text) { return map_case(text, g_utf8_strup); }
std::string lower_full(std::string_view text) { return map_case(text, g_utf8_strdown); }

char32_t lower_simple(char32_t code_point) {
  // Surrogates and values above 0x10FFFF come back unchanged.
  if (!g_unichar_validate(static_cast<gunichar>(code_point))) return code_point;
  return static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(code_point)));
}

}  // namespace tavimo::theme

/*
 * Formats float and double through one template, so to_chars picks the digits for the value's own
 * width. The raw text is then split at its exponent and rebuilt in the shorter spelling, with ".0"
 * added where the form asks for it.
 */
#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tavimo::core {
namespace {

template <class F>
std::string shortest(F value, FloatForm form) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The longest fixed texts, such as -5e-324 with its 323 zeros after the point, take 327
  // characters and fit.
  char buf[400];
  auto res = form.no_exponent ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                              : std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
  auto e = text.find('e');
  if (e != std::string::npos) {
    // "1e+21" -> "1e21", "1e-07" -> "1e-7"
    std::string mantissa = text.substr(0, e);
    std::string exp = text.substr(e + 1);
    bool negative = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    auto nz = exp.find_first_not_of('0');
    exp = nz == std::string::npos ? "0" : exp.substr(nz);
    // With point_zero, 1e21 becomes 1.0e21: the ".0" belongs before the exponent.
    if (form.point_zero && mantissa.find('.') == std::string::npos) mantissa += ".0";
    return mantissa + "e" + (negative ? "-" : "") + exp;
  }
  if (form.point_zero && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string float_text(double value, FloatForm form) { return shortest(value, form); }
std::string float_text(float value, FloatForm form) { return shortest(value, form); }

}  // namespace tavimo::core

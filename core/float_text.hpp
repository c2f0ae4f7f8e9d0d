#pragma once
// Shortest round-trip decimal texts of floating-point values.
#include <string>

namespace tavimo::core {

struct FloatForm {
  bool point_zero = false;   // whole values get ".0" (120 -> "120.0")
  bool no_exponent = false;  // plain positional digits, never "1e21"
};

// Shortest text that reads back as the same double. Exponents are written without "+" or leading
// zeros ("1e21", "1e-7"). Non-finite values give "inf", "-inf" or "NaN".
std::string float_text(double value, FloatForm form = {});
// The same for the 32-bit value itself (0.1f gives "0.1"); widen first to get the double's digits.
std::string float_text(float value, FloatForm form = {});

}  // namespace tavimo::core

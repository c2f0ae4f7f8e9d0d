/*
 * Converts between half and single precision by integer work on the bit patterns, with separate
 * paths for infinity and NaN, normal and subnormal values.
 */
#pragma once
// IEEE 754 half-precision floats (the 16-bit channels of scRGB desktop frames), exact both ways.
#include <bit>
#include <cstdint>

namespace tavimo::capture {

inline float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
  const std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);  // infinity, NaN
  } else if (exp != 0) {
    // 112 is the difference of the exponent biases, 127 - 15: 0x3C00 has exponent 15, which
    // becomes 127, giving 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // Each shift towards the implicit leading bit lowers the exponent by one. A mantissa of 1
    // takes ten shifts, so e ends at 103 and the value is 2^-24.
    std::uint32_t e = 113;
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mant & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

// Round to nearest even; overflow gives infinity, NaN stays NaN.
inline std::uint16_t float_to_half(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t abs = x & 0x7FFFFFFFu;
  if (abs >= 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7C00u | (abs > 0x7F800000u ? 0x200u : 0u));
  if (abs >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds past 65504
  if (abs < 0x38800000u) {                                                   // below the smallest normal
    // Below 2^-25, half the smallest subnormal, everything rounds to a signed zero.
    if (abs < 0x33000000u) return sign;
    const std::uint32_t e = abs >> 23;
    const std::uint32_t m = (abs & 0x7FFFFFu) | 0x800000u;
    const std::uint32_t shift = 126 - e;
    std::uint32_t half = m >> shift;
    const std::uint32_t rest = m & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t v = abs - 0x38000000u;  // rebias 127 -> 15
  const std::uint32_t rest = v & 0x1FFFu;
  v >>= 13;
  // A carry out of the mantissa moves into the exponent, which is the correct next value; the
  // 65520 check above keeps it from reaching infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (v & 1))) ++v;
  return static_cast<std::uint16_t>(sign | v);
}

}  // namespace tavimo::capture

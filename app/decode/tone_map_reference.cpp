/*
 * Converts raw 16-bit PQ BT.2020 pixels to 8-bit sRGB on the CPU, with the same constants, curve
 * and matrices as the SDR branch of the fragment shader in video_color_pass.cpp, so a change to
 * the maths in one needs the same change in the other. The command checks its arguments, reads the
 * input, checks its size, and converts either the whole frame or a grid of sampled pixels. The
 * result is written as raw RGBA8, and a whole frame also as a PNG. Each failure ends in a line on
 * the error stream.
 */
#include "app/decode/tone_map_reference.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <optional>

#include "app/decode/decode_texts.hpp"
#include "core/float_text.hpp"
#include "media/png_writer.hpp"

namespace tavimo::decode {
namespace fs = std::filesystem;

namespace {

constexpr float kM1 = 0.1593017578125f;
constexpr float kM2 = 78.84375f;
constexpr float kC1 = 0.8359375f;
constexpr float kC2 = 18.8515625f;
constexpr float kC3 = 18.6875f;
// The reciprocals of kM2 and kM1, used by the inverse curve; they must change together with those
// two.
constexpr float kInvM2 = 0.012683313f;
constexpr float kInvM1 = 6.2773948f;
constexpr float kSdrWhite = 203.0f;
// Equals pq_code(203 / 10000), so it must follow any change of kSdrWhite.
constexpr float kPqCodeOfSdrWhite = 0.58069032f;
constexpr float kFloor = 1e-6f;

// Takes luminance as a fraction of 10000 nits, while pq_nits returns nits, so callers divide by
// 10000 before coming back here.
float pq_code(float y) {
  float p = std::pow(y, kM1);
  return std::pow((kC1 + kC2 * p) / (1.0f + kC3 * p), kM2);
}

// The first max keeps the base of pow from going negative for codes near zero. At e = 1 both
// differences are 0.1640625, the quotient is 1 and the result is 10000 nits.
float pq_nits(float e) {
  float p = std::pow(e, kInvM2);
  return std::pow(std::max(p - kC1, 0.0f) / std::max(kC2 - kC3 * p, kFloor), kInvM1) * 10000.0f;
}

float srgb_encode(float c) { return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; }

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v * 255.0f), 0.0f, 255.0f)); }

// Built from single bytes, so the result does not depend on the host's byte order or on alignment.
std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Rejects values beyond 32 bits: 4294967296 gives an out-of-range error, not a wrapped 0.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<float> parse_f32(std::string_view text) {
  // from_chars accepts no leading plus, so it is removed here. "+-5" keeps its plus and is
  // therefore rejected instead of being read as -5.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  float v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Collects digits from the lowest up and reverses them; the do-while makes zero print as "0".
std::string u128_text(unsigned __int128 v) {
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return {digits.rbegin(), digits.rend()};
}

void line(std::FILE* f, const std::string& text) {
  std::fputs((text + "\n").c_str(), f);
  std::fflush(f);
}

std::optional<std::string> read_all(const fs::path& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  int saved = errno;
  std::fclose(f);
  if (failed) {
    error = std::strerror(saved);
    return std::nullopt;
  }
  return bytes;
}

// Returns the error text, so an empty optional means success, the reverse of read_all.
std::optional<std::string> write_all(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::string(std::strerror(errno));
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int saved = errno;
  // Buffered bytes may reach the disk only at close, so a full disk can show up here after a
  // successful fwrite.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) return std::string(std::strerror(saved));
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> tone_map_reference(std::span<const std::uint8_t> rgba64, float peak_nits) {
  // fmax returns the other operand when one is NaN, so a peak given as "nan" becomes 203.
  const float peak = std::fmax(peak_nits, kSdrWhite);
  const float lw = pq_code(std::min(peak / 10000.0f, 1.0f));
  const float max_lum = kPqCodeOfSdrWhite / lw;
  // The knee, as a fraction of the peak's PQ code; below it the curve is the identity. For a peak
  // of 1000 nits lw is about 0.752, max_lum 0.772 and ks 0.659.
  const float ks = std::max(1.5f * max_lum - 0.5f, 0.0f);
  const float span = std::max(1.0f - ks, kFloor);

  const std::size_t count = rgba64.size() / 8;
  std::vector<std::uint8_t> out;
  out.reserve(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* px = rgba64.data() + i * 8;
    float n[3];
    for (int ch = 0; ch < 3; ++ch) {
      float e = std::min(static_cast<float>(u16_at(px + ch * 2)) / 65535.0f, 1.0f);
      n[ch] = pq_nits(e);
    }
    float y = std::max(0.2627f * n[0] + 0.678f * n[1] + 0.0593f * n[2], 0.0f);
    float y_t;
    if (peak <= kSdrWhite) {
      y_t = std::min(y, kSdrWhite);
    } else if (lw <= 0.0f) {
      y_t = 0.0f;
    } else {
      float e1 = std::clamp(pq_code(std::min(y / 10000.0f, 1.0f)) / lw, 0.0f, 1.0f);
      float e2 = e1;
      if (e1 >= ks) {
        float t = (e1 - ks) / span;
        float t2 = t * t, t3 = t2 * t;
        // A Hermite curve that leaves the knee with slope 1 and ends at max_lum. With e1 = 1, t is
        // 1 and e2 is max_lum; times lw that is the code of 203 nits, so the source peak lands on
        // SDR white.
        e2 = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) + (-2 * t3 + 3 * t2) * max_lum;
      }
      y_t = std::min(pq_nits(std::clamp(std::clamp(e2, 0.0f, max_lum) * lw, 0.0f, 1.0f)), kSdrWhite);
    }
    // One factor for all three channels keeps their ratios; near black it is 0 to avoid dividing
    // by almost nothing.
    float scale = y > kFloor ? y_t / y : 0.0f;
    float r = std::max(n[0], 0.0f) * scale / kSdrWhite;
    float g = std::max(n[1], 0.0f) * scale / kSdrWhite;
    float b = std::max(n[2], 0.0f) * scale / kSdrWhite;
    float c[3] = {std::max(1.6605f * r - 0.5876f * g - 0.0728f * b, 0.0f),
                  std::max(-0.1246f * r + 1.1329f * g - 0.0083f * b, 0.0f),
                  std::max(-0.0182f * r - 0.1006f * g + 1.1187f * b, 0.0f)};
    float m = std::max({c[0], c[1], c[2]});
    if (m > 1.0f) {
      float yc = std::min(0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2], 1.0f);
      float s = std::clamp((1.0f - yc) / std::max(m - yc, kFloor), 0.0f, 1.0f);
      // Pulls the channels towards their luma until the largest reaches 1, which loses saturation
      // rather than brightness. For (1.2, 0.5, 0.5) yc is about 0.649 and s 0.637, giving (1.0,
      // 0.554, 0.554).
      for (float& v : c) v = std::clamp(yc + (v - yc) * s, 0.0f, 1.0f);
    }
    for (float v : c) out.push_back(to_byte(srgb_encode(v)));
    out.push_back(255);
  }
  return out;
}

void run_tone_map_reference(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  std::optional<std::uint32_t> width = args.size() >= 4 ? parse_u32(args[1]) : std::nullopt;
  std::optional<std::uint32_t> height = args.size() >= 4 ? parse_u32(args[2]) : std::nullopt;
  if (!width || !height) {
    line(err, texts::kToneMapUsage);
    return;
  }
  const fs::path input = args[0];
  const fs::path output = args[3];
  const float peak = args.size() > 4 ? parse_f32(args[4]).value_or(1000.0f) : 1000.0f;
  std::optional<std::uint32_t> step = args.size() > 5 ? parse_u32(args[5]) : std::nullopt;
  std::optional<std::uint32_t> offset = args.size() > 6 ? parse_u32(args[6]) : std::nullopt;
  // Sampling needs both numbers and a non-zero step, since a step of 0 would never leave the loops
  // below. Otherwise the whole frame is converted.
  const bool grid = step && offset && *step != 0;
  const std::uint32_t grid_step = step.value_or(0), grid_offset = offset.value_or(0);

  std::string error;
  auto bytes = read_all(input, error);
  if (!bytes) {
    line(err, fmt::format("{}: {}", input.string(), error));
    return;
  }
  // In 128 bits: 4294967295 x 4294967295 x 8 does not fit 64 and must not wrap to a small size.
  const unsigned __int128 expected = static_cast<unsigned __int128>(*width) * *height * 8;
  // A longer file is accepted and its tail ignored. Past this check the expected size is no larger
  // than a size_t, so the cast below loses nothing.
  if (bytes->size() < expected) {
    line(err, fmt::format("{}: {} bytes, esperados {} ({}×{}×8)", input.string(), bytes->size(), u128_text(expected),
                          *width, *height));
    return;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  const std::string peak_text = core::float_text(peak);

  if (!grid) {
    auto pixels = tone_map_reference({data, static_cast<std::size_t>(expected)}, peak);
    if (auto failed = write_all(output, pixels)) {
      line(err, fmt::format("{}: {}", output.string(), *failed));
      return;
    }
    fs::path png = output;
    png.replace_extension("png");
    if (auto written = media::write_png(png, *width, *height, pixels); !written)
      line(err, fmt::format("{}: {}", png.string(), written.error()));
    line(out, fmt::format("{}: {}×{} RGBA8, pico {} nits", output.string(), *width, *height, peak_text));
    return;
  }

  // The whole frame fits the file, so every offset below fits 64 bits.
  std::vector<std::uint8_t> taken;
  // The counters are 64-bit so that adding a large step cannot wrap back below the height. Step 4
  // with offset 2 on 8 rows takes rows 2 and 6; an offset beyond the frame takes no pixels.
  for (std::uint64_t y = grid_offset; y < *height; y += grid_step)
    for (std::uint64_t x = grid_offset; x < *width; x += grid_step) {
      const std::uint64_t at = (y * *width + x) * 8;
      taken.insert(taken.end(), data + at, data + at + 8);
    }
  auto pixels = tone_map_reference(taken, peak);
  if (auto failed = write_all(output, pixels)) {
    line(err, fmt::format("{}: {}", output.string(), *failed));
    return;
  }
  line(out, fmt::format("{}: grade {}/{} de {}×{} ({} pixels) RGBA8, pico {} nits", output.string(), grid_step, grid_offset,
                        *width, *height, taken.size() / 8, peak_text));
}

}  // namespace tavimo::decode

/*
 * Prints a diagnostic report on one monitor's desktop image. The run lists the monitors, settles
 * on a position, turns that monitor's SDR white and peak luminance into multiples of 80 nits, and
 * passes both to the duplication phase. That phase polls for a frame, copies it without padding,
 * writes it to the folder with a short description, and prints statistics suited to its pixel
 * format. Its errors come back as text and become one more printed line, so the report still
 * reaches its end. Display, duplicator, clock and sleep come in through HdrProbeDeps.
 */
#include "app/hdr_probe.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <variant>

#include "app/capture/hdr_convert/half_float.hpp"
#include "app/capture/texts.hpp"

namespace tavimo::app {
namespace {

namespace ptexts = ::tavimo::capture::texts;
using namespace std::chrono_literals;

// Accepts one optional sign followed by decimal digits up to the end of the string. An empty
// string, a lone sign, a space or any other character gives none.
std::optional<std::int32_t> parse_probe_i32(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // The limit is one past INT32_MAX so that the magnitude of INT32_MIN gets through: 2147483648
    // passes here, and the range check below then accepts it only with a minus. Stopping inside
    // the loop also keeps a long run of digits from overflowing v.
    if (v > std::int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// A zero total divides by 1, so an empty image gives 0 percent and not NaN.
double probe_percent(std::uint64_t count, std::uint64_t total) {
  return static_cast<double>(count) * 100.0 / static_cast<double>(total == 0 ? 1 : total);
}

// Reads two bytes, low byte first, whatever the byte order of the machine.
float probe_half(const std::uint8_t* p) {
  return capture::half_to_float(static_cast<std::uint16_t>(p[0] | p[1] << 8));
}

std::string probe_io_error(int code) { return std::generic_category().message(code); }

void probe_print(std::FILE* out, const std::string& text) { std::fputs(text.c_str(), out); }

// The duplication phase; an error text ends it.
std::expected<void, std::string> duplication_phase(const HdrProbeArgs& args, std::optional<float> sdr_scale,
                                                   std::optional<float> peak_scale, std::FILE* out,
                                                   const HdrProbeDeps& deps) {
  // The output whose desktop rectangle starts at the position.
  std::optional<platform::DuplicationRect> rect;
  // The position must be a monitor's exact top-left corner; a point inside it does not match.
  // Monitors without a known width or height are passed over, since the rectangle needs both.
  if (auto monitors = deps.display->monitors()) {
    for (const auto& m : *monitors)
      if (m.x == args.x && m.y == args.y && m.width && m.height) {
        rect = platform::DuplicationRect{args.x, args.y, *m.width, *m.height};
        break;
      }
  }
  if (!rect) return std::unexpected(fmt::format(ptexts::kProbeNoOutput, args.x, args.y));

  std::unique_ptr<platform::Duplicator> dup = deps.duplicator();
  // A refusal of the first open is printed and the second is tried with false; only when both are
  // refused does the phase end.
  auto mode = dup->open(*rect, true);
  if (mode) {
    probe_print(out, std::string(ptexts::kProbeDuplicate1Ok));
  } else {
    probe_print(out, fmt::format(ptexts::kProbeDuplicate1Refused, mode.error()));
    mode = dup->open(*rect, false);
    if (!mode) return std::unexpected(fmt::format(ptexts::kProbeDuplicateFailed, mode.error()));
    probe_print(out, std::string(ptexts::kProbeDuplicateOk));
  }
  probe_print(out, fmt::format(ptexts::kProbeFormat, dxgi_format_label(mode->format), mode->width, mode->height, "true"));

  const core::Instant start = deps.clock->now();
  // Whole seconds, rounded down: 9.9 s still counts as 9, so the limits below take effect at a
  // full 10 s.
  const auto elapsed_s = [&] { return std::chrono::duration_cast<std::chrono::seconds>(deps.clock->now() - start).count(); };
  std::uint64_t without_image = 0;
  platform::DuplicatedFrame frame;
  for (;;) {
    platform::AcquireResult r = dup->acquire();
    if (std::holds_alternative<platform::AcquireTimeout>(r)) {
      // The time limit is looked at only after an acquire came back empty, so a frame that arrives
      // late is still used.
      if (elapsed_s() >= 10) return std::unexpected(fmt::format(ptexts::kProbeNoFrame, 10));
      deps.sleep(5ms);  // the duplicator never waits: poll
      continue;
    }
    if (std::holds_alternative<platform::AccessLost>(r))
      return std::unexpected(fmt::format(ptexts::kProbeAcquireFailed, "acesso perdido"));
    if (auto* text = std::get_if<std::string>(&r)) return std::unexpected(fmt::format(ptexts::kProbeAcquireFailed, *text));
    frame = std::get<platform::DuplicatedFrame>(r);
    // A present time of 0 is counted as a frame without an image; it is released and polling goes
    // on. After 10 s such a frame is accepted anyway, and the line printed below then shows the 0.
    if (frame.last_present_time == 0 && elapsed_s() < 10) {
      ++without_image;
      (void)dup->release_frame();
      deps.sleep(20ms);
      continue;
    }
    break;
  }
  const double ms = std::chrono::duration<double, std::milli>(deps.clock->now() - start).count();
  probe_print(out, fmt::format(ptexts::kProbeAcquired, ms, frame.last_present_time, frame.last_present_time != 0 ? 1 : 0,
                         without_image));

  // Rows without padding.
  const bool fp16 = frame.format == platform::DuplicationFormat::Fp16;
  // Four 16-bit channels or four 8-bit ones. A 1920 pixel wide FP16 row is 15360 bytes.
  const std::size_t bpp = fp16 ? 8 : 4;
  const std::size_t row = std::size_t{frame.width} * bpp;
  std::vector<std::uint8_t> pixels(row * frame.height);
  // Copied row by row because the stride may be longer than the row. The copy is finished before
  // the frame is released, and the files and statistics below use only the copy.
  for (std::uint32_t y = 0; y < frame.height; ++y)
    std::memcpy(pixels.data() + y * row, frame.pixels.data() + y * frame.stride, row);
  const std::uint32_t width = frame.width, height = frame.height;
  (void)dup->release_frame();

  const std::string base = fp16 ? "desktop-fp16" : "desktop-bgra8";
  std::error_code ec;
  std::filesystem::create_directories(args.folder, ec);
  if (ec) return std::unexpected(fmt::format(ptexts::kProbePathError, args.folder.string(), ec.message()));
  const std::filesystem::path raw = args.folder / (base + ".raw");
  {
    std::ofstream f(raw, std::ios::binary | std::ios::trunc);
    // A failed open skips the write, and the check below reports either failure with the path.
    if (f) f.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    if (!f) return std::unexpected(fmt::format(ptexts::kProbePathError, raw.string(), probe_io_error(errno)));
  }
  {
    std::ofstream f(args.folder / (base + ".txt"), std::ios::trunc);
    if (f) f << fmt::format(ptexts::kProbeDescription, dxgi_format_label(frame.format), width, height, bpp);
    if (!f) return std::unexpected(probe_io_error(errno));
  }
  probe_print(out, fmt::format(ptexts::kProbeWritten, raw.string(), pixels.size()));
  probe_print(out, fp16 ? probe_fp16_statistics(pixels, width, height, sdr_scale, peak_scale)
                  : probe_bgra8_statistics(pixels, width, height));
  return {};
}

}  // namespace

// The words are taken by position: a third word is the folder even when the first two are not
// numbers. One bad number discards both, so a valid x is not combined with a default y.
HdrProbeArgs parse_hdr_probe_args(std::span<const std::string> args, const std::vector<capture::MonitorInfo>& monitors) {
  HdrProbeArgs parsed;
  std::optional<std::int32_t> x, y;
  if (args.size() >= 2) {
    x = parse_probe_i32(args[0]);
    y = parse_probe_i32(args[1]);
  }
  if (x && y) {
    parsed.x = *x;
    parsed.y = *y;
  } else if (auto it = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.hdr; });
             it != monitors.end()) {
    parsed.x = it->left;
    parsed.y = it->top;
  }
  parsed.folder = args.size() >= 3 ? std::filesystem::path(args[2]) : std::filesystem::path("out") / "hdr-probe";
  // Recognised only as the fourth word, which means a folder has to be given before it.
  parsed.dpi = args.size() >= 4 && args[3] == "dpi";
  return parsed;
}

std::string dxgi_format_label(platform::DuplicationFormat format) {
  return std::string(format == platform::DuplicationFormat::Fp16 ? ptexts::kProbeLabelFp16 : ptexts::kProbeLabelBgra8);
}

// Gathers everything in one pass over the pixels and then formats it. A buffer shorter than width
// times height limits the pixels looked at, and a partial pixel at its end is ignored.
std::string probe_fp16_statistics(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                  std::optional<float> sdr_scale, std::optional<float> peak_scale) {
  const std::size_t count = std::min(pixels.size() / 8, std::size_t{width} * height);
  const std::uint64_t total = count == 0 ? 1 : count;
  constexpr float kMax = std::numeric_limits<float>::max();
  // Starts at the opposite extremes so that the first finite value replaces them. With no pixels
  // they are printed as they are.
  float min_rgb[3] = {kMax, kMax, kMax};
  float max_rgba[4] = {-kMax, -kMax, -kMax, -kMax};
  std::uint64_t ranges[9] = {};
  // Inclusive upper bounds of the first eight ranges; the ninth takes what lies above 12. A
  // brightest channel of 0.5 falls in range 1, 0.6 in range 2, and 0 or less in range 0.
  static constexpr float kUpper[8] = {0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 4.0f, 8.0f, 12.0f};
  std::uint64_t above_sdr = 0, negative = 0, above_peak = 0;
  std::map<std::uint32_t, std::uint64_t> neutral;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = pixels.data() + i * 8;
    const float c[4] = {probe_half(p), probe_half(p + 2), probe_half(p + 4), probe_half(p + 6)};
    for (int k = 0; k < 4; ++k) {
      if (std::isnan(c[k])) continue;
      if (k < 3) min_rgb[k] = std::min(min_rgb[k], c[k]);
      max_rgba[k] = std::max(max_rgba[k], c[k]);
    }
    const float m = std::fmax(std::fmax(c[0], c[1]), c[2]);  // NaN channels are passed over
    // m is NaN only when all three colour channels are. Such a pixel enters no range but stays in
    // the total, so the percentages can add up to less than 100.
    if (!std::isnan(m)) {
      int bin = 8;
      for (int b = 0; b < 8; ++b)
        if (m <= kUpper[b]) {
          bin = b;
          break;
        }
      ++ranges[bin];
      // The 2 percent margin keeps pixels at SDR white itself out of the count: with a scale of
      // 2.5 the threshold is 2.55. The peak comparison has no margin.
      if (sdr_scale && m > 1.02f * *sdr_scale) ++above_sdr;
      if (peak_scale && m > *peak_scale) ++above_peak;
    }
    // Counts the pixel once, however many of its channels are negative.
    if (c[0] < 0 || c[1] < 0 || c[2] < 0) ++negative;
    // Near-grey pixels from 1.0 up are grouped by their red value in hundredths: 2.504 gives key
    // 250. Green is compared with both neighbours but red not with blue, so those two may differ
    // by almost 0.04.
    if (c[0] >= 1.0f && std::fabs(c[0] - c[1]) < 0.02f && std::fabs(c[1] - c[2]) < 0.02f) {
      const double key = std::round(static_cast<double>(c[0]) * 100.0);
      // Capped because converting a double beyond the 32-bit range would be undefined.
      neutral[key >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(key)] += 1;
    }
  }
  std::string out = fmt::format(ptexts::kProbeFp16MinMax, min_rgb[0], min_rgb[1], min_rgb[2], max_rgba[0], max_rgba[1],
                                max_rgba[2], max_rgba[3]);
  // The first range has no lower bound; each later one starts at the upper bound of the one
  // before.
  float lower = -std::numeric_limits<float>::infinity();
  for (int b = 0; b < 8; ++b) {
    out += fmt::format(ptexts::kProbeRange, lower, kUpper[b], ranges[b], probe_percent(ranges[b], total));
    lower = kUpper[b];
  }
  out += fmt::format(ptexts::kProbeRangeAbove, 12.0f, ranges[8], probe_percent(ranges[8], total));
  out += ptexts::kProbeNeutralHeader;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> keys(neutral.begin(), neutral.end());
  // The map delivers its keys in ascending order and the stable sort keeps that order among equal
  // counts, so on a tie the darker level comes first.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (keys.empty()) out += ptexts::kProbeNeutralNone;
  // At most five levels are listed. Key 250 is printed as 2.5 and as 200 nits, with 1.0 standing
  // for 80 nits.
  for (std::size_t i = 0; i < keys.size() && i < 5; ++i)
    out += fmt::format(ptexts::kProbeNeutral, keys[i].first / 100.0, keys[i].second, keys[i].first / 100.0 * 80.0);
  if (sdr_scale) out += fmt::format(ptexts::kProbeAboveSdr, *sdr_scale, above_sdr, probe_percent(above_sdr, total));
  out += fmt::format(ptexts::kProbeNegative, negative, probe_percent(negative, total));
  if (peak_scale)
    out += fmt::format(ptexts::kProbeAbovePeak, *peak_scale, *peak_scale * 80.0f, above_peak, probe_percent(above_peak, total));
  // With even sizes this is the pixel just right of and below the middle: 1920 by 1080 gives index
  // 540 * 1920 + 960 = 1037760. The check against count leaves the line out for an empty or short
  // buffer.
  const std::size_t centre = std::size_t{width} * (height / 2) + width / 2;
  if (centre < count) {
    const std::uint8_t* p = pixels.data() + centre * 8;
    out += fmt::format(ptexts::kProbeCentreFp16, width / 2, height / 2, probe_half(p), probe_half(p + 2),
                       probe_half(p + 4), probe_half(p + 6));
  }
  return out;
}

// Maxima and centre pixel are printed in the byte order of the buffer: blue, green, red, alpha.
std::string probe_bgra8_statistics(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
  const std::size_t count = std::min(pixels.size() / 4, std::size_t{width} * height);
  std::uint8_t max[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < count; ++i)
    for (int k = 0; k < 4; ++k) max[k] = std::max(max[k], pixels[i * 4 + k]);
  std::string out = fmt::format(ptexts::kProbeBgraMax, max[0], max[1], max[2], max[3]);
  const std::size_t centre = std::size_t{width} * (height / 2) + width / 2;
  if (centre < count) {
    const std::uint8_t* p = pixels.data() + centre * 4;
    out += fmt::format(ptexts::kProbeCentreBgra, p[0], p[1], p[2], p[3]);
  }
  return out;
}

HdrProbeDeps process_hdr_probe_deps() {
  HdrProbeDeps deps;
  deps.display = &platform::default_display();
  deps.clock = &core::system_clock();
  deps.duplicator = [] { return platform::make_x11_duplicator(core::system_clock()); };
  deps.sleep = [](core::Duration d) { std::this_thread::sleep_for(d); };
  return deps;
}

void run_hdr_probe(std::span<const std::string> args, std::FILE* out, const HdrProbeDeps& deps) {
  const std::vector<capture::MonitorInfo> monitors = capture::enumerate_monitors(*deps.display);
  probe_print(out, std::string(ptexts::kProbeMonitors));
  for (const auto& m : monitors)
    probe_print(out, fmt::format(ptexts::kProbeMonitorLine, m.name, m.left, m.top, capture::format_hdr_state(m)));
  const HdrProbeArgs parsed = parse_hdr_probe_args(args, monitors);
  // Looked up again by position, because one given in the arguments may belong to no monitor. The
  // scales then stay empty, and the statistics leave out the lines that depend on them.
  auto it = std::find_if(monitors.begin(), monitors.end(),
                         [&](const auto& m) { return m.left == parsed.x && m.top == parsed.y; });
  probe_print(out, fmt::format(ptexts::kProbeMonitor, parsed.x, parsed.y,
                         it == monitors.end()
                             ? std::string(ptexts::kProbeMonitorUnknown)
                             : fmt::format(ptexts::kProbeMonitorKnown, it->name, capture::format_hdr_state(*it))));
  std::optional<float> sdr_scale, peak_scale;
  if (it != monitors.end() && it->hdr) {
    if (it->sdr_white_nits) {
      // A white level of 200 nits gives a scale of 2.5. It can be absent on an HDR monitor, while
      // the peak scale is set for each HDR one.
      sdr_scale = *it->sdr_white_nits / 80.0f;
      probe_print(out, fmt::format(ptexts::kProbeSdrWhite, *sdr_scale));
    }
    peak_scale = it->max_luminance / 80.0f;
    probe_print(out, fmt::format(ptexts::kProbePeak, *peak_scale, it->max_luminance));
  }
  // Linux has no DPI awareness to set: the call always succeeds.
  if (parsed.dpi) probe_print(out, std::string(ptexts::kProbeDpi));

  // An error is printed and not passed on, so the closing line and the flush still follow.
  if (auto done = duplication_phase(parsed, sdr_scale, peak_scale, out, deps); !done)
    probe_print(out, fmt::format(ptexts::kProbeDuplicationError, done.error()));
  probe_print(out, std::string(ptexts::kProbeGpuStandIn));
  std::fflush(out);
}

}  // namespace tavimo::app

/*
 * Computes the renderer's choices and arithmetic from arguments alone: nothing here calls GL or
 * keeps state between calls, so results depend only on the input. On the setup side, driver
 * strings become an AdapterInfo, the ranking picks one record out of a list, and the device
 * description takes its limits from a record. An output format leads to a fragment entry, and the
 * entry to its shader define. On the drawing side, clip rectangles in points become pixel boxes,
 * and sizes, indices and colours are converted for GL. Refusals and failures come back as text,
 * log level or action; logging is left to the caller.
 */
#include "app/renderer/rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "app/renderer/texts.hpp"

namespace tavimo::renderer {

std::string_view format_name(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8Unorm: return "Rgba8Unorm";
    case TextureFormat::Rgba8UnormSrgb: return "Rgba8UnormSrgb";
    case TextureFormat::Bgra8Unorm: return "Bgra8Unorm";
    case TextureFormat::Bgra8UnormSrgb: return "Bgra8UnormSrgb";
    case TextureFormat::Rgba16Float: return "Rgba16Float";
    case TextureFormat::Rgb10a2Unorm: return "Rgb10a2Unorm";
    case TextureFormat::Bc1RgbaUnormSrgb: return "Bc1RgbaUnormSrgb";
    case TextureFormat::Bc2RgbaUnormSrgb: return "Bc2RgbaUnormSrgb";
    case TextureFormat::Bc3RgbaUnormSrgb: return "Bc3RgbaUnormSrgb";
    case TextureFormat::Bc7RgbaUnormSrgb: return "Bc7RgbaUnormSrgb";
    case TextureFormat::Etc2Rgb8UnormSrgb: return "Etc2Rgb8UnormSrgb";
    case TextureFormat::Etc2Rgb8A1UnormSrgb: return "Etc2Rgb8A1UnormSrgb";
    case TextureFormat::Etc2Rgba8UnormSrgb: return "Etc2Rgba8UnormSrgb";
    case TextureFormat::AstcUnormSrgb: return "AstcUnormSrgb";
  }
  // The switch has no default, so a compiler can warn when a new enumerator lacks a name. This
  // line is reached only by a value outside the enum.
  return "?";
}

// Lists the formats that are not sRGB and counts the rest as sRGB, the compressed ones included. A
// new linear or plain unorm format must be added to the list, or choose_fragment_entry will pick
// Linear for it and produce a warning.
bool is_srgb(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8Unorm:
    case TextureFormat::Bgra8Unorm:
    case TextureFormat::Rgba16Float:
    case TextureFormat::Rgb10a2Unorm: return false;
    default: return true;
  }
}

FragmentChoice choose_fragment_entry(TextureFormat format) {
  if (format == TextureFormat::Rgba16Float) return {FragmentEntry::Scrgb, std::nullopt};
  if (is_srgb(format))
    return {FragmentEntry::Linear, fmt::format(fmt::runtime(texts::kLinearFramebuffer), format_name(format))};
  // Reached by the plain unorm formats, Rgb10a2Unorm as well as the 8-bit ones.
  return {FragmentEntry::Gamma, std::nullopt};
}

std::string_view fragment_define(FragmentEntry entry) {
  switch (entry) {
    case FragmentEntry::Gamma: return "FS_GAMMA_FRAMEBUFFER";
    case FragmentEntry::Linear: return "FS_LINEAR_FRAMEBUFFER";
    case FragmentEntry::Scrgb: return "FS_SCRGB_FRAMEBUFFER";
  }
  return "FS_GAMMA_FRAMEBUFFER";
}

std::optional<TextureFormat> choose_target_format(std::span<const TextureFormat> offered,
                                                  std::optional<TextureFormat> preferred) {
  if (offered.empty()) return std::nullopt;
  if (preferred && std::ranges::find(offered, *preferred) != offered.end()) return preferred;
  // The offered order decides between the two: Rgba16Float, Bgra8Unorm, Rgba8Unorm gives
  // Bgra8Unorm. The sRGB variants do not match here and can win only as the preferred format or as
  // the first offered.
  auto eight = std::ranges::find_if(
      offered, [](TextureFormat f) { return f == TextureFormat::Rgba8Unorm || f == TextureFormat::Bgra8Unorm; });
  return eight != offered.end() ? *eight : offered.front();
}

std::string_view backend_name(AdapterBackend backend) {
  switch (backend) {
    case AdapterBackend::D3d12: return "Dx12";
    case AdapterBackend::Vulkan: return "Vulkan";
    case AdapterBackend::Gl: return "Gl";
    case AdapterBackend::Other: return "Other";
  }
  return "Other";
}

std::string_view device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::DiscreteGpu: return "DiscreteGpu";
    case DeviceType::IntegratedGpu: return "IntegratedGpu";
    case DeviceType::VirtualGpu: return "VirtualGpu";
    case DeviceType::Other: return "Other";
    case DeviceType::Cpu: return "Cpu";
  }
  return "Other";
}

AdapterInfo adapter_from_gl(std::string_view vendor, std::string_view renderer, std::string_view version) {
  AdapterInfo a;
  a.backend = AdapterBackend::Gl;
  a.name = std::string(renderer);
  a.driver = std::string(vendor);
  a.driver_info = std::string(version);
  // No flag in the input marks a software rasterizer, so it is recognised by name. The Cpu type
  // then makes choose_gpu_adapter rank it behind hardware. Hardware stays Other, as these strings
  // are not used to tell discrete from integrated.
  bool software = renderer.find("llvmpipe") != std::string_view::npos ||
                  renderer.find("softpipe") != std::string_view::npos ||
                  renderer.find("SwiftShader") != std::string_view::npos;
  a.device_type = software ? DeviceType::Cpu : DeviceType::Other;
  // The first match wins, so a vendor string containing Mesa gets Mesa's id whatever else it
  // names. The search is case-sensitive, which the ATI test relies on: "Corporation" contains
  // "ati" in lower case and must not match. With no match the vendor stays 0, and adapter_summary
  // leaves it out.
  if (vendor.find("Mesa") != std::string_view::npos) a.vendor = 0x10005;
  else if (vendor.find("NVIDIA") != std::string_view::npos) a.vendor = 0x10DE;
  else if (vendor.find("AMD") != std::string_view::npos || vendor.find("ATI") != std::string_view::npos)
    a.vendor = 0x1002;
  else if (vendor.find("Intel") != std::string_view::npos) a.vendor = 0x8086;
  return a;
}

std::string_view vendor_name(std::uint32_t id) {
  switch (id) {
    case 0x1002: return "AMD";
    case 0x1010: return "Imagination Technologies";
    case 0x106B: return "Apple";
    case 0x10DE: return "NVIDIA";
    case 0x13B5: return "ARM";
    case 0x14E4: return "Broadcom";
    case 0x5143: return "Qualcomm";
    case 0x8086: return "Intel";
    case 0x10005: return "Mesa";
    default: return "Unknown";
  }
}

std::string adapter_summary(const AdapterInfo& a) {
  std::string s = fmt::format("backend: {}, device_type: {}", backend_name(a.backend), device_type_name(a.device_type));
  if (!a.name.empty()) s += fmt::format(", name: {}", a.name);
  if (!a.driver.empty()) s += fmt::format(", driver: {}", a.driver);
  if (!a.driver_info.empty()) s += fmt::format(", driver_info: {}", a.driver_info);
  if (a.vendor != 0) s += fmt::format(", vendor: {} (0x{:X})", vendor_name(a.vendor), a.vendor);
  if (a.device != 0) s += fmt::format(", device: 0x{:X}", a.device);
  if (!a.pci_bus_id.empty()) s += fmt::format(", pci_bus_id: {}", a.pci_bus_id);
  // One non-zero bound is enough to print both, so a range such as 0..=32 can appear.
  if (a.subgroup_min != 0 || a.subgroup_max != 0)
    s += fmt::format(", subgroup_size: {}..={}", a.subgroup_min, a.subgroup_max);
  s += fmt::format(", transient_saves_memory: {}, limit_bucket: {}", a.transient_saves_memory, a.limit_bucket);
  return s;
}

std::string adapters_summary(std::span<const AdapterInfo> adapters) {
  if (adapters.empty()) return "(none)";
  if (adapters.size() == 1) return adapter_summary(adapters.front());
  std::string s;
  for (const auto& a : adapters) {
    if (!s.empty()) s += ", ";
    // Braces keep the records apart, since each summary contains commas itself. A single adapter
    // is printed without them.
    s += "{" + adapter_summary(a) + "}";
  }
  return s;
}

namespace {
// Lower ranks are preferred. The numbers only matter relative to each other, inside the key built
// by choose_gpu_adapter.
int backend_rank(AdapterBackend b) {
  switch (b) {
    case AdapterBackend::D3d12: return 0;
    case AdapterBackend::Vulkan: return 1;
    case AdapterBackend::Gl: return 2;
    case AdapterBackend::Other: return 3;
  }
  return 3;
}
int device_rank(DeviceType t) {
  switch (t) {
    case DeviceType::DiscreteGpu: return 0;
    case DeviceType::IntegratedGpu: return 1;
    case DeviceType::VirtualGpu:
    case DeviceType::Other: return 2;
    case DeviceType::Cpu: return 3;
  }
  return 2;
}
}  // namespace

std::expected<AdapterInfo, std::string> choose_gpu_adapter(std::span<const AdapterInfo> adapters, bool with_surface) {
  const AdapterInfo* best = nullptr;
  std::tuple<int, int, int, int> best_key{};
  for (const auto& a : adapters) {
    // Tuples compare from left to right, so a later field counts only when all earlier ones are
    // equal. With a surface, a Vulkan CPU adapter that can present has key (0, 1, 1, 3) and beats
    // a discrete D3d12 one that cannot, (1, 0, 0, 0). Neither property excludes an adapter: one
    // that cannot present is still returned if nothing better is listed.
    std::tuple key{with_surface && !a.presents_to_surface ? 1 : 0, a.device_type == DeviceType::Cpu ? 1 : 0,
                   backend_rank(a.backend), device_rank(a.device_type)};
    // The strict comparison keeps the earlier adapter on equal keys.
    if (!best || key < best_key) {
      best = &a;
      best_key = key;
    }
  }
  if (!best) return std::unexpected(std::string(texts::kNoAdapter));
  return *best;
}

DeviceDescription ui_device_descriptor(const AdapterInfo& adapter) {
  DeviceDescription d;
  d.label = "tavimo window renderer device";
  d.sixteen_bit_norm = adapter.sixteen_bit_norm;
  // A size of 0 means it was not filled in, as in a record straight from adapter_from_gl, and must
  // not become a limit of 0. Otherwise 16384 gives 8192 and 4096 stays 4096.
  d.max_texture_dimension_2d =
      adapter.max_texture_size == 0 ? 8192u : std::min<std::uint32_t>(8192u, adapter.max_texture_size);
  return d;
}

std::string_view failure_name(SurfaceFailure failure) {
  switch (failure) {
    case SurfaceFailure::Timeout: return "Timeout";
    case SurfaceFailure::Occluded: return "Occluded";
    case SurfaceFailure::Outdated: return "Outdated";
    case SurfaceFailure::Lost: return "Lost";
    case SurfaceFailure::Validation: return "Validation";
  }
  return "?";
}

FailureDecision default_surface_failure(SurfaceFailure failure) {
  auto dropped = fmt::format(fmt::runtime(texts::kDroppedFrame), failure_name(failure));
  switch (failure) {
    case SurfaceFailure::Occluded:
      return {SurfaceFailureAction::Skip, LogLevel::Trace, std::string(texts::kSkipOccluded)};
    case SurfaceFailure::Outdated: return {SurfaceFailureAction::Reconfigure, LogLevel::Trace, dropped};
    case SurfaceFailure::Lost: return {SurfaceFailureAction::Recreate, LogLevel::Debug, dropped};
    case SurfaceFailure::Timeout:
    // Timeout and Validation leave the switch for the shared result below: skip the frame and
    // warn.
    case SurfaceFailure::Validation: break;
  }
  return {SurfaceFailureAction::Skip, LogLevel::Warn, dropped};
}

namespace {
std::uint32_t to_pixel(float points, float ppp) {
  float v = std::round(points * ppp);
  // Written as a negated test so that NaN, which fails every comparison, also gives 0 along with
  // negative values.
  if (!(v > 0)) return 0;
  // 4294967040 is the largest float below 2^32. Converting a larger float to uint32 is undefined,
  // so infinity and huge clips stop here.
  if (v >= 4294967040.0f) return 4294967040u;
  return static_cast<std::uint32_t>(v);
}
}  // namespace

// Rounds the edges rather than the size, so two clips sharing an edge in points also share it in
// pixels. For x from 10 to 21 at 1.5 pixels per point and w = 30, the edges are 15 and 32, the
// latter cut to 30, giving a width of 15.
std::optional<PixelBox> scissor_of(const ClipRect& clip, float ppp, std::uint32_t w, std::uint32_t h) {
  std::uint32_t min_x = std::min(to_pixel(clip.x0, ppp), w);
  // std::clamp needs its lower bound not above its upper one, which holds because min_x was
  // already limited to w. Using min_x as the lower bound turns an inverted clip into width 0
  // instead of letting the unsigned subtraction wrap.
  std::uint32_t max_x = std::clamp(to_pixel(clip.x1, ppp), min_x, w);
  std::uint32_t min_y = std::min(to_pixel(clip.y0, ppp), h);
  std::uint32_t max_y = std::clamp(to_pixel(clip.y1, ppp), min_y, h);
  PixelBox box{min_x, min_y, max_x - min_x, max_y - min_y};
  if (box.width == 0 || box.height == 0) return std::nullopt;
  return box;
}

std::int32_t flipped_y(std::int32_t top, std::int32_t height, std::uint32_t target_height) {
  // In a target 600 high, a box at top 10 with height 100 starts at 490 from the bottom. The
  // arithmetic is signed, so a box reaching below the target gives a negative y.
  return static_cast<std::int32_t>(target_height) - top - height;
}

std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t needed) {
  if (needed <= capacity) return capacity;
  // Doubling keeps reallocations rare while a buffer grows little by little: 20480 with 20481
  // needed becomes 40960. A jump past the double is taken exactly, which also covers a capacity of
  // 0.
  return std::max(2 * capacity, needed);
}

void widen_indices(std::span<const std::uint16_t> source, std::uint32_t vertex_offset, std::uint32_t* out) {
  // The caller must provide room for source.size() elements at out, as nothing here checks it.
  for (std::size_t i = 0; i < source.size(); ++i) out[i] = std::uint32_t{source[i]} + vertex_offset;
}

std::uint32_t premultiply_color(std::uint32_t c) {
  std::uint32_t a = c >> 24;
  // Adding 127 before dividing rounds to nearest: 200 at alpha 128 gives 25727 / 255 = 100. The
  // result never exceeds alpha, so each channel stays within its byte and the shifted parts cannot
  // overlap.
  auto mul = [a](std::uint32_t v) { return (v * a + 127) / 255; };
  return mul(c & 0xFF) | mul((c >> 8) & 0xFF) << 8 | mul((c >> 16) & 0xFF) << 16 | a << 24;
}

std::optional<std::string> texture_refusal(std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
                                           std::uint32_t max_dimension) {
  if (width > max_dimension || height > max_dimension)
    return fmt::format("{} × {} is larger than the largest texture side {}", width, height, max_dimension);
  // Widened before multiplying, because 32768 × 32768 × 4 is 2^32 and would wrap to 0 in 32 bits,
  // letting any byte count pass. Extra bytes are accepted, and an image with a zero side needs
  // none.
  std::uint64_t needed = std::uint64_t{width} * height * 4;
  if (bytes < needed) return fmt::format("{} × {} needs {} bytes, got {}", width, height, needed, bytes);
  return std::nullopt;
}

// A width of 100 takes 400 bytes and is padded to 512, while 64 takes exactly 256 and gets no
// padding. Code reading the rows must step by this value, not by width × 4.
std::uint32_t padded_bytes_per_row(std::uint32_t width) { return (width * 4 + 255) / 256 * 256; }

}  // namespace tavimo::renderer

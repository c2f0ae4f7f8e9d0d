#pragma once
// The renderer's decisions as plain functions: fragment entry and surface format, adapter ranking and
// summary, device description, surface failures, scissors, buffer growth, index widening, texture checks.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavimo::renderer {

enum class TextureFormat : std::uint8_t {
  Rgba8Unorm,
  Rgba8UnormSrgb,
  Bgra8Unorm,
  Bgra8UnormSrgb,
  Rgba16Float,
  Rgb10a2Unorm,
  Bc1RgbaUnormSrgb,
  Bc2RgbaUnormSrgb,
  Bc3RgbaUnormSrgb,
  Bc7RgbaUnormSrgb,
  Etc2Rgb8UnormSrgb,
  Etc2Rgb8A1UnormSrgb,
  Etc2Rgba8UnormSrgb,
  AstcUnormSrgb,
};

std::string_view format_name(TextureFormat format);
bool is_srgb(TextureFormat format);

enum class FragmentEntry : std::uint8_t { Gamma, Linear, Scrgb };

struct FragmentChoice {
  FragmentEntry entry = FragmentEntry::Gamma;
  std::optional<std::string> warning;  // logged once, at creation
};
FragmentChoice choose_fragment_entry(TextureFormat format);
// The GLSL define that selects the entry.
std::string_view fragment_define(FragmentEntry entry);

// The preferred format when offered, else the first 8-bit RGBA or BGRA unorm, else the first offered; none
// for an empty list.
std::optional<TextureFormat> choose_target_format(std::span<const TextureFormat> offered,
                                                  std::optional<TextureFormat> preferred);

enum class AdapterBackend : std::uint8_t { D3d12, Vulkan, Gl, Other };
enum class DeviceType : std::uint8_t { DiscreteGpu, IntegratedGpu, VirtualGpu, Other, Cpu };
std::string_view backend_name(AdapterBackend backend);
std::string_view device_type_name(DeviceType type);

struct AdapterInfo {
  AdapterBackend backend = AdapterBackend::Gl;
  DeviceType device_type = DeviceType::Other;
  std::string name;
  std::string driver;
  std::string driver_info;
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  std::string pci_bus_id;
  std::uint32_t subgroup_min = 0;
  std::uint32_t subgroup_max = 0;
  bool transient_saves_memory = false;
  std::string limit_bucket = "default";
  bool presents_to_surface = true;
  bool sixteen_bit_norm = false;  // GL_RGBA16 colour textures
  std::uint32_t max_texture_size = 0;
};

// GL_VENDOR and GL_RENDERER to an adapter record: llvmpipe and softpipe are CPU devices.
AdapterInfo adapter_from_gl(std::string_view vendor, std::string_view renderer, std::string_view version);

std::string_view vendor_name(std::uint32_t vendor_id);
std::string adapter_summary(const AdapterInfo& adapter);
std::string adapters_summary(std::span<const AdapterInfo> adapters);

// Smallest (surface support, software, back end, device type) key, first on ties.
std::expected<AdapterInfo, std::string> choose_gpu_adapter(std::span<const AdapterInfo> adapters, bool with_surface);

struct DeviceDescription {
  std::string label;
  bool sixteen_bit_norm = false;
  std::uint32_t max_texture_dimension_2d = 0;
};
// 2D textures up to 8192, never above what the driver allows.
DeviceDescription ui_device_descriptor(const AdapterInfo& adapter);

enum class SurfaceFailure : std::uint8_t { Timeout, Occluded, Outdated, Lost, Validation };
enum class SurfaceFailureAction : std::uint8_t { Skip, Reconfigure, Recreate };
std::string_view failure_name(SurfaceFailure failure);

enum class LogLevel : std::uint8_t { Trace, Debug, Warn };
struct FailureDecision {
  SurfaceFailureAction action;
  LogLevel level;
  std::string line;
};
FailureDecision default_surface_failure(SurfaceFailure failure);

// Clip rectangle in points, origin top left.
struct ClipRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// Pixel rectangle, origin top left.
struct PixelBox {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};
// The scissor of a clip rectangle inside a w × h target; none when it is empty (the job is skipped).
std::optional<PixelBox> scissor_of(const ClipRect& clip, float pixels_per_point, std::uint32_t w, std::uint32_t h);
// The same rectangle with GL's bottom-left origin: y counted from the bottom.
std::int32_t flipped_y(std::int32_t top, std::int32_t height, std::uint32_t target_height);

// A buffer's capacity for `needed` bytes: unchanged when it fits, else max(2 × capacity, needed).
std::uint64_t grown_capacity(std::uint64_t capacity, std::uint64_t needed);
inline constexpr std::uint64_t kInitialVertexCapacity = 20'480;
inline constexpr std::uint64_t kInitialIndexCapacity = 12'288;

// ImGui's 16-bit indices to u32 plus the command's vertex offset.
void widen_indices(std::span<const std::uint16_t> source, std::uint32_t vertex_offset, std::uint32_t* out);
// A straight-alpha ImGui colour (r lowest byte) premultiplied, rounded.
std::uint32_t premultiply_color(std::uint32_t straight);

// Why an image from outside may not be uploaded: larger than `max_dimension` on a side or fewer bytes than
// width × height × 4. None when it may.
std::optional<std::string> texture_refusal(std::uint32_t width, std::uint32_t height, std::uint64_t bytes,
                                           std::uint32_t max_dimension);

// Read-back rows: width × 4 bytes rounded up to 256.
std::uint32_t padded_bytes_per_row(std::uint32_t width);

// The 32-byte std140 uniform block of the UI shader.
struct Locals {
  float screen_size[2] = {0, 0};
  std::uint32_t dithering = 0;
  std::uint32_t predictable_texture_filtering = 0;
  float sdr_white_scale = 0;
  std::uint32_t pad0 = 0, pad1 = 0, pad2 = 0;
  friend bool operator==(const Locals&, const Locals&) = default;
};
static_assert(sizeof(Locals) == 32);

}  // namespace tavimo::renderer

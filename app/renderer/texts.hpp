/*
 * Fixed wording for what the renderer reports on adapter choice, surface formats, buffer staging,
 * texture updates, skipped frames and screen capture. Each line is a constexpr view of a string
 * literal, so it costs no allocation and stays valid for the whole run. A line with {} is a format
 * pattern whose arguments go in by position, so a change in the number or order of its
 * placeholders must be matched where it is formatted.
 */
#pragma once
// The renderer's log lines.
#include <string_view>

namespace tavimo::renderer::texts {

inline constexpr std::string_view kLinearFramebuffer =
    "Detected a linear (sRGBA aware) framebuffer {}. Prefer 8-bit RGBA or BGRA unorm (not sRGB)";
inline constexpr std::string_view kUnknownCallback = "Unknown paint callback: expected a decode::PaintCallback";
inline constexpr std::string_view kMissingTexture = "Missing texture: {}";
// One line covers two causes, size and byte count, and it has no placeholder, so the log alone
// does not tell which applied.
inline constexpr std::string_view kTextureRefused = "texture refused: too large or too few bytes";
inline constexpr std::string_view kPatchUnknown = "Tried to update a texture that has not been allocated yet.";
inline constexpr std::string_view kPatchUser = "Tried to update user texture.";
// Takes four arguments in this order: index count, required size, actual size, capacity. The
// vertex line below keeps the same order.
inline constexpr std::string_view kIndexStaging =
    "Failed to create staging buffer for index data. Index count: {}. Required index buffer size: {}. Actual "
    "size {} and capacity: {} (bytes)";
inline constexpr std::string_view kVertexStaging =
    "Failed to create staging buffer for vertex data. Vertex count: {}. Required vertex buffer size: {}. Actual "
    "size {} and capacity: {} (bytes)";
inline constexpr std::string_view kNoAdapter = "no GPU adapter is available";
inline constexpr std::string_view kAdapterChosen = "adaptador de GPU escolhido";
inline constexpr std::string_view kSoftwareRasterizer = "Software rasterizer detected - loss of performance expected. {}";
inline constexpr std::string_view kAdapterSelectionFailed = "Adapter selection failed: {}";
inline constexpr std::string_view kNoSurfaceFormat = "There was no valid format for the surface at all.";
inline constexpr std::string_view kSkipOccluded = "Skipping frame due to occlusion.";
inline constexpr std::string_view kDroppedFrame = "Dropped frame with error: {}";
inline constexpr std::string_view kCaptureFormat =
    "Screen can't be captured unless the surface format is Rgba8Unorm or Bgra8Unorm. Current surface format is {}";
inline constexpr std::string_view kMapFailed = "Failed to map buffer for reading: {}";
inline constexpr std::string_view kGlError = "GL error: {}";

}  // namespace tavimo::renderer::texts

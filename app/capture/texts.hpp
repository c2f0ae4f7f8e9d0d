#pragma once
// The capture area's user-visible texts, written once.

namespace tavimo::capture::texts {

// Monitor HDR state lines.
inline constexpr const char* kSdrState = "SDR · {} bits";
inline constexpr const char* kHdrState = "HDR ligado · até {:.0f} nits · branco SDR {}";

// Camera preview start.
inline constexpr const char* kNotAPipeline = "a descrição não gerou um pipeline";
inline constexpr const char* kPreviewSinkMissing = "appsink da prévia não encontrado";
inline constexpr const char* kCameraDidNotOpen = "a câmera não abriu";

}  // namespace tavimo::capture::texts

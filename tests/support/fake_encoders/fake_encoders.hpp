#pragma once
// Stand-ins of the hardware encoders (amf, nvd3d11, qsv for H.264, H.265 and AV1), registered in this
// process under the real factory names: bins around the software encoders that take every property the
// rate texts set. Tests only; a registration lasts until the process ends.
#include <array>
#include <string_view>

namespace tavimo::testing {

inline constexpr std::array<std::string_view, 9> kFakeEncoderNames{
    "amfh264enc", "nvd3d11h264enc", "qsvh264enc", "amfh265enc", "nvd3d11h265enc",
    "qsvh265enc", "amfav1enc",      "nvd3d11av1enc", "qsvav1enc"};

// Needs gst_init first; later calls do nothing. False when a registration failed.
bool register_fake_hardware_encoders();

}  // namespace tavimo::testing

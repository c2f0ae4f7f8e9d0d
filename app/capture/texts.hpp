#pragma once
// The user-visible and log texts of the capture and publishing side, written once.
#include <string_view>

namespace tavimo::capture::texts {

// Monitor HDR state lines.
inline constexpr std::string_view kSdrState = "SDR · {} bits";
inline constexpr std::string_view kHdrState = "HDR ligado · até {:.0f} nits · branco SDR {}";

// Pipeline and camera preview starts.
inline constexpr std::string_view kNotAPipeline = "a descrição não gerou um pipeline";
inline constexpr std::string_view kPreviewSinkMissing = "appsink da prévia não encontrado";
inline constexpr std::string_view kCameraDidNotOpen = "a câmera não abriu";

// Publishing.
inline constexpr std::string_view kSourceGone = "A fonte escolhida não está mais disponível";
inline constexpr std::string_view kSinkMissing = "appsink {} não encontrado";
inline constexpr std::string_view kAppsrcMissing = "appsrc capture_source não encontrado";
inline constexpr std::string_view kMonitorNotHdr = "o monitor não está em HDR: transmitindo em SDR";
inline constexpr std::string_view kOwnCaptureOff = "captura DXGI própria desligada: de volta ao {}";
inline constexpr std::string_view kOwnCaptureUnavailable = "captura própria indisponível nesta plataforma";
inline constexpr std::string_view kStateUnchanged = "o pipeline não mudou de estado";
inline constexpr std::string_view kNoBus = "pipeline sem bus";
inline constexpr std::string_view kPipelineLog = "pipeline";

}  // namespace tavimo::capture::texts

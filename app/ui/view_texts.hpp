/*
 * Fixed texts as compile-time constants, in Portuguese and partly in English, that inclusion in
 * several source files leaves as one definition each.
 */
#pragma once
// The texts of the video presenter, the host cursor and the driver setup notice.
namespace tavimo::app::ui_texts {

// Video presenter.
inline constexpr const char* kFrameToGpu = "quadro enviado à GPU";
// One text covers two causes, a size outside the limits and too few bytes, so the text alone does
// not tell them apart.
inline constexpr const char* kFrameSizeRefused = "quadro recusado: tamanho fora dos limites da GPU ou bytes a menos";
inline constexpr const char* kRingImportFailed = "quadros na GPU: importação falhou; o decodificador volta à CPU";
inline constexpr const char* kRingOpened = "quadros na GPU: anel do decodificador aberto no GL";
inline constexpr const char* kGpuFrameReplaced = "quadro na GPU já substituído; mantém o anterior";
inline constexpr const char* kColorPassFailed = "passo de cor do vídeo falhou";

// Host cursor.
inline constexpr const char* kCursorTooLarge = "cursor PNG too large";
inline constexpr const char* kCursorNotRgba8 = "cursor PNG not RGBA8";

// Driver setup notice.
inline constexpr const char* kPadDriverInstalled =
    "Driver de controle instalado: os controles dos jogadores voltam no próximo movimento.";
// The {} takes the installer's exit code, so this one has to go through a formatter before it is
// shown.
inline constexpr const char* kPadDriverExitCode = "O driver de controle não foi instalado (o instalador saiu com o código {}).";
inline constexpr const char* kPadDriverNotInstalled = "O driver de controle não foi instalado.";

}  // namespace tavimo::app::ui_texts

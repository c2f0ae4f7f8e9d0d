/*
 * Holds fixed strings, several of them format strings that frame_dump.cpp passes through
 * fmt::runtime, so a placeholder left without a matching argument throws at run time instead of
 * failing the build.
 */
#pragma once
// Console texts of the colour pass, the tone-map reference and the frame dumps.
namespace tavimo::decode::texts {

inline constexpr const char* kToneMapUsage =
    "uso: --tone-map-reference <entrada.rgba64> <largura> <altura> <saida.rgba> [pico_nits] [passo deslocamento]";

}  // namespace tavimo::decode::texts

namespace tavimo::decode::texts {

inline constexpr const char* kDumpVar = "TAVIMO_DUMP_FRAMES";
inline constexpr const char* kDumpStarted = "gravando os primeiros {} quadros em {}";
inline constexpr const char* kDumpFinished = "{} quadros gravados em {}";
inline constexpr const char* kDumpFolderFailed = "{}: {}: {}";
// The last placeholder is the index of the next frame to be written, padded to two digits so that
// it matches the frame-NN file names.
inline constexpr const char* kDumpSkipped = "{}: {} quadros pulados antes do {:02}";
inline constexpr const char* kDumpGpuFrame = "{}: quadro na GPU (use o caminho da CPU: sem TAVIMO_GPU_FRAMES=1)";
inline constexpr const char* kDumpNoGpu = "{}: sem GPU para o passo de cor: {}";
inline constexpr const char* kDumpPassFailed = "{}: passo de cor: {}";
// Variable name, frame name, extension and error text, in that order.
inline constexpr const char* kDumpFileFailed = "{}: {}.{}: {}";
inline constexpr const char* kDumpShortFrame = "quadro RGBA64 menor que o anunciado";
inline constexpr const char* kDumpTextures = "texturas";

}  // namespace tavimo::decode::texts

#pragma once
// Console texts of the colour pass, the tone-map reference and the frame dumps.
namespace tavimo::decode::texts {

inline constexpr const char* kToneMapUsage =
    "uso: --tone-map-reference <entrada.rgba64> <largura> <altura> <saida.rgba> [pico_nits] [passo deslocamento]";

}  // namespace tavimo::decode::texts

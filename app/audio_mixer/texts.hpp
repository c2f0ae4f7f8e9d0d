#pragma once
// Texts of the audio mixer, its availability check and its discovery.
namespace tavimo::audio_mixer::texts {

inline constexpr const char* kMixerNeedsPulse = "Mixer requer o servidor de áudio PulseAudio em execução.";
inline constexpr const char* kMixerMissingElement = "Mixer indisponível: componente {} ausente.";

}  // namespace tavimo::audio_mixer::texts

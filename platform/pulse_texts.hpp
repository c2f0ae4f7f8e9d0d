#pragma once
// Texts of the PulseAudio layer's failures (the server's own errors come from libpulse).
namespace tavimo::platform::texts {

inline constexpr const char* kPulseTimeout = "o servidor PulseAudio não respondeu em {} ms";
inline constexpr const char* kPulseClosed = "o servidor PulseAudio encerrou a conexão";
inline constexpr const char* kPulseStreamEnded = "o fluxo de áudio terminou";
inline constexpr const char* kPulseNoLoop = "não foi possível iniciar o cliente PulseAudio";
inline constexpr const char* kPulseNoSinkInput = "fluxo de reprodução {} não encontrado";

}  // namespace tavimo::platform::texts

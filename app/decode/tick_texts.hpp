/*
 * Gathers fixed message strings as compile-time constants, so the code that reports these events
 * shares one wording; those with {} are format patterns filled in at the point of use.
 */
#pragma once
// Log and user texts of the reception tick, audio anchoring and playout latency.
namespace tavimo::decode::texts {

// Playout latency
inline constexpr const char* kPlayoutAdjusted = "latência de reprodução ajustada";
inline constexpr const char* kLatencyNotRecalculated = "latência do pipeline não recalculada";

// Audio anchoring
inline constexpr const char* kAudioReanchored = "áudio reancorado na chegada";
inline constexpr const char* kAudioLate = "áudio chegando atrasado além do jitter buffer";

// Reception tick
inline constexpr const char* kPingNotWritten = "ping not written";
inline constexpr const char* kColorFromCaps = "cor recebida nos caps decodificados";
inline constexpr const char* kTenBitRebuild = "sinal de 10 bits sem anúncio: reconstruindo a decodificação em 16 bits";
inline constexpr const char* kAudioWarning = "áudio: {}";
inline constexpr const char* kDecodeWarning = "decodificação: {}";
inline constexpr const char* kVideoEnded = "fim do vídeo";
// Takes three arguments in order: whose audio stopped, the reason, and the seconds until the next
// attempt. Swapping the first two still formats, so such a mistake shows only in the text.
inline constexpr const char* kAudioStoppedRetry = "áudio de {} parou: {}; nova tentativa em {} s";
inline constexpr const char* kDecodeFailed = "decodificação de {} falhou: {}";

}  // namespace tavimo::decode::texts

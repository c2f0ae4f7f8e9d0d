/*
 * Holds the Portuguese wording for direct connections as compile-time string views, so every file
 * that includes it shares one definition. Placeholders are filled by position, so the order of the
 * `{}` in a pattern is part of its contract with the code that formats it.
 */
#pragma once
// Texts of direct signalling and direct legs. Each text with "{}" is a fmt pattern.
#include <string_view>

namespace tavimo::session::texts {

inline constexpr std::string_view kP2pRouteRepeated = "rota p2p (época {}) repetida";
inline constexpr std::string_view kAwaitingOffer = "conexão direta (p2p, época {}) com {}: esperando a oferta";
inline constexpr std::string_view kDirectNoRelayAvailable = "conexão direta (época {}) sem relay disponível";
inline constexpr std::string_view kP2pOfferInvalid = "oferta p2p de {} inválida: {}";
inline constexpr std::string_view kDirectClosedByServer = "conexão direta (época {}) encerrada pelo servidor";
inline constexpr std::string_view kDirectRefusedOff = "conexão direta (época {}) recusada: conexões diretas desligadas";
inline constexpr std::string_view kDirectPreparationFailed = "conexão direta (época {}) não preparada: {}";
inline constexpr std::string_view kAnswerRefused = "resposta inválida: {}";
inline constexpr std::string_view kDirectLostLine = "conexão direta perdida (época {}, {}): {}";
// The seconds come before the epoch here: 10, 3 and "x" give "conexão direta sem mídia em 10 s
// (época 3): x".
inline constexpr std::string_view kDirectNoMedia = "conexão direta sem mídia em {} s (época {}): {}";
inline constexpr std::string_view kFallbackSfu = "indo para o SFU";
inline constexpr std::string_view kFallbackNoSfu = "sem servidor de mídia neste servidor do Discord";

}  // namespace tavimo::session::texts

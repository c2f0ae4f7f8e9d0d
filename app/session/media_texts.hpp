/*
 * Compile-time string constants: Portuguese lines for session events, plus two bare reason words
 * that hold no placeholder. The packet writer fills its pattern through fmt::runtime, which skips
 * the compile-time check, so a pattern whose placeholders outnumber the arguments fails only when
 * that line is formatted.
 */
#pragma once
// Texts of the media-server negotiation. Each text with "{}" is a fmt pattern.
#include <string_view>

namespace tavimo::session::texts {

inline constexpr std::string_view kP2pWithoutPeer = "rota p2p (época {}) sem par";
inline constexpr std::string_view kDirectClosedAwaiting = "conexão direta (época {}) encerrada: aguardando quem assista";
inline constexpr std::string_view kSfuRouteRepeated = "rota sfu repetida (época {})";
inline constexpr std::string_view kNoStunInRoute = "sem stun na rota: só o candidato local";
inline constexpr std::string_view kPublicCandidate = "candidato público {} (stun {})";
inline constexpr std::string_view kStunFailed = "stun {} falhou: {}";
inline constexpr std::string_view kAnswerInvalid = "answer de {} inválida: {}";
inline constexpr std::string_view kTransmissionClosedByServer = "transmissão encerrada pelo servidor: {}";
inline constexpr std::string_view kMediaServerLostRepublish = "o servidor de mídia caiu: transmitindo de novo";
inline constexpr std::string_view kIpv6RetryTransmit = "IPv6 não alcançou o servidor: transmitindo de novo por IPv4";
inline constexpr std::string_view kIpv6RetryWatch = "IPv6 não alcançou o servidor: assistindo de novo por IPv4";
inline constexpr std::string_view kWatchMediaClosed = "mídia de {} encerrada pelo servidor: {}";
inline constexpr std::string_view kLostMediaServer = "perdeu o servidor de mídia";

// Takes the viewer's label, the epoch and a suffix, in that order. The suffix is kViaRelay or
// empty, which is why no separator stands before the last placeholder: epoch 7 over a relay ends
// in "(época 7, por relay)".
inline constexpr std::string_view kDirectActive = "conexão direta ativa com {} (época {}{})";
inline constexpr std::string_view kViaRelay = ", por relay";

inline constexpr std::string_view kReasonNodeLost = "sfu_node_lost";
inline constexpr std::string_view kReasonIceDisconnected = "ice_disconnected";

}  // namespace tavimo::session::texts

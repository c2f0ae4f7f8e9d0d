#pragma once
// Texts of the peer transport: errors are English, the status lines of a direct preparation Portuguese.
// Each text with "{}" is a fmt pattern.
#include <string_view>

namespace tavimo::client::texts {

// STUN binding client.
inline constexpr std::string_view kStunIo = "io: {}";
inline constexpr std::string_view kStunNoResponse = "stun: no response from {}";
inline constexpr std::string_view kStunMalformed = "stun: malformed response";

// TURN client.
inline constexpr std::string_view kTurnNotTheAnswer = "turn: not the answer to the allocate";
inline constexpr std::string_view kTurnCredentialsRefused = "turn: credentials refused";
inline constexpr std::string_view kTurnRefused = "turn: allocate refused with error {}";
inline constexpr std::string_view kTurnMalformed = "turn: malformed answer";

// Allocation rounds of a direct preparation.
inline constexpr std::string_view kTurnKeepsAsking = "turn: {} keeps asking for credentials";
inline constexpr std::string_view kTurnNoResponse = "turn: no response from {}";

// How a peer error shows an I/O error and a refusal of the WebRTC stack.
inline constexpr std::string_view kPeerIo = "io: {}";
inline constexpr std::string_view kPeerRtc = "rtc: {}";

// Failures of a direct preparation ({} = server address; the first is "stun" or "turn").
inline constexpr std::string_view kNotTheIpFamily = "{} {} is not the ip family of any socket";
inline constexpr std::string_view kNoLocalAddress = "no local address";

// Status lines of a direct preparation.
inline constexpr std::string_view kRelayOnlyIgnores = "{} ignorado: esta conexão direta usa só o relay";
inline constexpr std::string_view kStunFailed = "stun {} falhou: {}";
inline constexpr std::string_view kNoRelay = "sem relay ({}): só candidatos diretos, meus e do outro lado";
inline constexpr std::string_view kRelayCandidate = "candidato de relay {} (turn {})";
inline constexpr std::string_view kTurnFailed = "turn {} falhou: {}";

// Test switches of direct connections.
inline constexpr std::string_view kSwitchRelayOnly = "TAVIMO_TEST_P2P_RELAY";
inline constexpr std::string_view kSwitchNoRelay = "TAVIMO_TEST_P2P_NO_RELAY";

}  // namespace tavimo::client::texts

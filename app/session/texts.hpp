#pragma once
// Texts of the room session. Each text with "{}" is a fmt pattern.
#include <string_view>

namespace tavimo::session::texts {

// How a SessionError shows.
inline constexpr std::string_view kErrorUrl = "endereço inválido: {}";
inline constexpr std::string_view kErrorRoom = "sala inválida: {}";
inline constexpr std::string_view kErrorIo = "conexão: {}";
inline constexpr std::string_view kErrorWs = "websocket: {}";
inline constexpr std::string_view kErrorJson = "json: {}";
inline constexpr std::string_view kErrorLeg = "mídia: {}";
inline constexpr std::string_view kErrorGst = "gstreamer: {}";
inline constexpr std::string_view kErrorTimeout = "tempo esgotado: {}";
inline constexpr std::string_view kErrorServer = "servidor: {}";
inline constexpr std::string_view kErrorWsClosed = "websocket fechado pelo servidor";
inline constexpr std::string_view kErrorClosedBy = "websocket fechado pelo servidor ({})";
inline constexpr std::string_view kErrorKicked = "você foi removido da sala pela moderação: {}";
inline constexpr std::string_view kErrorRoomShut = "a sala foi fechada";
inline constexpr std::string_view kErrorRoomClosed = "esta sala foi fechada ou o link expirou";

}  // namespace tavimo::session::texts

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


// How a PipelineStartError shows.
inline constexpr std::string_view kPipelineInvalid = "pipeline inválido: {}";
inline constexpr std::string_view kPipelineMissingElement = "elemento {} ausente no pipeline";
inline constexpr std::string_view kPipelineStartFailed = "não foi possível iniciar o pipeline: {}";
inline constexpr std::string_view kPipelineNotAPipeline = "não é um pipeline";


// Route lines of the own transmission.
inline constexpr std::string_view kRoutePending = "pendente";
inline constexpr std::string_view kRouteP2p = "p2p";
inline constexpr std::string_view kRouteSfu = "sfu";
inline constexpr std::string_view kRouteEpoch = "{} época {}";
inline constexpr std::string_view kRouteDirectViewers = "p2p · {} espectadores";
inline constexpr std::string_view kRouteAwaiting = "aguardando rota";


// Members.
inline constexpr std::string_view kMemberLabel = "{} ({})";
inline constexpr std::string_view kUnknownMember = "membro {}";
inline constexpr std::string_view kPlatformBrowser = "navegador";
inline constexpr std::string_view kPlatformObs = "OBS";


// Visits.
inline constexpr std::string_view kLeftOnRequest = "saiu da sala a pedido do usuário";
inline constexpr std::string_view kSessionEnded = "sessão encerrada: voltando para a tela de entrada";
inline constexpr std::string_view kErrorLine = "erro: {}";
inline constexpr std::string_view kAlreadyInRoom = "já está na sala";
inline constexpr std::string_view kJoinFirst = "entre numa sala primeiro";
inline constexpr std::string_view kLoopNotBuilt = "o laço de eventos da sessão não pôde ser criado";

}  // namespace tavimo::session::texts

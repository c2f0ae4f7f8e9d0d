/*
 * Supplies the wording of the room session, nearly all of it Portuguese, as compile-time views of
 * string literals that need no allocation and no start-up order. Placeholders carry no index, so a
 * pattern fixes the order of its arguments: rewording one so that two slots trade places swaps the
 * values without an error. PipelineStartError::to_string passes its patterns through fmt::runtime,
 * which leaves the check to run time, where a slot without an argument throws fmt::format_error.
 * Many texts are lower-case fragments that can fill a slot of another text.
 */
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
// The form with a detail; kErrorWsClosed is the one for a close without any, since an empty
// argument here would leave a bare "()" at the end.
inline constexpr std::string_view kErrorClosedBy = "websocket fechado pelo servidor ({})";
inline constexpr std::string_view kErrorKicked = "você foi removido da sala pela moderação: {}";
inline constexpr std::string_view kErrorRoomShut = "a sala foi fechada";
inline constexpr std::string_view kErrorRoomClosed = "esta sala foi fechada ou o link expirou";


// How a PipelineStartError shows.
inline constexpr std::string_view kPipelineInvalid = "pipeline inválido: {}";
// The slot sits in mid-sentence, so it takes the bare element name: "appsrc" gives "elemento
// appsrc ausente no pipeline".
inline constexpr std::string_view kPipelineMissingElement = "elemento {} ausente no pipeline";
inline constexpr std::string_view kPipelineStartFailed = "não foi possível iniciar o pipeline: {}";
// Has no slot of its own. As the text of an Invalid error, PipelineStartError::to_string makes it
// "pipeline inválido: não é um pipeline".
inline constexpr std::string_view kPipelineNotAPipeline = "não é um pipeline";


// Route lines of the own transmission.
inline constexpr std::string_view kRoutePending = "pendente";
inline constexpr std::string_view kRouteP2p = "p2p";
inline constexpr std::string_view kRouteSfu = "sfu";
// The route's name comes first, then the epoch: kRouteP2p and 3 give "p2p época 3".
inline constexpr std::string_view kRouteEpoch = "{} época {}";
inline constexpr std::string_view kRouteDirectViewers = "p2p · {} espectadores";
inline constexpr std::string_view kRouteAwaiting = "aguardando rota";


// Members.
inline constexpr std::string_view kMemberLabel = "{} ({})";
// Needs the id alone, for a member whose name is not known: 7 gives "membro 7", where kMemberLabel
// with a name gives "Ana (7)".
inline constexpr std::string_view kUnknownMember = "membro {}";
inline constexpr std::string_view kPlatformBrowser = "navegador";
inline constexpr std::string_view kPlatformObs = "OBS";

// Clips.
inline constexpr std::string_view kClipOwnLabel = "minha-transmissao";
inline constexpr std::string_view kClipNotTransmitting = "Você não está transmitindo";
inline constexpr std::string_view kClipNotWatched = "Nenhuma transmissão assistida";
inline constexpr std::string_view kClipNoKeyframe = "Ainda não chegou um quadro-chave";
inline constexpr std::string_view kClipNotSaved = "não foi possível salvar o clipe: {}";


// Visits.
inline constexpr std::string_view kLeftOnRequest = "saiu da sala a pedido do usuário";
inline constexpr std::string_view kSessionThreadStuck = "a thread da sessão não terminou a tempo; segue sem ela";
inline constexpr std::string_view kSessionEnded = "sessão encerrada: voltando para a tela de entrada";
// Adds the "erro: " prefix itself. kWhipDisabled and kShareTooLate already begin with it, so they
// must not pass through this pattern or the prefix shows twice.
inline constexpr std::string_view kErrorLine = "erro: {}";
inline constexpr std::string_view kAlreadyInRoom = "já está na sala";
inline constexpr std::string_view kJoinFirst = "entre numa sala primeiro";
inline constexpr std::string_view kLoopNotBuilt = "o laço de eventos da sessão não pôde ser criado";


// Connect and join.
inline constexpr std::string_view kStepResolve = "resolver o servidor";
// Like the other steps around it, a fragment without a final stop, so that it reads on after a
// prefix: in kErrorTimeout it gives "tempo esgotado: conectar ao servidor".
inline constexpr std::string_view kStepConnect = "conectar ao servidor";
inline constexpr std::string_view kStepAnswer = "resposta do servidor";
inline constexpr std::string_view kStepSend = "enviar ao servidor";
inline constexpr std::string_view kStepPing = "ping ao servidor";
inline constexpr std::string_view kStepSilence = "nada recebido do servidor";
inline constexpr std::string_view kNoAddress = "{} não resolve";
inline constexpr std::string_view kServerVia = "servidor {} por {}";
inline constexpr std::string_view kIgnoredBeforeJoined = "ignorando {} antes do joined";
inline constexpr std::string_view kInRoomAs = "na sala como {} ({})";
inline constexpr std::string_view kBackInRoomAs = "de volta à sala como {} ({})";
// Code first, then reason: 1000 and "fim" give "código 1000, motivo fim". A WebSocket close frame
// may carry no code, and then it has no reason either, which is why kClosedWithoutCode takes no
// arguments; kEndedWithoutClose covers a connection that ended without any close frame.
inline constexpr std::string_view kClosedWithCode = "código {}, motivo {}";
inline constexpr std::string_view kClosedWithoutCode = "quadro de fechamento sem código";
inline constexpr std::string_view kEndedWithoutClose = "a conexão terminou sem quadro de fechamento";
inline constexpr std::string_view kRoomShutReason = "sala fechada";
inline constexpr std::string_view kServerErrorText = "{}: {}";


// Room loop.
inline constexpr std::string_view kLeftRoom = "saiu da sala";
inline constexpr std::string_view kCaptureEnded = "captura terminou";
inline constexpr std::string_view kGstErrorAt = "{} em {}";
inline constexpr std::string_view kGstLog = "gstreamer: {}";
inline constexpr std::string_view kPendingGone = "{} não voltou: parou de assistir";
// The second slot is the idle time and has no unit after it, so the argument must bring its own:
// "Ana" and "10 min" give "controle de Ana revogado: 10 min sem entrada".
inline constexpr std::string_view kIdleRevoked = "controle de {} revogado: {} sem entrada";
inline constexpr std::string_view kDirectNoLeg = "conexão direta (época {}) sem perna: {}";
inline constexpr std::string_view kDirectOfferSent = "conexão direta (p2p, época {}) com {}: oferta enviada";
// Only the person's name is filled in. The 4 is part of the wording, as XInput serves at most four
// controllers.
inline constexpr std::string_view kNoPadSlot = "sem vaga de controle no host para {}: os 4 slots do XInput estão ocupados";

// Commands.
inline constexpr std::string_view kAlreadyTransmitting = "já está transmitindo";
inline constexpr std::string_view kCannotTransmit = "não foi possível transmitir: {}";
// Who comes first, then the reason; kCannotWatchAgain keeps the same order.
inline constexpr std::string_view kCannotWatch = "não foi possível assistir {}: {}";
inline constexpr std::string_view kQualityOf = "qualidade de {}: {}";
inline constexpr std::string_view kStoppedWaiting = "parou de esperar {}";
// The "p" is part of the pattern, so the argument is the bare height: 720 gives "até 720p", and
// kQualityOf around it "qualidade de Ana: até 720p".
inline constexpr std::string_view kUpToHeight = "até {}p";
// Feminine to agree with "qualidade" in kQualityOf; another noun before it would need another
// ending.
inline constexpr std::string_view kAutomatic = "automática";
inline constexpr std::string_view kRequestSent = "pedido enviado a {}: {}";
inline constexpr std::string_view kKindControl = "controle";
// Like kKindControl, fits the second slot of kRequestSent: "pedido enviado a Ana: jogar".
inline constexpr std::string_view kKindPlay = "jogar";


// Reconnect.
inline constexpr std::string_view kJoinedOtherRoom = "joined names room `{}`, asked for `{}`";
inline constexpr std::string_view kConnectionLost = "conexão perdida ({}): reconectando";
// Takes the cause and then the attempt number, one argument more than kConnectionLost, so the two
// patterns can't share an argument list.
inline constexpr std::string_view kConnectionLostAgain =
    "conexão perdida de novo logo após voltar ({}): reconectando, tentativa {}";
inline constexpr std::string_view kTransmissionNotResumed = "não foi possível retomar a transmissão: {}";
inline constexpr std::string_view kCannotWatchAgain = "não foi possível voltar a assistir {}: {}";
inline constexpr std::string_view kNoLongerStreaming = "{} não está mais transmitindo";
// The unit is fixed in the text, so the wait has to be given in whole seconds: 90 reads "o bloco
// espera 90 s". The same holds for the last slot of kParked.
inline constexpr std::string_view kNotBackYet = "{} ainda não voltou: o bloco espera {} s";

// Server messages.
inline constexpr std::string_view kSfuBack = "esta sala voltou a ter servidor de mídia";
inline constexpr std::string_view kSfuGone = "esta sala está sem servidor de mídia: só conexão direta";
inline constexpr std::string_view kMemberJoined = "{} ({}) entrou";
inline constexpr std::string_view kMemberLeft = "{} saiu";
// The second slot follows "transmitir" without a space, so its argument is either empty or brings
// its own leading space: 7, an empty text and "ok" give "membro 7 começou a transmitir, sinal ok".
inline constexpr std::string_view kStreamStarted = "membro {} começou a transmitir{}, sinal {}";
inline constexpr std::string_view kStreamStopped = "membro {} parou de transmitir";
inline constexpr std::string_view kLeftTheRoom = "saiu da sala";
// Who, what happened, then the seconds: "Ana", "saiu" and 30 give "Ana saiu: o bloco espera 30 s
// por ele".
inline constexpr std::string_view kParked = "{} {}: o bloco espera {} s por ele";
inline constexpr std::string_view kWatchingMe = "{} assistindo a minha transmissão";
inline constexpr std::string_view kCodecUnsupported = "codec_unsupported";
inline constexpr std::string_view kWhipDisabled = "erro: o servidor não aceita transmissões pelo OBS (WHIP desligado)";
inline constexpr std::string_view kControlUnsupportedHost =
    "não foi possível pedir o controle: o host usa uma versão sem controle remoto; peça para ele atualizar";
// Worded for the host who grants control to a viewer with an app that lacks it;
// kControlUnsupportedHost is for the opposite side, the viewer who asks.
inline constexpr std::string_view kControlUnsupportedViewer =
    "não foi possível permitir o controle: a versão do app dessa pessoa não tem controle remoto; peça para ela atualizar";
inline constexpr std::string_view kServerError = "erro do servidor {}: {}";
inline constexpr std::string_view kRefusedP2p =
    "Não foi possível conectar direto a esta transmissão, e este servidor do Discord não tem servidor de mídia disponível.";
inline constexpr std::string_view kRefusedWatcherLimit =
    "O transmissor usa uma versão antiga: só um espectador por vez nesta transmissão.";

// Remote control and tokens.
inline constexpr std::string_view kAsksToPlay = "{} pede para jogar (controle de jogo) na sua tela";
// Keyboard and mouse control; kAsksToPlay is the request for game controllers only.
// kControlsYourScreen and kPlaysOnYourScreen keep the same split once control is granted.
inline constexpr std::string_view kAsksToControl = "{} pede para controlar a sua tela";
inline constexpr std::string_view kControlsYourScreen = "{} controla a sua tela";
inline constexpr std::string_view kPlaysOnYourScreen = "{} joga na sua tela (controle de jogo)";
inline constexpr std::string_view kMayUse = "{} pode usar: {}";
inline constexpr std::string_view kNoLongerPlays = "{} não joga mais na sua tela";
inline constexpr std::string_view kNobodyControls = "ninguém controla a sua tela";
inline constexpr std::string_view kYouControl = "você controla {}";
inline constexpr std::string_view kGaveYouControl = "{} deu o controle da tela a você: clique no vídeo para assumir";
inline constexpr std::string_view kYouPlay = "você joga em {} (controle de jogo)";
inline constexpr std::string_view kYouNoLongerControl = "você não controla mais {}";
// The slot takes minutes, the unit being part of the text: 10 gives "vale por 10 min até o
// primeiro uso".
inline constexpr std::string_view kWhipToken = "token WHIP gerado: vale por {} min até o primeiro uso";
inline constexpr std::string_view kShareTooLate = "erro: a transmissão saiu antes do link do OBS ficar pronto";

}  // namespace tavimo::session::texts

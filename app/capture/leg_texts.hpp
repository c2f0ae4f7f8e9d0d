/*
 * Holds the Portuguese wording for connection events, remote input, the cursor, periodic work and
 * layer choice as compile-time string views over static storage. Texts without braces can be used
 * as they stand; those with {} are fmt format strings and need their arguments in placeholder
 * order. Several entries are lower-case fragments rather than whole lines, so they have to read
 * well inside a longer sentence. Changing the number or order of placeholders therefore means
 * changing the callers too.
 */
#pragma once
// The session lines and log texts of a running transmission's events, periodic work, encoder control and
// the layer choice for direct viewers, written once.
#include <string_view>

namespace tavimo::capture::leg_texts {

// Drive step.
inline constexpr std::string_view kLostClosed = "conexão encerrada";
inline constexpr std::string_view kLostNoAnswer = "sem resposta do par";
inline constexpr std::string_view kSfuMediaConnected = "mídia conectada ao SFU";
// Takes the peer first and the epoch second; plain {} accepts either type, so swapped arguments
// would still format and give a wrong line.
inline constexpr std::string_view kDirectMediaConnected = "mídia conectada direto a {} (p2p, época {})";
inline constexpr std::string_view kMediaConnectionEnded = "conexão de mídia encerrada";
// The .1f needs a floating-point value already in Mb/s: 2500 kb/s has to arrive as 2.5, and fmt
// rejects an integer here.
inline constexpr std::string_view kLessBandwidth = "servidor pediu menos banda: camada alta a {:.1f} Mb/s";
inline constexpr std::string_view kBandwidthFreed = "banda liberada: camada alta na taxa configurada";

// Remote input.
inline constexpr std::string_view kGamepadFailed =
    "não foi possível criar o controle de jogo de quem controla a sua tela: {}";
// The second placeholder stands after a full stop, so it takes a whole sentence with its own
// capital and full stop, in the form of kInstallPadDriver.
inline constexpr std::string_view kGamepadNoDriver =
    "não foi possível criar o controle de jogo de quem controla a sua tela: {}. {}";
inline constexpr std::string_view kPadDriverMissing = "o driver de controle virtual (ViGEmBus) não está instalado";
inline constexpr std::string_view kPadFailure = "controle virtual indisponível: {}";
inline constexpr std::string_view kInstallPadDriver = "Instale o driver pelo painel do host ou pelas Preferências.";
inline constexpr std::string_view kRefusedShortcut = "{} tentou um atalho global do tavimo: descartado";
inline constexpr std::string_view kRefusedOwnWindow =
    "o controle de {} chegou à janela do tavimo e foi descartado (a entrada remota não opera o app)";
inline constexpr std::string_view kFocusAcceptsAgain = "a janela em foco voltou a aceitar o controle";
inline constexpr std::string_view kFocusElevated =
    "a janela em foco roda como administrador; abra o tavimo como administrador para controlá-la";
inline constexpr std::string_view kPanicNobody = "atalho de pânico: ninguém controla a sua tela";
inline constexpr std::string_view kPanicRevoked = "atalho de pânico: controle revogado";
inline constexpr std::string_view kDirectCopies = "{} espectadores diretos: sua conexão envia {} cópias";

// Cursor in the captured picture.
inline constexpr std::string_view kCursorOutRemote = "cursor fora da captura (controle remoto)";
inline constexpr std::string_view kCursorBack = "cursor de volta à captura";
inline constexpr std::string_view kCursorLiveOwn = "{}: ao vivo (captura DXGI)";
inline constexpr std::string_view kCursorLive = "{}: ao vivo";
inline constexpr std::string_view kCursorRestart = "preparando reinício de captura ({})";
inline constexpr std::string_view kCursorDeferred = "{}: adiado, uma alteração está em andamento";

// Periodic work.
inline constexpr std::string_view kSendLate = "envio atrasado: pacotes esperando para sair";
inline constexpr std::string_view kPeriodicKeyframe = "keyframe periódico forçado";
inline constexpr std::string_view kHostStatsNotSent = "estatísticas do host não enviadas";
inline constexpr std::string_view kEncoderSignal = "sinal no codificador: {}";
inline constexpr std::string_view kCaptureEnded = "captura terminou";

// Layer choice for direct viewers.
inline constexpr std::string_view kAtViewerRequest = "a pedido de quem assiste ({}p)";
inline constexpr std::string_view kByRelay = "por relay";
inline constexpr std::string_view kBack = "de volta";
inline constexpr std::string_view kStaysOnTop = "conexão direta com {} {} fica na camada de cima: {}";
inline constexpr std::string_view kDirectLayerChosen = "conexão direta com {} {}: {}";
// This fragment has a placeholder of its own and must be formatted before it goes into another
// text, because fmt does not expand braces found inside an argument.
inline constexpr std::string_view kLightLayerText = "camada leve {}";
inline constexpr std::string_view kTopLayerText = "camada de cima";
inline constexpr std::string_view kLadderLayerText = "camada {} da escada";
inline constexpr std::string_view kNotAccepted = "não aceitou {}";
// The subject comes first, then three version numbers: "cliente", 1, 2 and 3 give "cliente
// anterior à 1.2.3".
inline constexpr std::string_view kOldClient = "{} anterior à {}.{}.{} não troca de decodificador no meio da conexão";
inline constexpr std::string_view kClientLabel = "cliente";

}  // namespace tavimo::capture::leg_texts

/*
 * Holds the Portuguese texts of the room, lobby, watch, statistics and host panels as compile-time
 * views of string literals, so they can be passed around without copying. Those with braces are
 * fmt templates filled by position: the number, order and type of the placeholders form a contract
 * with the calling code. Fragments that are glued together carry their own spaces and separators.
 * Arrays are read by index, so their order carries meaning.
 */
#pragma once
// The room and watch panels' own texts.
#include <array>
#include <string_view>

namespace tavimo::ui::room::texts {

// A single character, but three bytes in UTF-8. elide_to_width appends it to shortened text,
// counts its width against the limit, and returns it alone when nothing else fits.
inline constexpr std::string_view kEllipsis = "…";
// Also three bytes for one character, so its length in bytes says nothing about its width.
inline constexpr std::string_view kUnknown = "—";

// Stream quality classes 0 to 4.
inline constexpr std::array<std::string_view, 5> kQualityNames{"Sem medição", "Excelente", "Estável", "Atenção",
                                                                "Crítico"};

// Feed summaries.
inline constexpr std::string_view kNoLocalTelemetry = "Sem telemetria local";
inline constexpr std::string_view kOwnFeedTitle = "Minha transmissão (Você)";
inline constexpr std::string_view kOwnBadge = "VOCÊ";
inline constexpr std::string_view kAwaitingMeasurement = "Aguardando medição";
// Stands in for a name: with 7 it reads "membro 7".
inline constexpr std::string_view kMemberFallback = "membro {}";
inline constexpr std::string_view kBadgeApp = "APP";
inline constexpr std::string_view kBadgeWeb = "WEB";
inline constexpr std::string_view kBadgeWhip = "WHIP";
inline constexpr std::string_view kOriginSdr = "Origem SDR";
inline constexpr std::string_view kOriginHdr = "Origem HDR";
// The second placeholder touches the first, so it takes a tail that brings its own comma, as
// kOriginNits does, or an empty string. With 2 and ", 600 nits" it reads "Origem HDR (monitor 2,
// 600 nits)".
inline constexpr std::string_view kOriginHdrMonitor = "Origem HDR (monitor {}{})";
// Takes a floating-point number and rounds it to a whole one: 603.7 gives ", 604 nits".
inline constexpr std::string_view kOriginNits = ", {:.0f} nits";
inline constexpr std::string_view kAv1Hdr = "AV1 10 bits";
inline constexpr std::string_view kHevcHdr = "HEVC Main 10";
inline constexpr std::string_view kAwaitingEncoder = "aguardando o codificador";
// Wraps the name of a format, for example "HEVC Main 10 (no codificador)".
inline constexpr std::string_view kAtEncoder = "{} (no codificador)";
inline constexpr std::string_view kSignalChain = "{} → {} → {}";
// Announced first, received second, then the end of the chain. If the arguments are strings, a
// swap still compiles and puts the wrong label on each signal.
inline constexpr std::string_view kStreamSignal = "{} (anunciado) · {} (recebido) → {}";
inline constexpr std::string_view kPlaybackHdr = "reprodução HDR (scRGB FP16)";
inline constexpr std::string_view kPlaybackToneMapped = "reprodução SDR (tone mapping BT.2390)";
inline constexpr std::string_view kPlaybackSdrUnadapted = "reprodução SDR 8 bits · sem adaptação";
inline constexpr std::string_view kPlaybackSdr = "reprodução SDR 8 bits";
// Starts with its own separator, so it can be appended directly: "reprodução SDR 8 bits ·
// reprodução por software".
inline constexpr std::string_view kSoftwareSuffix = " · reprodução por software";
inline constexpr std::string_view kSoftwareMark = "(software)";
// Text first, then a floating-point rate. fmt writes a decimal point here, whereas percent_text
// produces a comma: 7.26 reads "7.3 Mb/s".
inline constexpr std::string_view kOwnSubtitle = "{} • {:.1f} Mb/s";
// Measured rate with one decimal, target as given: 59.94 and 60 read "59.9 / 60".
inline constexpr std::string_view kFpsOfTarget = "{:.1f} / {}";
inline constexpr std::string_view kSize = "{}×{}";
inline constexpr std::string_view kMs1 = "{:.1f} ms";
inline constexpr std::string_view kPercent2 = "{:.2f}%";
inline constexpr std::string_view kPair = "{} / {}";
// The order is loss, jitter, lost, late and NACKs, which is the order kSheetAudioTip explains, so
// the two change together. 0.5, 3.2, 4, 1 and 7 read "0.50% · 3.2 ms · 4 / 1 · 7".
inline constexpr std::string_view kAudioFigures = "{:.2f}% · {:.1f} ms · {} / {} · {}";
// Packets given up as lost, packets arrived late, then seconds of frozen picture, in the order
// that kSheetVideoBufferTip describes.
inline constexpr std::string_view kVideoBuffer = "{} / {} · {} s";
// The plus in the format shows the sign of positive values too: 12 reads "+12 ms", -8 reads "-8
// ms" and 0 reads "+0 ms". The sign matters because kSheetAvSyncTip defines positive as late
// audio.
inline constexpr std::string_view kAvOffset = "{:+} ms";
// The one-line figures of a watched stream.
inline constexpr std::string_view kLinePixels = "{}p{}";
// Differs from kLinePixels by its prefix and takes the same two arguments: 720 and 60 read "Auto ·
// 720p60".
inline constexpr std::string_view kLineAutoPixels = "Auto · {}p{}";
inline constexpr std::string_view kLineMbps = "{:.1f} Mb/s";
inline constexpr std::string_view kLineChannel = "canal {:.1f} ms";
inline constexpr std::string_view kLineInput = "entrada {:.0f} ms";
// Has its spaces built in, so the pieces it joins should have none at their ends.
inline constexpr std::string_view kLineJoin = " · ";

// Statistics rows.
inline constexpr std::string_view kBitrateLabel = "Taxa de Bits:";

// Latency overlay.
inline constexpr std::string_view kOverlayCompact = "Vídeo {} · Entrada {} · {} fps · Perda {}";
// The compact line already includes these words, so a renamed label should be changed in
// kOverlayCompact too.
inline constexpr std::string_view kOverlayVideoLabel = "Vídeo";
inline constexpr std::string_view kOverlayInputLabel = "Entrada";
inline constexpr std::string_view kOverlayFramesLabel = "Quadros/s";
inline constexpr std::string_view kOverlayDropsLabel = "Descartes";
inline constexpr std::string_view kOverlayNetworkLabel = "Rede";
inline constexpr std::string_view kOverlayBottleneckLabel = "Gargalo";
// Total and p95 first, then the shares of host, network and viewer, which roughly make up the
// total: 48, 61, 12, 20 and 16 read "48 ms  p95 61 ≈ host 12 · rede 20 · você 16". No precision is
// given, so values must arrive already rounded.
inline constexpr std::string_view kOverlayVideo = "{} ms  p95 {} ≈ host {} · rede {} · você {}";
inline constexpr std::string_view kOverlayInput = "{} ms  p95 {} seu comando → host";
// Four rates along the way of a frame: produced by the host, arriving, shown on screen, and the
// target to compare them with.
inline constexpr std::string_view kOverlayFrames = "host {} · chegam {} · na tela {} · alvo {}";
// The first and last figures get "/s" from the template. The two in the middle stand bare, so
// their arguments must bring a unit.
inline constexpr std::string_view kOverlayDrops = "host {}/s · envio {} · recepção {} · aqui {}/s";
// The third placeholder has no label, so its text has to explain itself.
inline constexpr std::string_view kOverlayNetwork = "até o host {} · até o servidor {} · {}";
inline constexpr std::string_view kOverlayNotControlled = "— só para quem controla ou joga";
inline constexpr std::string_view kBottleneckNone = "nenhum gargalo visível";
inline constexpr std::string_view kBottleneckHostEncoder = "host: o encoder não acompanha a captura";
inline constexpr std::string_view kBottleneckHostUplink = "rede do host: perda no envio";
inline constexpr std::string_view kBottleneckReceiveLoss = "sua rede: perda na recepção";
inline constexpr std::string_view kBottleneckLocalDisplay =
    "seu PC: quadros chegam e não aparecem (PC ou monitor mais lento que o vídeo)";
inline constexpr std::string_view kBottleneckDistance = "distância: ida e volta alta";

// Watch view status card and capture hints.
inline constexpr std::string_view kCardConnecting = "Conectando à transmissão…";
inline constexpr std::string_view kCardWaitingMedia = "Nenhum vídeo recebido até agora.";
inline constexpr std::string_view kCardRecovering = "A reprodução parou. Tentando recuperar…";
// A full stop follows the placeholder, so the codec text should not end with one.
inline constexpr std::string_view kCardUnsupported = "Este dispositivo não suporta o codec/perfil desta transmissão: {}.";
inline constexpr std::string_view kCardWaiting = "{} saiu da sala. Aguardando voltar…";
// Under the status card, and the degradation line of the statistics sections.
inline constexpr std::string_view kRetryReception = "Tentar novamente";
inline constexpr std::string_view kOpenDiagnostics = "Diagnóstico";
inline constexpr std::string_view kWarningSend = "Envio ao SFU degradado. Verifique perda e RTT.";
inline constexpr std::string_view kWarningReceive = "Recepção degradada. Verifique perda e latência.";
inline constexpr std::string_view kPauseHotkey = "Ctrl+Alt+F9";
inline constexpr std::string_view kReleaseHotkey = "Ctrl+Alt+F11";
inline constexpr std::string_view kBadgePaused = "PAUSADA";
inline constexpr std::string_view kBadgeRelative = "RELATIVO";
inline constexpr std::string_view kBadgeAbsolute = "ABSOLUTO";
inline constexpr std::string_view kBadgeAutoRelative = "AUTO · RELATIVO";
inline constexpr std::string_view kBadgeAutoAbsolute = "AUTO · ABSOLUTO";
// The three hints take the same two arguments in the same order: the pause shortcut, then the
// release shortcut. With the names above this one ends "Ctrl+Alt+F9 retoma · Ctrl+Alt+F11 solta".
inline constexpr std::string_view kHintPaused = "Captura pausada · clique no vídeo ou {} retoma · {} solta";
inline constexpr std::string_view kHintRelative =
    "Ponteiro preso (modo relativo) · {} pausa a captura e abre o menu · {} solta";
inline constexpr std::string_view kHintAbsolute = "Mouse no botão do topo abre o menu · {} pausa · {} solta";

// Control pill and menu.
inline constexpr std::string_view kPillTooltip = "Menu do controle · arraste para mover ao longo do topo";
inline constexpr std::string_view kPillLabel = "Menu do controle";
inline constexpr std::string_view kRefusalShortcut = "essa combinação é um atalho do tavimo no host e não foi enviada";
inline constexpr std::string_view kRefusalOwnWindow = "a janela do tavimo no host não aceita controle remoto";
inline constexpr std::string_view kElevatedWindow =
    "janela de administrador em foco no host: o Windows não deixa o controle chegar a ela";
// The second placeholder touches "conectado" and leaves room for a plural ending; the third takes
// a tail such as kForwardingPaused, which begins with a space. 2, "s" and that tail read "controle
// de jogo: 2 conectados (envio pausado)".
inline constexpr std::string_view kControllersConnected = "controle de jogo: {} conectado{}{}";
inline constexpr std::string_view kForwardingPaused = " (envio pausado)";
inline constexpr std::string_view kNoPadDriver = "o host não tem o driver de controle de jogo (ViGEmBus)";
// An identifier in English rather than a sentence; translating it would break a comparison made
// against it.
inline constexpr std::string_view kNoDriverFault = "NoDriver";
inline constexpr std::string_view kSoundLabel = "Som";
inline constexpr std::string_view kUnmuteTooltip = "Ativar o áudio";
inline constexpr std::string_view kMuteTooltip = "Mutar a transmissão";
// Expects 0 to 100 as a floating-point number. A fraction would mislead: 0.8 reads "1%".
inline constexpr std::string_view kVolumePercent = "{:.0f}%";
inline constexpr std::string_view kVolumeLabel = "Volume da transmissão";
inline constexpr std::string_view kMouseLabel = "Mouse";
// The position stands for the mode: 0 automatic, 1 relative, 2 absolute. A new order would attach
// the words to other modes.
inline constexpr std::array<std::string_view, 3> kMouseChoices{"Auto", "Relativo", "Absoluto"};
// Takes one of the two lower-case words below, since they follow a colon: "em vigor: relativo".
inline constexpr std::string_view kInEffect = "em vigor: {}";
inline constexpr std::string_view kInEffectRelative = "relativo";
inline constexpr std::string_view kInEffectAbsolute = "absoluto";
inline constexpr std::string_view kCursorLabel = "Cursor";
// Runs parallel to kCursorCaptions: the caption at an index explains the choice at the same index,
// so entries are added or moved in both.
inline constexpr std::array<std::string_view, 3> kCursorChoices{"Auto", "Sempre", "Oculto"};
inline constexpr std::array<std::string_view, 3> kCursorCaptions{
    "Desenhado quando o host mostra o cursor sobre o monitor capturado",
    "Desenhado também quando o jogo esconde o cursor do host",
    "Nunca desenhado; com a captura ativa, nenhum cursor sobre o vídeo"};
inline constexpr std::string_view kStatsTitle = "Estatísticas";
inline constexpr std::array<std::string_view, 3> kOverlayChoices{"Desligadas", "Compactas", "Detalhadas"};
// Has no units, so the arguments must include them, or a placeholder such as kUnknown where
// nothing was measured.
inline constexpr std::string_view kLatencyLine = "vídeo {} · entrada {} · ida e volta {}";
// Neighbouring literals are joined without anything in between, so the space at the end of a piece
// is needed. The "\n" puts the shortcut on a line of its own.
inline constexpr std::string_view kLatencyTooltip =
    "Vídeo: da captura no host até o quadro na sua tela. Entrada: do seu comando até o host aplicar. Ida e volta: "
    "tempo de ida e volta até o host. Valores p50 do último segundo.\nCtrl+Alt+F8 mostra na tela.";
inline constexpr std::string_view kPauseRow = "Pausar a captura";
inline constexpr std::string_view kPauseTooltip = "Solta o mouse e o teclado com o menu aberto; o controle continua";
inline constexpr std::string_view kResumeRow = "Retomar a captura";
inline constexpr std::string_view kResumeTooltip = "Volta a mandar o teclado e o mouse ao host";
inline constexpr std::string_view kReleaseRow = "Soltar a captura";
inline constexpr std::string_view kReleaseTooltip = "Devolve o teclado e o mouse; o controle continua";
inline constexpr std::string_view kNextMonitorRow = "Mostrar o outro monitor do host";
inline constexpr std::string_view kNextMonitorTooltip = "Pede ao host o próximo monitor dele, com a mesma qualidade";
inline constexpr std::string_view kStopControlRow = "Parar de controlar";
inline constexpr std::string_view kStopControlTooltip = "Encerra o seu controle desta transmissão";
inline constexpr std::string_view kStopPlayRow = "Parar de jogar";
inline constexpr std::string_view kStopPlayTooltip = "Desliga o seu controle de jogo desta transmissão";
inline constexpr std::string_view kLeaveFullscreenRow = "Sair da tela cheia";
inline constexpr std::string_view kLeaveFullscreenTooltip = "Esc também sai, com a captura solta ou pausada";
inline constexpr std::string_view kEscShortcut = "Esc";

// Diagnostics copy.
inline constexpr std::string_view kDiagnosticsSchema = "tavimo.telemetry.v2";
inline constexpr std::string_view kDiagnosticsCopied = "Diagnóstico copiado";

// Lobby card and join form.
inline constexpr std::string_view kLobbyHeading = "Entre na sua sala";
inline constexpr std::string_view kLobbySubtitle = "Conecte-se para assistir ou compartilhar sua tela.";
inline constexpr std::string_view kInviteReceived = "Convite do Discord recebido. Confirme os dados para entrar.";
// The "\n" makes this two lines, while TextMeasure is defined for one, so it should not go through
// elide_to_width.
inline constexpr std::string_view kInviteHint =
    "Recebeu um convite pelo Discord?\nAbra o link para preencher os dados da sala.";
inline constexpr std::string_view kRoomTitle = "Sala";
inline constexpr std::string_view kRoomHelp = "Informe a sala compartilhada com sua equipe.";
inline constexpr std::string_view kRoomHelpInvite = "Definida pelo canal do Discord";
inline constexpr std::string_view kNicknameTitle = "Seu nome";
inline constexpr std::string_view kNicknameHelp = "Seu nome será exibido aos participantes.";
inline constexpr std::string_view kIdentityCaption = "Sua identidade";
// The 12 hours are written into the text and have to be edited by hand if the validity changes.
inline constexpr std::string_view kIdentityVia = "pelo Discord · válido por 12 h";
inline constexpr std::string_view kJoinButton = "Entrar na sala";
inline constexpr std::string_view kJoinConnecting = "Conectando…";
inline constexpr std::string_view kConnectionSection = "Conexão e token de acesso";
inline constexpr std::string_view kConnectionSalt = "join-connection";
inline constexpr std::string_view kServerTitle = "Servidor";
inline constexpr std::string_view kServerHelp = "Endereço do servidor da sua equipe.";
inline constexpr std::string_view kTokenTitle = "Token (opcional)";
inline constexpr std::string_view kTokenHelp = "Use o token do convite para entrar com sua identidade do Discord.";
inline constexpr std::string_view kContinueAsGuest = "Entrar como convidado";
inline constexpr std::string_view kCurrentServer = "Servidor atual: {}";
inline constexpr std::string_view kServerPlaceholder = "configurar conexão";
inline constexpr std::string_view kGuestNote = "Sem token, você entra como convidado.";
inline constexpr std::string_view kUpdateAvailable = "Versão {} disponível";
inline constexpr std::string_view kUpdateNow = "Atualizar agora";
// Takes the progress from 0 to 100 as a floating-point number: 41.6 reads "42%".
inline constexpr std::string_view kUpdateDownloading = "Baixando atualização… {:.0f}%";
inline constexpr std::string_view kUpdateInstalling = "Instalando… o app vai reabrir.";
// Version first, location second. It speaks of an AppImage, a Linux package format, so it suits
// just that kind of installation.
inline constexpr std::string_view kUpdateDownloadedManual = "Versão {} baixada em {}: feche o app e abra o novo AppImage.";
inline constexpr std::string_view kUpdateInstalled = "Versão {} instalada: vale quando o app reabrir.";
inline constexpr std::string_view kRestartNow = "Reiniciar agora";

// Lobby settings strip and the driver button.
inline constexpr std::string_view kSettingsButton = "Configurações";
// Takes an entry of kThemeNames: index 0 gives "Tema: Escuro".
inline constexpr std::string_view kThemeFace = "Tema: {}";
// Dark, light, then following the system; the index is what ties a name to a theme setting.
inline constexpr std::array<std::string_view, 3> kThemeNames{"Escuro", "Claro", "Sistema"};
inline constexpr std::string_view kInstallPadDriver = "Instalar driver de controle";

// Host panel.
inline constexpr std::string_view kHostPanelTitle = "Controle da sua tela";
// "pedido(s)" covers singular and plural, so the count is the sole argument.
inline constexpr std::string_view kHostHoverRequests = "Controle da sua tela · {} pedido(s) esperando";
inline constexpr std::string_view kHostHoverPlayers = "Controle da sua tela · {} jogando";
inline constexpr std::string_view kHostHoverIdle = "Controle da sua tela: quem assiste e quem pode controlar";
inline constexpr std::string_view kHostClose = "Fechar";
// Watchers first, players second. Both are plain counts, so a swap would go unnoticed by the
// compiler.
inline constexpr std::string_view kHostAudience = "{} assistindo · {} jogando";
inline constexpr std::string_view kHostNotRemote =
    "A transmissão não está no modo controle remoto: quem controlar terá a latência do compartilhamento.";
inline constexpr std::string_view kHostRequests = "PEDIDOS";
inline constexpr std::string_view kHostWantsPlay = "quer jogar: só o controle de jogo, ao lado dos outros jogadores";
inline constexpr std::string_view kHostWantsControl = "quer controlar a sua tela (teclado, mouse e controle de jogo)";
inline constexpr std::string_view kHostTakesKeyboard =
    "Permitir controle tira o teclado e o mouse de quem controla agora (fica com o controle de jogo).";
inline constexpr std::string_view kHostAllowControl = "Permitir controle";
inline constexpr std::string_view kHostAllowPlay = "Permitir jogar";
inline constexpr std::string_view kHostRefuse = "Recusar";
inline constexpr std::string_view kHostPlaying = "JOGANDO NA SUA TELA";
inline constexpr std::string_view kPillControls = "CONTROLA";
inline constexpr std::string_view kPillPlays = "JOGA";
// The argument is a duration already written with its unit, since the template adds none.
inline constexpr std::string_view kPillIdle = "OCIOSO {}";
inline constexpr std::string_view kHostRevoke = "Revogar";
inline constexpr std::string_view kHostRevokeTooltip = "Tira o controle deste jogador; os outros continuam";
// Keyboard, mouse, joystick. The index identifies the device, so the order must match the code
// that reads it.
inline constexpr std::array<std::string_view, 3> kDeviceNames{"Teclado", "Mouse", "Joystick"};
// This text and the next name the present state first and then what a click does, which is the
// opposite state.
inline constexpr std::string_view kDeviceAllowed = "Permitido: clique para bloquear";
inline constexpr std::string_view kDeviceBlocked = "Bloqueado: clique para permitir";
// The placeholder is the current count; the limit of 4 is fixed in the wording and must be kept in
// step with the real limit by hand.
inline constexpr std::string_view kHostVirtualPads =
    "Teclado e mouse ficam com um jogador só: ligá-los para outro os tira de quem controla agora. Controles "
    "virtuais no host agora: {} (até 4, contando os locais).";
inline constexpr std::string_view kHostDriverInstalling =
    "Instalando: confirme o pedido do Windows e siga o instalador do ViGEmBus.";
inline constexpr std::string_view kHostDriverMissing =
    "Os controles de jogo dos jogadores precisam do driver ViGEmBus neste PC, e ele não está instalado.";
// Needs a finished duration with its unit, for example "10 min".
inline constexpr std::string_view kHostIdleLimit = "Quem controla perde o controle depois de {} sem entrada (Preferências).";
inline constexpr std::string_view kHostRevokeAll = "Revogar todos";
inline constexpr std::string_view kHostWatching = "ASSISTINDO";
inline constexpr std::string_view kHostGuest = "convidado sem token";
inline constexpr std::string_view kHostPlay = "Jogar";
// Playing covers the game controller alone, while kHostControlTooltip adds keyboard and mouse. The
// two texts must keep that difference clear, because they describe what is being granted.
inline constexpr std::string_view kHostPlayTooltip = "Permitir jogar: só o controle de jogo";
inline constexpr std::string_view kHostControl = "Controle";
inline constexpr std::string_view kHostControlTooltip = "Permitir controle: teclado, mouse e controle de jogo";
inline constexpr std::string_view kHostNobodyWatching = "Ninguém só assistindo agora.";
inline constexpr std::string_view kHostRequestLog = "pedido de controle: painel aberto";

}  // namespace tavimo::ui::room::texts

namespace tavimo::ui::room::texts {

// Watch view HUD and control bar.
inline constexpr std::string_view kHudFullscreenTitle = "Transmissão de {}";
// Ends in the same character as kEllipsis. The text put in must already be cut between whole
// characters, as formatting does not check that.
inline constexpr std::string_view kHudShortened = "{}…";
inline constexpr std::string_view kBadgeLive = "AO VIVO";
inline constexpr std::string_view kBadgeControlling = "CONTROLANDO";
// The last two placeholders touch, so the fifth takes a suffix with its own separator or an empty
// string. 1920, 1080, 59.94, "AV1" and kHdr10Suffix read "1920×1080 • 60 FPS • AV1 · HDR10".
inline constexpr std::string_view kHudFullscreenLine = "{}×{} • {:.0f} FPS • {}{}";
inline constexpr std::string_view kHdr10Suffix = " · HDR10";
inline constexpr std::string_view kHlgSuffix = " · HLG";
inline constexpr std::string_view kHealthHeight = "{}p";
// Height, rate, then two touching texts, the second again a suffix: 1080, 60.0, "AV1" and an empty
// string read "1080p60 · AV1", with no separator left hanging.
inline constexpr std::string_view kHealthDetail = "{}p{:.0f} · {}{}";
inline constexpr std::string_view kHealthVideo = "vídeo {:.0f} ms";
inline constexpr std::string_view kHealthNetwork = "rede {:.0f} ms";
inline constexpr std::string_view kQuickTelemetry = "Telemetria rápida";
// The key in brackets is part of the wording, here and in the tips that follow, so a changed key
// binding needs a change of text as well.
inline constexpr std::string_view kUnmuteTip = "Ativar áudio (M)";
inline constexpr std::string_view kMuteTip = "Mutar transmissão (M)";
inline constexpr std::string_view kZoomOutTip = "Diminuir zoom (-)";
inline constexpr std::string_view kZoomResetTip = "Redefinir zoom (0)";
inline constexpr std::string_view kZoomInTip = "Aumentar zoom (+)";
inline constexpr std::string_view kStatsLabel = "Estatísticas";
// The length of the clip is an argument, so the tip can follow the configured number of seconds:
// 30 reads "Salvar clipe (últimos 30 s)".
inline constexpr std::string_view kClipTip = "Salvar clipe (últimos {} s)";
inline constexpr std::string_view kClipLabel = "Salvar clipe";
inline constexpr std::string_view kExpandTip = "Tela cheia (F)";
inline constexpr std::string_view kStopWatchingTip = "Parar de assistir";
inline constexpr std::string_view kExitFullscreenLabel = "Sair Tela Cheia";
inline constexpr std::string_view kExitFullscreenTip = "Sair da tela cheia (Esc)";
inline constexpr std::string_view kWatchOther = "Ver {}";
inline constexpr std::string_view kControlHint = "Clique no vídeo para controlar · {} solta";

// Stream metrics block.
inline constexpr std::string_view kMetricsHeader = "Telemetria WebRTC";
inline constexpr std::string_view kMetricFps = "FPS REAL";
inline constexpr std::string_view kMetricResolution = "RESOLUÇÃO";
inline constexpr std::string_view kMetricLoss = "PERDA PACOTES";
inline constexpr std::string_view kMetricCodec = "CODEC";
inline constexpr std::string_view kMetricServer = "ATÉ O SERVIDOR";
inline constexpr std::string_view kMetricHost = "ATÉ O HOST";
inline constexpr std::string_view kMetricVideo = "VÍDEO";
inline constexpr std::string_view kMetricInput = "ENTRADA";
// One decimal and no space before the unit, unlike kMs1: 3.14 reads "Jitter: 3.1ms".
inline constexpr std::string_view kMetricJitter = "Jitter: {:.1f}ms";
inline constexpr std::string_view kMetricClock = "Relógio: {} ms";
inline constexpr std::string_view kMetricP95 = "p95 {}";

// Statistics sheet, its sections and feed chooser.
inline constexpr std::string_view kSheetTitle = "Diagnóstico & Stats";
inline constexpr std::string_view kSheetNoFeed = "Nenhuma transmissão ativa.";
inline constexpr std::string_view kSheetNoSamples =
    "Sem amostras de mídia. O diagnóstico continua disponível. Selecionar um feed não inicia uma recepção.";
inline constexpr std::string_view kSheetBitrateTitle = "Taxa de Bits Efetiva";
inline constexpr std::string_view kSheetMbps = "Mb/s";
// The target must bring its own unit, while the count of packets dropped on sending is a bare
// number.
inline constexpr std::string_view kSheetOwnSide = "Alvo: {}   {} pacotes descartados no envio";
inline constexpr std::string_view kSheetStreamSide = "Descartes aqui: {}/s";
inline constexpr std::string_view kSheetRenderTitle = "RENDERIZAÇÃO & CANAL SFU";
inline constexpr std::string_view kSheetFpsOwn = "FPS enviado / alvo";
inline constexpr std::string_view kSheetFpsStream = "FPS Real";
inline constexpr std::string_view kSheetResOwn = "Resolução enviada";
inline constexpr std::string_view kSheetResStream = "Resolução recebida";
inline constexpr std::string_view kSheetJitter = "Jitter da rede";
inline constexpr std::string_view kSheetRtt = "RTT até o servidor";
inline constexpr std::string_view kSheetCodec = "Codec";
inline constexpr std::string_view kSheetClient = "Cliente";
inline constexpr std::string_view kSheetSignal = "Sinal";
inline constexpr std::string_view kSheetPacketsTitle = "FLUXO DE PACOTES & NACKS";
inline constexpr std::string_view kSheetSent = "Pacotes enviados:";
inline constexpr std::string_view kSheetReceived = "Pacotes recebidos:";
inline constexpr std::string_view kSheetLoss = "Perda de pacotes:";
inline constexpr std::string_view kSheetNacks = "NACKs / PLIs:";
inline constexpr std::string_view kSheetJitterDelay = "Buffer Jitter Delay:";
inline constexpr std::string_view kSheetVideoBuffer = "Vídeo (buffer):";
// The figures start from different moments: the packet counts from the current decoder, the frozen
// seconds from the start of watching. A new decoder therefore resets the former and not the
// latter.
inline constexpr std::string_view kSheetVideoBufferTip =
    "Pacotes dados como perdidos / chegados atrasados pelo buffer de vídeo (desde o início do decodificador "
    "atual) · segundos com a imagem parada esperando keyframe (desde que começou a assistir).";
inline constexpr std::string_view kSheetAvSync = "Sincronia A/V:";
// States what the sign printed by kAvOffset means: "+30 ms" is audio 30 ms behind the picture, and
// within the ±45 ms said to go unnoticed.
inline constexpr std::string_view kSheetAvSyncTip =
    "Diferença entre o áudio e a imagem que estão tocando agora, pelos relatórios do servidor: positivo = "
    "áudio atrasado. Até ±45 ms não se percebe.";
inline constexpr std::string_view kSheetAudio = "Áudio:";
inline constexpr std::string_view kSheetAudioTip =
    "Perda de pacotes · jitter · pacotes dados como perdidos / chegados atrasados pelo buffer de áudio · NACKs "
    "enviados.";
// Gives the unit and the order p50 / p95 for the section, so a pair such as "12 / 18" can stand in
// a row without either.
inline constexpr std::string_view kSheetLatencyTitle = "LATÊNCIA (último segundo, p50 / p95 ms)";
inline constexpr std::string_view kSheetReception = "Recepção:";
inline constexpr std::string_view kSheetNoJitterBuffer = "controle remoto (sem jitter buffer)";
inline constexpr std::string_view kSheetJitterBuffer = "com jitter buffer";
inline constexpr std::string_view kSheetHostRtt = "Ida e volta até o host:";
inline constexpr std::string_view kSheetVideoPath = "Vídeo (captura no host → sua tela):";
inline constexpr std::string_view kSheetInputPath = "Entrada (seu comando → host):";
inline constexpr std::string_view kSheetHostPath = "Host (captura → envio):";
inline constexpr std::string_view kSheetHostSkips = "Descartes no host:";
inline constexpr std::string_view kSheetUplinkLoss = "Perda no envio do host:";
inline constexpr std::string_view kSheetBottleneck = "Gargalo provável:";
// Repeats the explanation in kLatencyTooltip without its shortcut line; a change of definition
// belongs in both.
inline constexpr std::string_view kSheetPathTip =
    "Vídeo: da captura no host até o quadro na sua tela. Entrada: do seu comando até o host aplicar. Ida e "
    "volta: tempo de ida e volta até o host. Valores p50 do último segundo.";
inline constexpr std::string_view kSheetMeasuring = "Medição:";
inline constexpr std::string_view kSheetAwaitingFrames = "aguardando quadros";
// Shares one line of the feed card with the live text, which is aligned to the right, so a much
// longer wording would run into it.
inline constexpr std::string_view kSheetInspecting = "INSPECIONANDO FEED";
// The dot is a character of the text, so it takes the text's colour and needs a glyph in the font
// used.
inline constexpr std::string_view kSheetLive = "● Tempo Real";
inline constexpr std::string_view kSheetNoFeedTitle = "Nenhuma transmissão";
// Serves as both tooltip and accessible label of an icon button that shows no words, so it must
// describe the action by itself.
inline constexpr std::string_view kSheetCopyTip = "Copiar diagnóstico JSON";
inline constexpr std::string_view kSheetCloseTip = "Fechar estatísticas";
inline constexpr std::string_view kSheetCopyButton = "Copiar Diagnóstico WebRTC";
// The one hour is part of the wording and does not follow the span that is actually exported.
inline constexpr std::string_view kSheetSaveButton = "Salvar diagnóstico (1 h)";
inline constexpr std::string_view kSheetRestartButton = "Reiniciar Pipeline Local";
inline constexpr std::string_view kSheetRestartTip = "Disponível para reiniciar sua própria captura durante a transmissão";
inline constexpr std::string_view kSheetSaved = "Diagnóstico salvo em {}";
// The reason comes last, so a long error message can run on without splitting the sentence.
inline constexpr std::string_view kSheetSaveFailed = "Não foi possível salvar o diagnóstico: {}";
// Names what pressing the handle does, not the present state: this one suits the expanded sheet,
// the next the collapsed one.
inline constexpr std::string_view kSheetCollapse = "Recolher painel de estatísticas";
inline constexpr std::string_view kSheetExpand = "Expandir painel de estatísticas";
// Painted without shortening in a button 66 wide. The inset of 4 and the 16 kept for the chevron
// leave 46, so a longer word would run into the icon.
inline constexpr std::string_view kChooserButton = "Trocar";
// The accessible label of that button, saying in full what the short visible word leaves out.
inline constexpr std::string_view kChooserLabel = "Trocar transmissão inspecionada";
inline constexpr std::string_view kChooserNoData = "Sem dados";
// One decimal, with the unit included: 4.27 reads "4.3 Mb/s".
inline constexpr std::string_view kChooserMbps = "{:.1f} Mb/s";

// Watch context menu.
inline constexpr std::string_view kMenuFeature = "Destacar";
inline constexpr std::string_view kMenuDiagnostics = "Diagnóstico completo";
inline constexpr std::string_view kMenuClip = "Salvar clipe";
inline constexpr std::string_view kMenuMouse = "Mouse";
// This menu spells out the mouse modes, while kMouseChoices has shorter words for the same three;
// a renamed mode touches both.
inline constexpr std::string_view kMenuMouseAuto = "Automático";
inline constexpr std::string_view kMenuMouseRelative = "Relativo (jogo)";
inline constexpr std::string_view kMenuMouseAbsolute = "Absoluto (desktop)";
inline constexpr std::string_view kMenuQuality = "Qualidade";
inline constexpr std::string_view kMenuLayerAuto = "Auto";
// Takes the height of a quality layer: 720 reads "720p".
inline constexpr std::string_view kMenuLayer = "{}p";

}  // namespace tavimo::ui::room::texts

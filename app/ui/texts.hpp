/*
 * Holds Portuguese and English strings as compile-time constants, some complete and some format
 * patterns. Each `{}` is filled by position, so the order of the fields is a contract with the
 * caller: reordering them in a translation changes which argument lands where. Many strings
 * contain accents, dashes or middle dots, so they must be compiled as UTF-8 wherever the consumer
 * expects it, as Dear ImGui does. Several texts repeat a limit, a shortcut or another label in
 * words, and these have to be changed together.
 */
#pragma once
// The texts of the application object and its window run.
namespace tavimo::app::ui_texts {

inline constexpr const char* kSessionBusy = "sessão ocupada: comando descartado";
inline constexpr const char* kUpdateBusy = "verificação de atualização ocupada";
inline constexpr const char* kWindowSurface = "superfície da janela";
inline constexpr const char* kNoRenderer =
    "sem renderizador de GPU: a janela abre, mas os vídeos assistidos não serão mostrados";
inline constexpr const char* kUiCadence = "cadência da interface";
inline constexpr const char* kNoTray = "sem ícone na bandeja";
// The scheme is spelled out here, while kLinkWrongScheme receives it as an argument, so a renamed
// scheme needs an edit in this text.
inline constexpr const char* kSchemeRegistration = "registro do esquema tavimo://";
inline constexpr const char* kTrayTooltip = "tavimo-app";
inline constexpr const char* kTrayOpen = "Abrir";
inline constexpr const char* kTrayQuit = "Sair";
inline constexpr const char* kNoHotkeyManager = "atalhos globais indisponíveis nesta versão";
inline constexpr const char* kMarkTexture = "mark";

// The per-frame update.
inline constexpr const char* kWindowHdr = "janela em tela HDR ou SDR (superfície scRGB)";
// The text sends its reader to `causas`, so that name has to stay the same as the one under which
// the causes are reported.
inline constexpr const char* kRepaintReport = "interface redesenhando muito acima do vídeo: quem pede está em `causas`";
inline constexpr const char* kTrayGoneWhileHidden = "bandeja indisponível com a janela escondida: reabrindo";
inline constexpr const char* kViewport = "viewport";
// The field follows a finished sentence, so its argument should read as a sentence of its own. An
// empty argument leaves a trailing space.
inline constexpr const char* kObsOpened = "OBS aberto, já transmitindo para esta sala. {}";
inline constexpr const char* kObsLinkCopied = "Link do OBS copiado: cole numa Fonte de navegador";
// Takes seven arguments in order. The first three form the head: "X", 1080 and 60 give "Perfil X:
// 1080p60". The seventh is the Opus rate, already in kb/s.
inline constexpr const char* kProfileSummary =
    "Perfil {}: {}p{} · {} {} · {} · áudio Opus {} kb/s · falta só a fonte no OBS";
inline constexpr const char* kObsProfileName = "Tavimo";
inline constexpr const char* kCodecWithEncoder = "{} ({})";
// The HDR text needs a number of nits, while kSdrProfile has no field and can be used as it
// stands.
inline constexpr const char* kHdrProfile = "HDR10 (P010/PQ, {} nits)";
inline constexpr const char* kSdrProfile = "SDR (NV12/709)";
inline constexpr const char* kUpdateAvailable = "Versão {} disponível: atualize em Configurações";
// Two fields: the version first, then what the user should open after closing this app.
inline constexpr const char* kUpdateDownloaded = "Versão {} baixada e conferida: feche este app e abra {}";
inline constexpr const char* kUpdateFolderFailed = "não abriu a pasta da atualização";
inline constexpr const char* kUpdateInstalled = "Versão {} instalada: vale quando o app reabrir";
inline constexpr const char* kUnnamedMember = "membro {}";
inline constexpr const char* kLinkIgnored = "link ignorado: {}";
inline constexpr const char* kFullscreen = "tela cheia";
inline constexpr const char* kInTray = "janela na bandeja";
// Video presenter.
inline constexpr const char* kFrameToGpu = "quadro enviado à GPU";
// One text covers two causes, a size outside the GPU's limits and too few bytes, so the message
// alone doesn't tell them apart.
inline constexpr const char* kFrameSizeRefused = "quadro recusado: tamanho fora dos limites da GPU ou bytes a menos";
// Announces the return to CPU decoding as well as the failure, so it holds only where that
// fallback follows.
inline constexpr const char* kRingImportFailed = "quadros na GPU: importação falhou; o decodificador volta à CPU";
inline constexpr const char* kRingOpened = "quadros na GPU: anel do decodificador aberto no GL";
inline constexpr const char* kGpuFrameReplaced = "quadro na GPU já substituído; mantém o anterior";
inline constexpr const char* kColorPassFailed = "passo de cor do vídeo falhou";

// Input capture.
inline constexpr const char* kStaleInputDropped = "entrada remota atrasada descartada";
inline constexpr const char* kCaptureOn = "captura de entrada ligada";
inline constexpr const char* kCaptureOff = "captura de entrada desligada";
inline constexpr const char* kCapturePaused = "captura de entrada pausada";
inline constexpr const char* kCaptureResumed = "captura de entrada retomada";
// Adjacent literals are joined without a separator. The space that ends the first piece keeps "do"
// and "teclado" apart.
inline constexpr const char* kKeyFallbackStopped =
    "teclas demais chegando à janela com o hook armado (laço com um host neste PC?): o caminho de reserva do "
    "teclado parou nesta captura";

// Host cursor.
inline constexpr const char* kCursorTooLarge = "cursor PNG too large";
inline constexpr const char* kCursorNotRgba8 = "cursor PNG not RGBA8";

// Driver setup notice.
inline constexpr const char* kPadDriverInstalled =
    "Driver de controle instalado: os controles dos jogadores voltam no próximo movimento.";
// For an installer that ran and returned a code. kPadDriverNotInstalled carries no field and fits
// the case where there is no code to show.
inline constexpr const char* kPadDriverExitCode = "O driver de controle não foi instalado (o instalador saiu com o código {}).";
inline constexpr const char* kPadDriverNotInstalled = "O driver de controle não foi instalado.";

// The modal layer.
inline constexpr const char* kPreferencesTitle = "Preferências";
inline constexpr const char* kCloseMark = "×";
inline constexpr const char* kControlReceived = "controle recebido";
inline constexpr const char* kControlEnded = "controle encerrado";
inline constexpr const char* kViewportCommand = "viewport command";
inline constexpr const char* kEscape = "esc";
inline constexpr const char* kMetersUnavailable = "medidores indisponíveis";

// Invitation links.
inline constexpr const char* kLinkInvalid = "link inválido: {}";
inline constexpr const char* kLinkWrongScheme = "esquema não é {}://";
// The accepted action, join, is written into the text, so accepting another one means editing it
// here too.
inline constexpr const char* kLinkUnknownAction = "ação desconhecida: {} (esperado join)";
inline constexpr const char* kLinkNoServer = "link sem servidor";
inline constexpr const char* kLinkInvalidRoom = "sala inválida: {}";
inline constexpr const char* kServerScheme = "esquema do servidor: {}";
inline constexpr const char* kServerInvalid = "servidor: {}";
inline constexpr const char* kServerPlainOffHost = "servidor sem TLS fora deste computador: {}";
// Room first, server second. If both are passed as strings, a swap still compiles and the question
// names the wrong place.
inline constexpr const char* kLinkOtherServer = "Entrar na sala {} do servidor {}?";
inline constexpr const char* kLinkConfirm = "Entrar";
inline constexpr const char* kLinkCancel = "Cancelar";

// The window run.
inline constexpr const char* kWindowFailed = "a janela não abriu";
inline constexpr const char* kPainterFailed = "pintor da janela indisponível";
inline constexpr const char* kHdrMonitors = "monitores HDR";
inline constexpr const char* kScreenshotWritten = "captura de tela gravada";
inline constexpr const char* kScreenshotFailed = "captura de tela falhou";
// The 30 s is plain text and doesn't follow the timeout if that changes.
inline constexpr const char* kScreenshotTimeout = "captura de tela: a sala não foi alcançada em 30 s";

// The participants sidebar.
inline constexpr const char* kYouSuffix = " (você)";
inline constexpr const char* kStartingCapture = "Iniciando captura";
// The middle field has a floating-point format and rounds to a whole number: 1080, 59.94 and
// "H264" give "1080p60 · H264". An integer argument doesn't fit `.0f` in std::format.
inline constexpr const char* kStreamLine = "{}p{:.0f} · {}";
// Repeats the wording of kStartingCapture after a codec name, so the two should change together.
inline constexpr const char* kCodecStarting = "{} · Iniciando captura";
inline constexpr const char* kNoCodec = "—";
inline constexpr const char* kObsLink = "Link para OBS";
inline constexpr const char* kObsLinkTip = "Copia o link desta transmissão para uma Fonte de navegador do OBS";
inline constexpr const char* kMenuWatch = "Assistir";
inline constexpr const char* kMenuStopWatching = "Parar de assistir";
inline constexpr const char* kMenuRelease = "Soltar controle";
inline constexpr const char* kMenuRequestControl = "Pedir controle";
inline constexpr const char* kMenuRequestControlTip = "Teclado, mouse e controle de jogo; o dono da transmissão decide";
inline constexpr const char* kMenuRequestPlay = "Pedir para jogar";
// The limit of 4 controllers is stated in words and must match what the host accepts.
inline constexpr const char* kMenuRequestPlayTip =
    "Só o controle de jogo, ao lado dos outros jogadores (até 4 controles no host); o dono da transmissão decide";
inline constexpr const char* kMenuSent = " (enviado)";
inline constexpr const char* kMenuRevoke = "Revogar controle";
inline constexpr const char* kMenuGrantControl = "Permitir controle";
inline constexpr const char* kMenuGrantPlay = "Permitir jogar";
inline constexpr const char* kMenuGrantPlayTip = "Só o controle de jogo, ao lado dos outros jogadores";
inline constexpr const char* kFooterNoFigure = "—";
// Rounds to whole milliseconds with no space before the unit: 12.6 gives "13ms". The argument must
// be a floating-point number.
inline constexpr const char* kFooterFigure = "{:.0f}ms";
inline constexpr const char* kFooterSfu = "SFU conectado";
inline constexpr const char* kFooterConnecting = "Conectando";
inline constexpr const char* kEmptyInitial = "?";

// The landing page.
inline constexpr const char* kBrandName = "Tavimo";
inline constexpr const char* kLandingEyebrow = "COLABORAÇÃO EM TEMPO REAL";
// The line break is part of the text, so a longer translation has to choose its own break.
inline constexpr const char* kLandingHeadline = "Sua equipe.\nNa mesma tela.";
inline constexpr const char* kLandingPitch =
    "Compartilhe imagens, acompanhe projetos\ne trabalhe em conjunto, onde estiver.";
// The numbers and the four spaces after them are part of each entry, so reordering means
// renumbering. The array takes its length from the initializer, so code that loops over it should
// use that length and not a fixed 3.
inline constexpr const char* kLandingPoints[] = {"01    Transmissão em alta definição",
                                                 "02    Controle remoto, com permissão",
                                                 "03    Integração com OBS e Discord"};
inline constexpr const char* kLandingPlatform = "Tavimo / Aplicativo para {}";
// The "v" is supplied here, so the argument is the bare version: "1.2" gives "v1.2".
inline constexpr const char* kLandingVersion = "v{} · Preferências disponíveis antes de entrar";

// The participant row.
inline constexpr const char* kLive = "AO VIVO";
inline constexpr const char* kAwaitingMetadata = "Aguardando metadados";
inline constexpr const char* kGuestLine = "Convidado";
inline constexpr const char* kMemberLine = "Membro autenticado";
inline constexpr const char* kWatchingChip = "Vendo";
inline constexpr const char* kWatchingYou = "Vendo você";
inline constexpr const char* kKindApp = "APP";
inline constexpr const char* kKindWeb = "WEB";
inline constexpr const char* kKindWhip = "WHIP";
inline constexpr const char* kKindUnknown = "—";

// The participants sidebar's panel.
inline constexpr const char* kParticipantsTitle = "PARTICIPANTES";
// Ctrl+B is also named in kExpandTip and kWatchEmptyHintHidden. A changed shortcut must reach all
// three.
inline constexpr const char* kCollapseTip = "Recolher participantes (Ctrl+B)";
inline constexpr const char* kExpandTip = "Expandir participantes (Ctrl+B)";
inline constexpr const char* kTransmittingHeading = "TRANSMITINDO";
inline constexpr const char* kNobodyTransmitting = "Ninguém transmitindo ainda";
inline constexpr const char* kInRoomHeading = "NA SALA";
inline constexpr const char* kActiveCount = "{} ATIVAS";
inline constexpr const char* kInRoomCount = "{} na sala";
inline constexpr const char* kCardYou = "você";
inline constexpr const char* kCardLive = "transmitindo";
inline constexpr const char* kCardWatchingYou = "assistindo você";
inline constexpr const char* kCardInRoom = "na sala";
inline constexpr const char* kCardGuest = "convidado";
inline constexpr const char* kClientApp = "app";
inline constexpr const char* kClientWeb = "navegador";
inline constexpr const char* kClientWhip = "OBS";
inline constexpr const char* kDeviceTag = "aparelho {}";
inline constexpr const char* kWatchEmptyTitle = "Escolha alguém para assistir";
// Names the action with the same word as kMenuWatch and places the list on the left, so a new
// label or a moved list makes this hint wrong.
inline constexpr const char* kWatchEmptyHint = "Na lista à esquerda, clique em Assistir em quem está transmitindo.";
inline constexpr const char* kWatchEmptyHintHidden =
    "Abra os participantes no ícone à esquerda (Ctrl+B) e clique em Assistir em quem transmite.";
inline constexpr const char* kFocusedStreamEnded = "stream em foco acabou: saindo da tela cheia";
inline constexpr const char* kParticipantsWindowTitle = "participantes";
inline constexpr const char* kLocalPreviewBadge = "Você";
inline constexpr const char* kHidePreview = "Ocultar prévia";
inline constexpr const char* kOpeningCamera = "Abrindo a câmera…";

}  // namespace tavimo::app::ui_texts

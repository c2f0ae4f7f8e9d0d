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
inline constexpr const char* kSchemeRegistration = "registro do esquema tavimo://";
inline constexpr const char* kTrayTooltip = "tavimo-app";
inline constexpr const char* kTrayOpen = "Abrir";
inline constexpr const char* kTrayQuit = "Sair";
inline constexpr const char* kNoHotkeyManager = "atalhos globais indisponíveis nesta versão";
inline constexpr const char* kMarkTexture = "mark";

// Video presenter.
inline constexpr const char* kFrameToGpu = "quadro enviado à GPU";
inline constexpr const char* kFrameSizeRefused = "quadro recusado: tamanho fora dos limites da GPU ou bytes a menos";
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
inline constexpr const char* kKeyFallbackStopped =
    "teclas demais chegando à janela com o hook armado (laço com um host neste PC?): o caminho de reserva do "
    "teclado parou nesta captura";

// Host cursor.
inline constexpr const char* kCursorTooLarge = "cursor PNG too large";
inline constexpr const char* kCursorNotRgba8 = "cursor PNG not RGBA8";

// Driver setup notice.
inline constexpr const char* kPadDriverInstalled =
    "Driver de controle instalado: os controles dos jogadores voltam no próximo movimento.";
inline constexpr const char* kPadDriverExitCode = "O driver de controle não foi instalado (o instalador saiu com o código {}).";
inline constexpr const char* kPadDriverNotInstalled = "O driver de controle não foi instalado.";

// Invitation links.
inline constexpr const char* kLinkInvalid = "link inválido: {}";
inline constexpr const char* kLinkWrongScheme = "esquema não é {}://";
inline constexpr const char* kLinkUnknownAction = "ação desconhecida: {} (esperado join)";
inline constexpr const char* kLinkNoServer = "link sem servidor";
inline constexpr const char* kLinkInvalidRoom = "sala inválida: {}";
inline constexpr const char* kServerScheme = "esquema do servidor: {}";
inline constexpr const char* kServerInvalid = "servidor: {}";
inline constexpr const char* kServerPlainOffHost = "servidor sem TLS fora deste computador: {}";
inline constexpr const char* kLinkOtherServer = "Entrar na sala {} do servidor {}?";
inline constexpr const char* kLinkConfirm = "Entrar";
inline constexpr const char* kLinkCancel = "Cancelar";

// The window run.
inline constexpr const char* kHdrMonitors = "monitores HDR";
inline constexpr const char* kScreenshotWritten = "captura de tela gravada";
inline constexpr const char* kScreenshotFailed = "captura de tela falhou";
inline constexpr const char* kScreenshotTimeout = "captura de tela: a sala não foi alcançada em 30 s";

}  // namespace tavimo::app::ui_texts

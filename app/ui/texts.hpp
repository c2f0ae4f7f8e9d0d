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

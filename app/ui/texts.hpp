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

// The per-frame update.
inline constexpr const char* kWindowHdr = "janela em tela HDR ou SDR (superfície scRGB)";
inline constexpr const char* kRepaintReport = "interface redesenhando muito acima do vídeo: quem pede está em `causas`";
inline constexpr const char* kTrayGoneWhileHidden = "bandeja indisponível com a janela escondida: reabrindo";
inline constexpr const char* kViewport = "viewport";
inline constexpr const char* kObsOpened = "OBS aberto, já transmitindo para esta sala. {}";
inline constexpr const char* kObsLinkCopied = "Link do OBS copiado: cole numa Fonte de navegador";
inline constexpr const char* kProfileSummary =
    "Perfil {}: {}p{} · {} {} · {} · áudio Opus {} kb/s · falta só a fonte no OBS";
inline constexpr const char* kObsProfileName = "Tavimo";
inline constexpr const char* kCodecWithEncoder = "{} ({})";
inline constexpr const char* kHdrProfile = "HDR10 (P010/PQ, {} nits)";
inline constexpr const char* kSdrProfile = "SDR (NV12/709)";
inline constexpr const char* kUpdateAvailable = "Versão {} disponível: atualize em Configurações";
inline constexpr const char* kUpdateDownloaded = "Versão {} baixada e conferida: feche este app e abra {}";
inline constexpr const char* kUpdateFolderFailed = "não abriu a pasta da atualização";
inline constexpr const char* kUpdateInstalled = "Versão {} instalada: vale quando o app reabrir";
inline constexpr const char* kUnnamedMember = "membro {}";
inline constexpr const char* kLinkIgnored = "link ignorado: {}";
inline constexpr const char* kFullscreen = "tela cheia";
inline constexpr const char* kInTray = "janela na bandeja";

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
inline constexpr const char* kWindowFailed = "a janela não abriu";
inline constexpr const char* kPainterFailed = "pintor da janela indisponível";
inline constexpr const char* kHdrMonitors = "monitores HDR";
inline constexpr const char* kScreenshotWritten = "captura de tela gravada";
inline constexpr const char* kScreenshotFailed = "captura de tela falhou";
inline constexpr const char* kScreenshotTimeout = "captura de tela: a sala não foi alcançada em 30 s";

}  // namespace tavimo::app::ui_texts

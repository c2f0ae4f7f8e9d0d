/*
 * Holds the Portuguese wording of the transmit, preference, mixer, dock and OBS screens as
 * compile-time views of string literals, along with a few identifiers that aren't wording. The
 * literals live for the whole run, so a view can be kept without copying. Texts with braces are
 * std::format patterns filled in order from left to right, which makes the order of placeholders
 * part of the contract with the caller. Accents, dots, dashes and arrows take several bytes in
 * UTF-8, so size() counts bytes, not visible characters.
 */
#pragma once
// The transmit, preferences and mixer panels' own texts.
#include <array>
#include <string_view>

namespace tavimo::ui::transmit::texts {

// Update and driver triggers.
inline constexpr std::string_view kUpdateBusy = "atualização ocupada, tente de novo";
inline constexpr std::string_view kUpdateCheckBusy = "verificação de atualização ocupada";
// This name and the folder and file names below it are identifiers, not wording: translating or
// respelling them would stop them matching what they name.
inline constexpr std::string_view kNoGamepadDriverVar = "TAVIMO_TEST_GAMEPAD_NO_DRIVER";
inline constexpr std::string_view kDriversFolder = "drivers";
inline constexpr std::string_view kPadInstallerFile = "ViGEmBus-setup.exe";

// Hotkey rebinding.
inline constexpr std::string_view kChange = "Alterar";
inline constexpr std::string_view kApply = "Aplicar";
inline constexpr std::string_view kCancel = "Cancelar";
// The only text of this group that reports a missing capability; the three after it confirm one
// shortcut apiece, so a new shortcut needs its own confirmation.
inline constexpr std::string_view kHotkeysUnavailable = "Atalhos globais indisponíveis neste computador";
inline constexpr std::string_view kClipHotkeyApplied = "Atalho do clipe aplicado";
inline constexpr std::string_view kPanicHotkeyApplied = "Atalho de pânico aplicado";
inline constexpr std::string_view kMonitorHotkeyApplied = "Atalho de troca de monitor aplicado";

// Update row.
inline constexpr std::string_view kCheckNow = "Verificar agora";
// Starts in lower case, as do kChecking and kInstalling, while the driver rows use capitals.
// kChecking and kSurroundChecking differ only in that first letter, so merging them would change
// one of the rows.
inline constexpr std::string_view kUpToDate = "atualizado";
inline constexpr std::string_view kChecking = "verificando…";
// Takes a number of megabytes, then free text. The size is rounded to one decimal: 48.27 with
// kArtifactAppOnly gives "48.3 MB · só o app". The caller must convert bytes to megabytes first,
// since the pattern only formats.
inline constexpr std::string_view kAvailableSize = "{:.1f} MB · {}";
inline constexpr std::string_view kArtifactSetup = "instalador completo";
inline constexpr std::string_view kArtifactAppOnly = "só o app";
inline constexpr std::string_view kArtifactAppImage = "AppImage";
// With std::format a pattern known at compile time is checked against its arguments: a placeholder
// without an argument doesn't compile. The reverse passes quietly, so deleting the braces here
// would simply drop the version from the text.
inline constexpr std::string_view kUpdateTo = "Atualizar para {}";
inline constexpr std::string_view kInstalling = "instalando… o app vai reabrir";
// "baixada" here and "instalada" in kInstalled are feminine, agreeing with "versão". Whatever
// fills the placeholder has to read as a version; a masculine noun would break the grammar.
inline constexpr std::string_view kDownloadedManual = "{} baixada: feche o app e abra o novo AppImage";
inline constexpr std::string_view kOpenFolder = "Abrir pasta";
inline constexpr std::string_view kInstalled = "{} instalada: vale ao reabrir";
inline constexpr std::string_view kRestartNow = "Reiniciar agora";
inline constexpr std::string_view kTryAgain = "Tentar de novo";
// Expects a value already scaled to 0 to 100, not a fraction: 42.4 gives "42%", while 0.42 would
// give "0%". Rounding to whole numbers means 99.6 already reads "100%". The percent sign is plain
// text to std::format but would be special in a printf-style call.
inline constexpr std::string_view kProgressPercent = "{:.0f}%";
inline constexpr std::string_view kUpdateFolderFailed = "não abriu a pasta da atualização";

// Driver rows.
inline constexpr std::string_view kDriverInstalled = "Instalado";
inline constexpr std::string_view kDriverMissing = "Não instalado";
inline constexpr std::string_view kInstall = "Instalar";
// An identifier in plain ASCII with hyphens, kept apart from the readable kPadJobLabel below it,
// so that the label can be reworded without changing the job's name.
inline constexpr std::string_view kPadJobName = "pad-driver-setup";
inline constexpr std::string_view kPadJobLabel = "driver de controle";
inline constexpr std::string_view kNeedsWindows11 = "Requer o Windows 11";
inline constexpr std::string_view kSurroundChecking = "Verificando…";
inline constexpr std::string_view kNeedsSteam = "Requer a Steam instalada";
// A state between installed and missing: the device is there, but not set to 7.1. It needs a text
// of its own because kDriverInstalled would hide that something is left to configure.
inline constexpr std::string_view kSurroundNot71 = "Instalado, fora de 7.1";
inline constexpr std::string_view kConfigure = "Configurar";

// Audio mixer window.
inline constexpr std::string_view kMeterDb = "{:.0f} dB";
inline constexpr std::string_view kDash = "—";
inline constexpr std::string_view kMeterCaption = "VU";
inline constexpr std::string_view kMixerTitle = "Mixer de Áudio de Aplicativos";
inline constexpr std::string_view kMixerSubtitle = "Escolha o áudio enviado aos espectadores";
inline constexpr std::string_view kBadgeSurround = "Surround • dispositivo virtual";
// This and kBadgeSource share one shape, a fixed heading, a bullet and one argument, whereas
// kBadgeSurround is complete as it stands and takes none.
inline constexpr std::string_view kBadgeIsolation = "Isolamento • {}";
inline constexpr std::string_view kBadgeSource = "Áudio da fonte • {}";
// The key is part of the literal. If the shortcut that closes the mixer changes, this text has to
// be edited as well.
inline constexpr std::string_view kCloseMixer = "Fechar mixer (Esc)";
inline constexpr std::string_view kTabApplications = "Aplicativos ({})";
// The same words appear again in kSourceHeading and kSourceAudio. They are separate constants, so
// rewording one leaves the other two as they were.
inline constexpr std::string_view kTabSource = "Áudio da fonte";
// Names the action, not the state: this one belongs to a transmission that is muted now, and
// kMuteTransmission to one that can be heard. kSurroundOn and kSurroundOff below do the opposite
// and name the state, so the two pairs are picked with opposite conditions.
inline constexpr std::string_view kUnmuteTransmission = "Ativar áudio da transmissão";
inline constexpr std::string_view kMuteTransmission = "Silenciar transmissão";
// No precision is given, so the argument prints as it is: 80 gives "Geral: 80%", but 66.5 would
// give "Geral: 66.5%". Pass a whole number to keep the width steady. kAppPercent follows the same
// rule.
inline constexpr std::string_view kMasterPercent = "Geral: {}%";
inline constexpr std::string_view kMasterVolume = "Volume geral da transmissão";
inline constexpr std::string_view kSurroundOn = "Surround: ligado";
inline constexpr std::string_view kSurroundOff = "Surround: desligado";
inline constexpr std::string_view kSurroundActive =
    "Os aplicativos transmitidos passam pelo dispositivo virtual e voltam ao fone";
inline constexpr std::string_view kSurroundWaiting = "Entra em ação quando a transmissão começa";
// The placeholder follows a full stop and a space, so its argument should be a complete sentence
// with its own capital and full stop. kSurroundNew is the standalone wording and takes no
// argument.
inline constexpr std::string_view kSurroundNewNotice = "Novo: surround para quem assiste. {}";
inline constexpr std::string_view kSurroundNew = "Novo: mantém o surround (5.1/7.1) para quem assiste";
inline constexpr std::string_view kFilterHint = "Filtrar nome ou PID...";
inline constexpr std::string_view kClearList = "Limpar lista";
inline constexpr std::string_view kResetLevels = "Resetar Níveis";
inline constexpr std::string_view kMuteAll = "Silenciar Todos";
inline constexpr std::string_view kUnmuteAll = "Reativar Áudio";
// Tells the user that the mixer's levels concern what viewers receive, not local playback. It
// stays true only as long as the controls leave the computer's own volumes alone.
inline constexpr std::string_view kHeardUnchanged = "O som ouvido no computador não muda";
inline constexpr std::string_view kAppliedLive = "Alterações aplicadas em tempo real";
inline constexpr std::string_view kSavedAutomatically = "Seleção e volumes salvos automaticamente";
inline constexpr std::string_view kRestoreDefaults = "Restaurar Padrões";
inline constexpr std::string_view kDone = "Concluir";

// Mixer application list.
inline constexpr std::string_view kSourceHeading = "Áudio da fonte";
// The two lines are separate constants, so the break between them is up to the layout. The second
// quotes the name of another choice, "Aplicativos Selecionados", and must follow it if that name
// changes.
inline constexpr std::string_view kSourceLine1 = "Monitor: áudio do sistema. Janela: áudio do aplicativo selecionado.";
inline constexpr std::string_view kSourceLine2 = "A seleção abaixo será preservada ao voltar para Aplicativos Selecionados.";
inline constexpr std::string_view kNoneSelected = "Nenhum aplicativo selecionado — transmissão sem áudio";
// Takes the number of hidden entries. The second half promises that their settings are kept, so
// hiding must not be implemented as deleting.
inline constexpr std::string_view kHiddenCount = "{} inativos ocultos · ajustes preservados";
inline constexpr std::string_view kShowAll = "Mostrar todos";
// Three explanations for a list with nothing to show: the filter matched nothing, entries are
// hidden until they sound again, or no audio session exists yet. They call for different actions
// from the user, so they aren't interchangeable.
inline constexpr std::string_view kNoFilterMatch = "Nenhum aplicativo corresponde ao filtro.";
inline constexpr std::string_view kHiddenReturn = "Os aplicativos reaparecem quando voltam a produzir áudio.";
inline constexpr std::string_view kAppsAppear = "Os aplicativos aparecem quando criam uma sessão de áudio.";
inline constexpr std::string_view kSendApp = "Enviar {}";
// One placeholder serves for several process ids, so the caller joins them into a single string
// first: "120, 348" gives "PID: 120, 348".
inline constexpr std::string_view kPids = "PID: {}";
inline constexpr std::string_view kNoAudioNow = "Sem áudio agora — dê play no aplicativo";
inline constexpr std::string_view kBadgeError = "Erro";
inline constexpr std::string_view kBadgeTransmitting = "Transmitindo";
inline constexpr std::string_view kBadgeSelected = "Selecionado";
inline constexpr std::string_view kBadgeWaiting = "Aguardando";
inline constexpr std::string_view kBadgeMuted = "Silenciado";
inline constexpr std::string_view kBadgeOut = "Fora do Stream";
inline constexpr std::string_view kUnmuteApp = "Ativar áudio do aplicativo";
inline constexpr std::string_view kMuteApp = "Silenciar aplicativo";
inline constexpr std::string_view kAppVolume = "Volume do aplicativo";
inline constexpr std::string_view kAppPercent = "{}%";

// Preferences window.
inline constexpr std::string_view kPrefsResultHeading = "{} · {}";
// The curly quotes are ordinary characters of the text and need no escaping, unlike a straight
// quote, which would end the literal.
inline constexpr std::string_view kPrefsResultsFor = "Resultados para “{}”";
// Takes the count and then the noun, since Portuguese inflects it: 1 with kPrefsOption gives "1
// opção em todas as categorias", and 3 with kPrefsOptions gives "3 opções em todas as categorias".
inline constexpr std::string_view kPrefsResultCount = "{} {} em todas as categorias";
inline constexpr std::string_view kPrefsOption = "opção";
inline constexpr std::string_view kPrefsOptions = "opções";
inline constexpr std::string_view kPrefsClose = "Fechar";
inline constexpr std::string_view kPrefsVersion = "tavimo-app {}";
inline constexpr std::string_view kPrefsFooter = "As mudanças valem na hora e ficam salvas.";
inline constexpr std::string_view kPrefsSearchHint = "Buscar nas preferências";
inline constexpr std::string_view kPrefsMoreInfo = "Mais informações";
inline constexpr std::string_view kPrefsMoreInfoMark = "i";
inline constexpr std::string_view kPrefsNothingFound = "Nada encontrado. Tente outra palavra.";

// Preference controls.
inline constexpr std::string_view kIdleNever = "Nunca";
// Covers the timed choices: 10 gives "10 min". kIdleNever exists apart from it because "0 min"
// would read as at once, not as switched off.
inline constexpr std::string_view kIdleMinutes = "{} min";
inline constexpr std::string_view kMonitorPrimary = "Monitor principal";
inline constexpr std::string_view kMonitorWindow = "Onde a janela está";
inline constexpr std::string_view kMonitorChosen = "{} ({}×{})";
// Five arguments, the last of them joined on without a space: 1, "Tela", 1920, 1080 and
// kMonitorPrimarySuffix give "1: Tela (1920×1080) · principal". For a monitor that isn't the
// primary one, pass an empty string; leaving the argument out is an error.
inline constexpr std::string_view kMonitorRow = "{}: {} ({}×{}){}";
inline constexpr std::string_view kMonitorPrimarySuffix = " · principal";
// Has a space before the percent sign, unlike kAppPercent and kMasterPercent, so the patterns
// aren't interchangeable.
inline constexpr std::string_view kUiScalePercent = "{} %";
inline constexpr std::string_view kClipSecondsLabel = "{} s";
// Tells what applies when the field is left blank; the argument is the folder used in that case,
// not the one typed in.
inline constexpr std::string_view kClipDirHint = "Em branco: {}";
inline constexpr std::string_view kClipDirNotCreated = "não criou a pasta dos clipes";
inline constexpr std::string_view kClipDirNotOpened = "não abriu a pasta dos clipes";
inline constexpr std::string_view kLogDirNotOpened = "não abriu a pasta de registros";
// Both link failures end in a placeholder for the underlying error, so the detail comes last and
// may be of any length.
inline constexpr std::string_view kLinksNoExecutable = "executável desconhecido: {}";
inline constexpr std::string_view kLinksSchemeFailed = "registro do esquema: {}";
inline constexpr std::string_view kLinksInApp = "Links do Discord abrem neste app";
inline constexpr std::string_view kLinksInBrowser = "Links do Discord abrem no navegador";
inline constexpr std::string_view kHdrAuto = "Automática";
inline constexpr std::string_view kHdrOff = "Desligada";
inline constexpr std::string_view kOverlayOff = "Desligadas";
inline constexpr std::string_view kOverlayCompact = "Compactas";
inline constexpr std::string_view kOverlayDetailed = "Detalhadas";

// Camera overlay.
inline constexpr std::string_view kOverlayToggle = "Câmera sobre a tela";
inline constexpr std::string_view kOverlayHint = "Põe a câmera num canto da imagem, para quem assiste.";
inline constexpr std::string_view kOverlayScanning = "Procurando câmeras…";
inline constexpr std::string_view kOverlayNoCamera = "Nenhuma câmera encontrada";
inline constexpr std::string_view kOverlayCamera = "Câmera";
inline constexpr std::string_view kOverlayFormat = "Formato";
inline constexpr std::string_view kOverlayMissing = "A câmera escolhida não foi encontrada";
inline constexpr std::string_view kOverlayCorner = "Canto";
// The order runs row by row: index 0 is top left, 1 top right, 2 bottom left and 3 bottom right,
// so index / 2 is the row and index % 2 the column. Reordering changes the meaning of an index.
// The size is explicit: a fifth entry wouldn't compile, but a dropped one would leave an empty
// text at the end.
inline constexpr std::array<std::string_view, 4> kOverlayCorners{"↖ Superior esquerdo", "↗ Superior direito",
                                                                 "↙ Inferior esquerdo", "↘ Inferior direito"};
inline constexpr std::string_view kOverlaySize = "Tamanho";
// Runs from small to large (pequeno, médio, grande), so a higher index means a larger picture.
inline constexpr std::array<std::string_view, 3> kOverlaySizes{"P", "M", "G"};
inline constexpr std::string_view kOverlaySketchTooltip = "Posição e tamanho da câmera na imagem";

// Transmit dialog.
inline constexpr std::string_view kTransmitTitle = "Transmitir";
inline constexpr std::string_view kTransmitLiveTitle = "Ajustar transmissão";
inline constexpr std::string_view kTransmitSubtitle = "Escolha o que compartilhar.";
inline constexpr std::string_view kTransmitClose = "Fechar configuração de transmissão";
inline constexpr std::string_view kTransmitCancelHint = "Cancelar configuração de transmissão";
inline constexpr std::string_view kTransmitStart = "Iniciar Transmissão";
inline constexpr std::string_view kTransmitApply = "Aplicar alterações";
inline constexpr std::string_view kTransmitStop = "Encerrar transmissão";
inline constexpr std::string_view kTransmitApplying = "Aplicando alterações…";
inline constexpr std::string_view kTransmitObsSection = "Transmitir com OBS Studio";

// Source page.
inline constexpr std::array<std::string_view, 3> kSourceKinds{"Monitor", "Janela", "Câmera"};
// Runs parallel to kSourceKinds, so one index picks both the label and the icon. These are icon
// names, not wording, and stay untranslated.
inline constexpr std::array<std::string_view, 3> kSourceKindIcons{"monitor", "window", "camera"};
inline constexpr std::string_view kSourceSearchingCameras = "Procurando câmeras…";
inline constexpr std::string_view kSourcePick = "Selecione uma fonte";
inline constexpr std::string_view kSourceRefresh = "Atualizar";
inline constexpr std::string_view kSourceNone = "Nenhuma fonte selecionada. Atualize a lista ou escolha outro tipo de captura.";
inline constexpr std::string_view kSourceNoEncoder = "Nenhum codificador disponível.";
inline constexpr std::string_view kSourceCameraVideoOnly = "A câmera transmite só vídeo.";
inline constexpr std::string_view kSourceFormat = "Formato";
inline constexpr std::string_view kSourceAudio = "Áudio da fonte";
inline constexpr std::string_view kSourceAudioStartedWithout = "Esta transmissão começou sem áudio. Reinicie para incluir áudio.";
// The audio hint depends on the kind of source: a monitor shares the system's sound, a window that
// of its application. A camera has kSourceCameraVideoOnly instead, as it sends no sound.
inline constexpr std::string_view kSourceAudioMonitor = "Compartilha o áudio do sistema, sem microfone.";
inline constexpr std::string_view kSourceAudioWindow = "Compartilha o áudio do aplicativo selecionado, sem microfone.";
inline constexpr std::string_view kSourceAudioUnavailable = "Captura de áudio indisponível nesta máquina.";

// Room and floating docks.
inline constexpr std::string_view kDockStats = "Estatísticas";
inline constexpr std::string_view kDockPreferences = "Preferências de áudio e vídeo";
inline constexpr std::string_view kDockMixer = "Mixer de áudio";
// The shortcuts in the dock texts (Alt+S, Alt+M, Alt+E and Ctrl+B) are fixed parts of the
// literals, with no placeholder. A changed binding has to be repeated here, and for Alt+S in
// kDockTransmitLabel too.
inline constexpr std::string_view kDockTransmit = "Transmitir minha tela (Alt+S)";
inline constexpr std::string_view kDockTransmitLabel = "Transmitir  Alt+S";
inline constexpr std::string_view kDockTransmitLabelCompact = "Transmitir";
// States what is the case first, and after the dash what a click will do. The muted text therefore
// offers "ativar" and the other "silenciar"; kDockSharedMuted and kDockSharedOn are built alike.
inline constexpr std::string_view kDockRoomMuted = "Áudio da sala silenciado — ativar (Alt+M)";
inline constexpr std::string_view kDockRoomOn = "Áudio da sala ligado — silenciar (Alt+M)";
inline constexpr std::string_view kDockDisconnect = "Desconectar da sala";
inline constexpr std::string_view kDockConnected = "● Conectado";
inline constexpr std::string_view kDockReconnecting = "Reconectando…";
inline constexpr std::string_view kDockNoRtt = "Sem medição de RTT";
inline constexpr std::string_view kDockLeave = "Sair da sala";
inline constexpr std::string_view kDockLive = "AO VIVO";
inline constexpr std::string_view kDockStarting = "INICIANDO";
inline constexpr std::string_view kDockReconnectingPill = "RECONECTANDO";
inline constexpr std::string_view kDockSource = "Alterar fonte e configuração da transmissão";
inline constexpr std::string_view kDockSharedMuted = "Áudio compartilhado silenciado — ativar";
inline constexpr std::string_view kDockSharedOn = "Áudio compartilhado ligado — silenciar";
inline constexpr std::string_view kDockNoAudio = "Transmissão iniciada sem áudio; habilite o áudio antes de iniciar";
inline constexpr std::string_view kDockOwnStats = "Estatísticas da minha transmissão";
inline constexpr std::string_view kDockMixerUnavailable = "Consultar configuração da transmissão";
inline constexpr std::string_view kDockStop = "Encerrar transmissão (Alt+E)";
inline constexpr std::string_view kDockStopLabel = "Encerrar";
inline constexpr std::string_view kDockRoomLine = "Sala {}";
// The first line is the argument, the second the fixed hint, split by the newline inside the
// literal.
inline constexpr std::string_view kDockRoomHover = "{}\nMostrar ou ocultar participantes (Ctrl+B)";
inline constexpr std::string_view kDockWatching = "{} assistindo";
inline constexpr std::string_view kBadgeIdle = "OCIOSO {}";
inline constexpr std::string_view kBadgeControlled = "CONTROLADO";
// The dot touches the number: 2 gives "CONTROLADO ·2". kBadgeControlled is the form without a
// count.
inline constexpr std::string_view kBadgeControlledCount = "CONTROLADO ·{}";
inline constexpr std::string_view kBadgePlaying = "JOGANDO ·{}";
inline constexpr std::string_view kBadgeRequests = "PEDIDOS ·{}";
// The heading, kBadgePlayerLine and kBadgeRequestsLine end in a newline, so they can be appended
// one after another without separators. kBadgeClick has none and therefore suits the last place.
inline constexpr std::string_view kBadgePlayers = "Jogadores:\n";
inline constexpr std::string_view kBadgePlayerLine = "{}: {}\n";
// "pedido(s)" covers singular and plural, so no noun has to be chosen as it is for
// kPrefsResultCount.
inline constexpr std::string_view kBadgeRequestsLine = "{} pedido(s) esperando resposta\n";
inline constexpr std::string_view kBadgeClick = "Clique para abrir o painel de controle da sua tela";
// The fourth placeholder follows "assistindo" directly. kPillHolder brings its own leading space
// and dot, so a formatted holder fits there, and an empty string leaves no stray separator.
inline constexpr std::string_view kPillHover = "{} · {} · {} assistindo{}";
inline constexpr std::string_view kPillHolder = " · controlado por {}";

// Picture rows.
inline constexpr std::string_view kResolutionLabel = "Resolução";
inline constexpr std::string_view kResolutionHint = "Limita a altura do vídeo sem esticar a imagem. Original usa a resolução da fonte.";
inline constexpr std::string_view kResolutionOriginal = "Original";
inline constexpr std::string_view kFrameRateLabel = "Quadros por segundo";
inline constexpr std::string_view kFrameRateHint = "Mais FPS deixa o movimento mais fluido e exige mais do computador e da rede.";
inline constexpr std::string_view kCodecLabel = "Codec de vídeo";
// Neither starts nor ends with a space, like the longer codec hints below, so code that joins two
// of them must add the space itself.
inline constexpr std::string_view kCodecHintBase = "Escolha o codec usado para transmitir. Fixo durante a transmissão.";
// Adjacent literals are joined with nothing between them. The space that ends a piece, as in "só
// no ", keeps its last word from running into the next line's first, so keep it when rewrapping.
inline constexpr std::string_view kCodecHintHdr =
    "Quem assiste em tela SDR vê o vídeo adaptado (tone mapping). H.265 Main 10 exige decodificador de 10 bits (NVIDIA GTX "
    "10/RTX, AMD RX 400+, Intel 7ª geração+); no navegador, AV1 10 bits funciona no Chrome/Edge, H.265 Main 10 só no "
    "Safari/Edge com hardware.";
inline constexpr std::string_view kCodecHintH265 =
    "Quem assiste com GPU sem decodificador H.265 (NVIDIA GTX 900 e anteriores, menos 950/960; AMD anteriores à RX 400; "
    "Intel antes da 6ª geração) decodifica por software, na CPU.";
inline constexpr std::string_view kCodecHintAv1 =
    "Quem assiste com GPU sem decodificador AV1 (NVIDIA RTX 20/GTX 16 e anteriores, AMD RX 5000 e anteriores, Intel antes "
    "da 11ª geração) decodifica por software, na CPU.";
inline constexpr std::string_view kCodecNoAv1 = "AV1 indisponível: esta placa de vídeo não codifica AV1.";
inline constexpr std::string_view kCodecNoAv1More =
    "Transmitir em AV1 exige encoder por hardware: NVIDIA RTX 40 ou mais nova, AMD RX 7000 ou mais nova, ou Intel Arc. "
    "As RTX 30 e anteriores não têm. Assistir em AV1 continua funcionando. No navegador o AV1 pode aparecer porque ele "
    "codifica por software, na CPU.";
inline constexpr std::string_view kEncoderHardware = "Acelerado por hardware";
inline constexpr std::string_view kEncoderSoftware = "Codificação por software";

// Advanced options.
inline constexpr std::string_view kBitrateLabel = "Taxa de bits";
// The limits of 1 and 100 Mb/s and the advice at 50 are plain words here. Changing the range of
// the control means changing this sentence too.
inline constexpr std::string_view kBitrateHint =
    "De 1 a 100 Mb/s. Acima de 50 Mb/s, use uma rede estável e um codificador adequado. Arraste o valor ou clique para digitar.";
inline constexpr std::string_view kShowCursorLabel = "Mostrar cursor";
inline constexpr std::string_view kShowCursorHint = "Inclui o ponteiro na captura quando suportado pela fonte.";
inline constexpr std::string_view kRemoteControlLabel = "Controle remoto";
// The floor of 20 Mb/s is written out as well, and must agree with the value applied when the
// option is switched on.
inline constexpr std::string_view kRemoteControlHint =
    "Otimiza vídeo e áudio para baixa latência. Ao ativar, ajusta o codec e usa pelo menos 20 Mb/s. Fixo durante a transmissão.";

// Bitrate first, then a free summary: 20 and "H.264" give "Opções avançadas · 20 Mb/s · H.264".
inline constexpr std::string_view kAdvancedHeader = "Opções avançadas · {} Mb/s · {}";
inline constexpr std::string_view kLayersLabel = "Múltiplas qualidades";
// The same words close kCodecHintBase, kRemoteControlHint and kColorHintTail, so a rewording here
// has to be repeated in those three.
inline constexpr std::string_view kFixedWhileLive = "Fixo durante a transmissão";

inline constexpr std::string_view kHdrOnlyMonitors = "HDR só para monitores: janelas e câmeras saem em SDR.";
inline constexpr std::string_view kColorLabel = "Cor";
inline constexpr std::string_view kColorHintTail = "HDR exige H.265 ou AV1 com codificador de 10 bits. Fixo durante a transmissão.";
inline constexpr std::string_view kColorSdr = "SDR";
inline constexpr std::string_view kColorHdr = "Preservar HDR";
inline constexpr std::string_view kColorHdrHint = "Exige H.265 ou AV1 com codificador de 10 bits";

// OBS export preview.
inline constexpr std::string_view kObsNoWhipOutput = "O OBS {} não tem saída WHIP: atualize para o 30 ou mais novo.";
inline constexpr std::string_view kObsNoWhipH265 =
    "O OBS {} não transmite H.265 por WHIP: atualize para o 30.2 ou mais novo, ou escolha H.264 ou AV1.";
inline constexpr std::string_view kObsNoVp9 = "O OBS não transmite VP9 por WHIP: o perfil usa H.264.";
inline constexpr std::string_view kObsNoSoftware = "O OBS não tem {} por software: o perfil usa H.264 (x264).";
// The argument is a reason that continues the sentence, so the four reasons below have no full
// stop: kObsHdrH264 gives "HDR pedido, mas H.264 não leva HDR: o perfil sai em SDR."
inline constexpr std::string_view kObsHdrLost = "HDR pedido, mas {}: o perfil sai em SDR.";
inline constexpr std::string_view kObsHdrNotMonitor = "janelas e câmeras saem em SDR";
inline constexpr std::string_view kObsHdrH264 = "H.264 não leva HDR";
inline constexpr std::string_view kObsHdrNo10Bit = "o codificador não aceita 10 bits";
// The one reason with a placeholder of its own. Fill in the monitor before passing it to
// kObsHdrLost, because braces inside an argument aren't expanded again.
inline constexpr std::string_view kObsHdrMonitorSdr = "o monitor {} está em SDR";

// OBS/WHIP panel.
inline constexpr std::string_view kWhipTitle = "Transmissão Profissional via OBS Studio";
inline constexpr std::string_view kWhipIntro = "Use cenas, sobreposições e câmeras do OBS com o seu nome na sala.";
inline constexpr std::string_view kWhipGenerate = "Gerar token WHIP";
inline constexpr std::string_view kWhipGenerateHint = "Gerar configurações para OBS via WHIP";
inline constexpr std::string_view kWhipExport = "Configurar OBS e transmitir";
inline constexpr std::string_view kWhipEndpoint = "Endpoint WHIP";
inline constexpr std::string_view kWhipToken = "Token WHIP";
inline constexpr std::string_view kWhipCopyUrl = "Copiar URL";
inline constexpr std::string_view kWhipCopy = "Copiar";
inline constexpr std::string_view kWhipShow = "Mostrar";
inline constexpr std::string_view kWhipHide = "Ocultar";
// Minutes, then seconds padded to two digits: 4 and 5 give "4:05", where plain braces would give
// "4:5". The caller splits the time, so 245 seconds are passed as 245 / 60 and 245 % 60.
inline constexpr std::string_view kWhipExpires = "Expira em {}:{:02} se não for usado.";
// Sixteen U+2022 bullets.
inline constexpr std::string_view kWhipHiddenToken =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

}  // namespace tavimo::ui::transmit::texts

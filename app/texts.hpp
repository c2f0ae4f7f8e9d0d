/*
 * Collects the shell's Portuguese messages as compile-time strings, grouped by the feature that
 * shows or logs them. Texts with {} are templates: the caller fills the marks in order, so the
 * number and order of marks form a contract with each call, and a translation that swaps them
 * would swap the values. Console output carries its own line break at the end, while log lines,
 * notifications and dialog texts do not. A few entries are names for threads or log targets and
 * not sentences.
 */
#pragma once
// User-visible and log texts of the application shell.

namespace tavimo::app::texts {

inline constexpr const char* kPanic = "pânico: o app vai encerrar";
inline constexpr const char* kStarted = "tavimo-app iniciado";
inline constexpr const char* kRelaunched = "reaberto pelo instalador depois da atualização";
inline constexpr const char* kPortablePlugins = "plugins do pacote portátil";
// The text holds no number, so the measured step has to be logged beside it. The step matters
// because differences shorter than it cannot be seen in latencies taken from the wall clock.
inline constexpr const char* kClockStep = "medição de latência ligada; passo mínimo do relógio de parede";
inline constexpr const char* kTelemetryDisabled = "telemetria em disco desativada";
inline constexpr const char* kTelemetryFileFailed = "telemetria: arquivo não abriu";
inline constexpr const char* kNoWindowYet = "este programa foi montado sem janela: use uma das opções de console";
inline constexpr const char* kSchemeRegistration = "registro do esquema tavimo://";
inline constexpr const char* kWindowIconUnavailable = "ícone da janela indisponível";
inline constexpr const char* kPresentMode = "modo de apresentação";
// scRGB in 16-bit floats is linear and may exceed 1.0, which is how brightness above standard
// white reaches the display.
inline constexpr const char* kHdrSurface = "saída HDR (superfície scRGB FP16)";
// Words the failure as survivable: the start goes on, merely without the check for a running copy.
inline constexpr const char* kSingleInstanceUnavailable = "instância única indisponível: seguindo sem ela";
// Covers both kinds of handover, a link or a plain request to show the window; the failure text
// after it speaks of a link only.
inline constexpr const char* kHandedOver = "app já aberto: link ou pedido para mostrar a janela entregue a ele";
inline constexpr const char* kNotHandedOver = "app já aberto: link não entregue a ele";
// The mark takes the switch as the user typed or knows it; the line break is included because this
// goes straight to the console.
inline constexpr const char* kSwitchUnavailable = "{}: não disponível nesta versão\n";

}  // namespace tavimo::app::texts

// Notifications and the menu entry that carries their id.
namespace tavimo::app::texts {

inline constexpr const char* kClipSavedTitle = "Clipe salvo";
inline constexpr const char* kClipFailedTitle = "Clipe não salvo";
inline constexpr const char* kControlRequestTitle = "Pedido de controle";
// The two request texts differ in scope, playing a game on the screen versus controlling the
// screen, so they must not be exchanged: the user decides what to grant from this wording.
inline constexpr const char* kControlRequestPlay = "{} quer jogar na sua tela (controle de jogo)";
inline constexpr const char* kControlRequestControl = "{} quer controlar a sua tela";
inline constexpr const char* kControlRequestHint = "Responda no painel do tavimo (canto direito da sala)";
inline constexpr const char* kNotifyThread = "thread do atalho das notificações";
// Windows links a desktop program's notifications to an id stored in a Start Menu shortcut, so
// without the applications folder the shortcut cannot be checked.
inline constexpr const char* kNoShortcutFolder = "sem pasta de aplicativos: atalho das notificações não verificado";
inline constexpr const char* kShortcutChanged = "atalho do Menu Iniciar com o id das notificações";
inline constexpr const char* kShortcutFailed = "atalho das notificações";
// This text and the next two name the notification concerned and do not say that anything failed,
// so the error has to accompany them in the log.
inline constexpr const char* kClipSavedFailed = "notificação de clipe salvo";
inline constexpr const char* kClipFailedFailed = "notificação de clipe não salvo";
inline constexpr const char* kControlRequestFailed = "notificação de pedido de controle";
inline constexpr const char* kExplorerFailed = "não abriu o Explorer no clipe";

// Clip writer.
inline constexpr const char* kClipSavedLine = "clipe salvo: {}";
// Wraps a finished reason, which can be one of the texts below: with kClipNoBus it reads "não foi
// possível salvar o clipe: gravação indisponível: sem bus".
inline constexpr const char* kClipNotSavedLine = "não foi possível salvar o clipe: {}";
// Folder first, then the system's error; kClipNotCreated keeps the same order with a file.
inline constexpr const char* kClipNoFolder = "não foi possível criar a pasta {}: {}";
inline constexpr const char* kClipLocalClock = "relógio local: {}";
inline constexpr const char* kClipNoLocalTime = "hora local indisponível";
// The 99 is written into the text and is not a mark, so a change to the limit on numbered names
// has to be made here too.
inline constexpr const char* kClipNamesTaken = "já existem 99 clipes chamados {}";
inline constexpr const char* kClipNotCreated = "não foi possível criar {}: {}";
inline constexpr const char* kClipUnavailable = "gravação indisponível: {}";
// This and the next two tell apart what the built GStreamer description lacks: it is no pipeline
// at all, it has no element writing the file, or it has no source of the given name for the app to
// feed.
inline constexpr const char* kClipNotAPipeline = "gravação indisponível: não é um pipeline";
inline constexpr const char* kClipNoFilesink = "gravação indisponível: sem filesink";
inline constexpr const char* kClipNoAppsrc = "gravação indisponível: sem appsrc {}";
inline constexpr const char* kClipNotStarted = "a gravação não começou: {}";
// Has no mark and serves as a reason itself, for example inside kClipNotStarted.
inline constexpr const char* kClipStateChange = "falha na mudança de estado";
inline constexpr const char* kClipInterrupted = "gravação interrompida: {}";
inline constexpr const char* kClipFailed = "gravação falhou: {}";
// Takes whole seconds or any number that reads well before "s"; 20 gives "a gravação passou de 20
// s sem terminar".
inline constexpr const char* kClipTimedOut = "a gravação passou de {} s sem terminar";
// GStreamer reports errors and the end of the stream on the bus, so without one the recording's
// outcome could not be learned.
inline constexpr const char* kClipNoBus = "gravação indisponível: sem bus";
inline constexpr const char* kClipThread = "clip-writer";
// Warnings (target tavimo_app::clip).
inline constexpr const char* kClipLogTarget = "tavimo_app::clip";
inline constexpr const char* kClipRecordingWarning = "gravação do clipe";
inline constexpr const char* kClipPipelineNotStopped = "pipeline do clipe não parou";
inline constexpr const char* kClipPartialKept = "clipe parcial não apagado";

// Discord presence.
inline constexpr const char* kPresenceTransmitting = "Transmitindo a tela";
// Zero and one have wordings of their own, and kPresenceWatchers is for larger counts: 0 gives
// "ninguém assistindo ainda", 1 gives "1 assistindo", 5 gives "5 assistindo".
inline constexpr const char* kPresenceNoWatchers = "ninguém assistindo ainda";
inline constexpr const char* kPresenceOneWatcher = "1 assistindo";
inline constexpr const char* kPresenceWatchers = "{} assistindo";
inline constexpr const char* kPresenceWatching = "Assistindo {}";
// The same split for the room: one member reads as alone, and kPresenceMembers fits from two
// upward.
inline constexpr const char* kPresenceAlone = "sozinho na sala";
inline constexpr const char* kPresenceMembers = "{} na sala";
inline constexpr const char* kPresenceInRoom = "Na sala";
inline constexpr const char* kPresenceWaiting = "Aguardando uma sala";
// Discord accepts button labels of at most 32 characters; this one has 18, which bounds how far a
// rewording can grow.
inline constexpr const char* kPresenceButton = "Assistir na página";
inline constexpr const char* kPresenceConnected = "presença do Discord conectada";
// Discord takes presence from local programs only while its client runs, so this describes an
// ordinary state and promises a later attempt.
inline constexpr const char* kPresenceNoDiscord = "Discord não está aberto; presença adiada";
inline constexpr const char* kPresenceError = "presença do Discord";
inline constexpr const char* kPresenceRefused = "presença do Discord recusada";
inline constexpr const char* kPresenceAccepted = "presença do Discord aceita";
inline constexpr const char* kPresenceLost = "presença do Discord perdida; reconectando depois";

// Driver installer.
inline constexpr const char* kDriverMissing =
    "O instalador do driver não veio com este app. Reinstale com o instalador completo do site.";
// Declining the Windows elevation prompt is the user's choice, so the text carries no error
// detail, unlike kDriverStartFailed.
inline constexpr const char* kDriverCancelled = "Instalação cancelada no pedido de permissão do Windows.";
inline constexpr const char* kDriverStartFailed = "Não foi possível abrir o instalador do driver: {}";
// A launch through the Windows shell can succeed without handing back a process; there is then
// nothing to wait on, which is why this case has its own text.
inline constexpr const char* kDriverNoProcess =
    "Não foi possível abrir o instalador do driver: o Windows não devolveu o processo.";
inline constexpr const char* kDriverWatcherFailed = "Não foi possível acompanhar o instalador do driver: {}";
// The 30 minutes are fixed in the sentence and have to agree with the time actually waited.
inline constexpr const char* kDriverTimeout = "O instalador do driver não terminou em 30 minutos.";
inline constexpr const char* kDriverInstaller = "instalador do driver";
inline constexpr const char* kDriverInstallerClosed = "instalador do driver fechou";
// Outcomes of the virtual 7.1 device's setup.
inline constexpr const char* kSurroundInstalled71 = "Dispositivo de áudio virtual instalado e configurado em 7.1.";
// A partial success: the device exists but is not in 7.1 yet. It quotes a button and a screen by
// name, so renaming either one requires a change here.
inline constexpr const char* kSurroundInstalledNot71 =
    "Dispositivo de áudio virtual instalado. Falta pôr em 7.1: use Configurar nas Preferências.";
inline constexpr const char* kSurroundNotInstalled = "O dispositivo de áudio virtual não foi instalado.";
// For when an exit code is known; kSurroundNotInstalled is the form without one.
inline constexpr const char* kSurroundNotInstalledCode = "O dispositivo de áudio virtual não foi instalado (código {}).";

// Console switches of links, notifications and presence.
inline constexpr const char* kNoExecutable = "não foi possível descobrir o executável: {}\n";
inline constexpr const char* kSchemeStatus = "esquema {}://: {} ({})\n";
inline constexpr const char* kSchemeRegistered = "registrado";
inline constexpr const char* kSchemeNotRegistered = "não registrado";
inline constexpr const char* kLinkExample = "exemplo: {}\n";
inline constexpr const char* kSchemeRegisteredFor = "esquema {}:// registrado para {}\n";
inline constexpr const char* kSchemeRemoved = "esquema {}:// removido\n";
inline constexpr const char* kSwitchFailed = "falhou: {}\n";
// Repeats the wording of kClipSavedTitle as literal text, so the two have to be changed together.
inline constexpr const char* kNotifyTest = "notificação: Clipe salvo · {}\n";
inline constexpr const char* kPresenceTestApp = "aplicativo: {}\n";
// Takes the two presence lines and then the button's target, in that order.
inline constexpr const char* kPresenceTestActivity = "presença: {} · {} · botão -> {}\n";
inline constexpr const char* kPresenceTestShowing = "mostrando por {} s (Discord precisa estar aberto)…\n";
inline constexpr const char* kPresenceTestCleared = "presença limpa\n";

// Restart after an installed update.
inline constexpr const char* kRestartNoTarget = "reinício: executável desconhecido";
inline constexpr const char* kRestartFailed = "reinício: o programa não abriu de novo";
inline constexpr const char* kRestartStarted = "reinício: nova cópia aberta";

}  // namespace tavimo::app::texts

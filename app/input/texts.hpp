/*
 * Holds the wording for hotkeys, the cursor reader, capture exclusion, the keyboard hook and
 * virtual controllers as compile-time constants, with no logic or state. Being inline constexpr,
 * each has one definition however many sources include the header. Some are whole messages, some
 * have a {} for a formatter to fill, and some end in a colon and space so that a detail can
 * follow. Changing a placeholder or a trailing space therefore changes what the code building the
 * final text must supply.
 */
#pragma once
// The remote-control input's own texts: log lines and the messages shown to the user.
namespace tavimo::input::texts {

inline constexpr const char* kHotkeyManagerFailed = "gerenciador de atalhos globais";
inline constexpr const char* kHotkeysUnavailable = "Atalhos globais indisponíveis neste computador";
inline constexpr const char* kHotkeyInvalidLog = "atalho inválido";
// The single {} sits inside escaped quotes, so the combination Ctrl+K gives Atalho "Ctrl+K"
// inválido. The log wording above has no slot for it.
inline constexpr const char* kHotkeyInvalid = "Atalho \"{}\" inválido";
inline constexpr const char* kPreviousNotReleased = "atalho anterior não liberado";
inline constexpr const char* kHotkeyNotRegisteredLog = "atalho não registrado";
// Differs from the text two above: that one says the old hotkey was not released, this one that it
// did not come back.
inline constexpr const char* kPreviousNotBack = "atalho anterior não voltou";
inline constexpr const char* kHotkeyNotRegistered =
    "Atalho \"{}\" não registrado: outro programa pode estar usando essa combinação";
// Says that a hotkey outside the reserved format can be triggered by the remote control itself, so
// it warns about the chosen combination and does not report a failed registration.
inline constexpr const char* kOutsideReservedFormat =
    "atalho global fora do formato reservado: o controle remoto pode acioná-lo";
inline constexpr const char* kHotkeyDropped = "sessão ocupada: atalho descartado";
inline constexpr const char* kPadsUnavailableLog = "controles virtuais indisponíveis nesta sessão de controle";
inline constexpr const char* kReleaseInjection = "release injection";

// Cursor reader.
inline constexpr const char* kCursorShapeTooLarge = "cursor shape too large to send";
inline constexpr const char* kNoCursorSource = "no X display with XFixes for the cursor";

// Capture self-exclusion, the own-input guard and the self-guard test window.
inline constexpr const char* kExclusionOn = "janelas do app fora da captura enquanto alguém controla ou joga";
// Counterpart of the text above; the two name the start and the end of one state, so reword them
// together.
inline constexpr const char* kExclusionOff = "janelas do app de volta à captura";
inline constexpr const char* kDisplayAffinity = "afinidade de exibição";
inline constexpr const char* kNoDisplayAffinity = "X11 has no display affinity";
inline constexpr const char* kExclusionThread = "thread da exclusão da captura";
inline constexpr const char* kTestWindowThread = "thread da janela de teste";
inline constexpr const char* kTestWindowTitle = "tavimo: janela de teste da guarda";

// Viewer keyboard hook.
inline constexpr const char* kHookInstalled = "hook de teclado instalado";
inline constexpr const char* kHookNotInstalled = "hook de teclado não instalado";
inline constexpr const char* kHookRemovedForReinstall = "hook de teclado removido para reinstalar";
inline constexpr const char* kHookReinstalled = "hook de teclado reinstalado";
inline constexpr const char* kHookNotReinstalled = "hook de teclado não reinstalado";
inline constexpr const char* kHookArmed = "hook de teclado armado";
inline constexpr const char* kHookDisarmed = "hook de teclado desarmado";
// Gives the cause as well as the event: keys reached the window without passing through the hook.
// The plain reinstall text above names no cause.
inline constexpr const char* kHookBypassed = "hook de teclado reinstalado: teclas chegaram à janela sem passar por ele";
inline constexpr const char* kHookThreadFailed = "thread do hook de teclado não iniciou";

// Virtual controllers on the host.
inline constexpr const char* kVirtualPadNoDriver = "o driver de controle virtual (ViGEmBus) não está instalado";
inline constexpr const char* kVirtualPadFailed = "controle virtual indisponível: ";
inline constexpr const char* kPadsOfPlayerUnplugged = "controles virtuais do jogador desconectados";
inline constexpr const char* kNoPadSlotAll = "sem vaga de controle no host: todos os slots do XInput ocupados";
inline constexpr const char* kPadNotPlugged = "controle virtual não plugado";
// Unlike the text for all slots taken, this describes a virtual controller that was left without
// an XInput slot. XInput has four, numbered 0 to 3.
inline constexpr const char* kPadWithoutSlot = "sem vaga de controle no host: o controle virtual ficou sem slot do XInput";
inline constexpr const char* kPadRumbleUnavailable = "vibração do controle virtual indisponível";
inline constexpr const char* kPadPlugged = "controle virtual Xbox 360 plugado no slot XInput";
inline constexpr const char* kPadReportNotApplied = "estado do controle virtual não aplicado";
inline constexpr const char* kPadsUnplugged = "controles virtuais desconectados";

// The viewer's game controller reader.
inline constexpr const char* kGuestPads = "controles de jogo do convidado";
inline constexpr const char* kGuestReaderThread = "leitor do controle de jogo não iniciou";

// The virtual controller bus client's error texts.
inline constexpr const char* kVigemWin32 = "win error: ";
inline constexpr const char* kVigemBusNotFound = "bus not found";
inline constexpr const char* kVigemBusAccessFailed = "bus access failed: ";
inline constexpr const char* kVigemBusVersionMismatch = "bus version mismatch";
inline constexpr const char* kVigemNoFreeSlot = "no free slot";
inline constexpr const char* kVigemAlreadyConnected = "already connected";
inline constexpr const char* kVigemNotPluggedIn = "not plugged in";
inline constexpr const char* kVigemTargetNotReady = "target not ready";
inline constexpr const char* kVigemUserIndexOutOfRange = "user index out of range";
inline constexpr const char* kVigemOperationAborted = "operation aborted";

}  // namespace tavimo::input::texts

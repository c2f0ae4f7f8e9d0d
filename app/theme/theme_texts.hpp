/*
 * Gathers the Portuguese wording of the theme widgets, plus a few fixed keys, as compile-time
 * string views. The views point at literals, so they stay valid for the whole run and can be kept
 * without copying. Being inline, the constants can be included from many sources with one
 * definition each.
 */
#pragma once
// The user-visible texts of the theme widgets and their accessibility descriptions.
#include <string_view>

namespace tavimo::theme::texts {

// Each text names what the click will do, not the present state.
inline constexpr std::string_view kExpandParticipants = "Expandir participantes";
inline constexpr std::string_view kCollapseParticipants = "Recolher participantes";
inline constexpr std::string_view kBitrateField = "Taxa de bits (Mb/s)";

// The participant row's request buttons.
inline constexpr std::string_view kStopWatching = "Parar de assistir";
inline constexpr std::string_view kWatch = "Assistir";
inline constexpr std::string_view kStopPlaying = "Parar de jogar (solta o controle de jogo)";
inline constexpr std::string_view kPlayPending =
    "Pedido para jogar enviado, esperando o dono da transmissão · clique para pedir de novo";
// Asks for the gamepad only, whereas kRequestControl also covers keyboard and mouse; both tell the
// user that watching starts if needed.
inline constexpr std::string_view kRequestPlay =
    "Pedir para jogar: só o controle de jogo, ao lado dos outros jogadores (começa a assistir se preciso)";
inline constexpr std::string_view kReleaseControl = "Soltar o controle (teclado, mouse e controle de jogo)";
inline constexpr std::string_view kControlPending =
    "Pedido de controle enviado, esperando o dono da transmissão · clique para pedir de novo";
inline constexpr std::string_view kRequestControl =
    "Pedir controle completo: teclado, mouse e controle de jogo (começa a assistir se preciso)";

// Hover texts of buttons that change with their state, and the one key each group shares.
inline constexpr std::string_view kTransmitScreen = "Transmitir minha tela (Alt+S)";
inline constexpr std::string_view kChangeTransmission = "Alterar fonte e configuração da transmissão";
inline constexpr std::string_view kViewTransmission = "Consultar configuração da transmissão";
// The state comes before the dash and the action of a click after it.
inline constexpr std::string_view kSharedAudioOn = "Áudio compartilhado ligado — silenciar";
inline constexpr std::string_view kSharedAudioMuted = "Áudio compartilhado silenciado — ativar";
inline constexpr std::string_view kStartedWithoutAudio =
    "Transmissão iniciada sem áudio; habilite o áudio antes de iniciar";
// The shortcut is spelled out in the text, so a changed key binding needs an edit here and in
// kTransmitScreen.
inline constexpr std::string_view kRoomAudioOn = "Áudio da sala ligado — silenciar (Alt+M)";
inline constexpr std::string_view kRoomAudioMuted = "Áudio da sala silenciado — ativar (Alt+M)";
// These keys are identifiers, not wording: they stay the same while a button's text changes with
// its state, and should not be translated.
inline constexpr std::string_view kTransmitModalOpenerKey = "transmit-modal-opener";
inline constexpr std::string_view kPublishAudioToggleKey = "publish-audio-toggle";
inline constexpr std::string_view kRoomAudioToggleKey = "room-audio-toggle";

}  // namespace tavimo::theme::texts

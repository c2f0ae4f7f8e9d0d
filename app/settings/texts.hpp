/*
 * Holds the Portuguese messages that the settings code passes to the log, kept together so that
 * the wording can change without touching the logic.
 */
#pragma once
// Log texts of the settings storage.
#include <string_view>

namespace tavimo::settings::texts {

inline constexpr std::string_view kSavedUnreadable = "preferências salvas ilegíveis";
// Used by the early preload, which returns nothing; the longer variant below belongs to
// load_settings, which carries on with defaults.
inline constexpr std::string_view kSavedUndecoded = "preferências salvas não decodificadas";
inline constexpr std::string_view kSavedUndecodedUsingDefaults =
    "preferências salvas não decodificadas: usando os valores padrão";
inline constexpr std::string_view kBadCopyNotWritten = "cópia das preferências ilegíveis não gravada";
inline constexpr std::string_view kUnreadableWritingCurrent = "preferências salvas ilegíveis: gravando só as atuais";
inline constexpr std::string_view kExitNotSerialized = "preferências não gravadas na saída: não serializadas";
inline constexpr std::string_view kExitNotWritten = "preferências não gravadas na saída";
inline constexpr std::string_view kStorageUnreadable = "armazenamento ilegível: começando vazio";
// Covers both ways a flush can fail; the "err" field logged with it tells them apart.
inline constexpr std::string_view kStorageNotWritten = "armazenamento não gravado";
inline constexpr std::string_view kSettingsNotSerialized = "preferências não serializadas";

}  // namespace tavimo::settings::texts

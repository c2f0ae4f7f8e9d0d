#pragma once
// Log texts of the media elements and the PNG reader's errors.
namespace tavimo::media::texts {

inline constexpr const char* kElementInUse = "RTP element in use";
inline constexpr const char* kElementMissing = "RTP element missing";
inline constexpr const char* kOurPlugin = "tavimoav1";
inline constexpr const char* kOurPluginDescription = "AV1 over RTP (our own payloader and depayloader)";

inline constexpr const char* kIconEmpty = "ícone vazio";
inline constexpr const char* kIconPalette = "paleta não expandida";

}  // namespace tavimo::media::texts

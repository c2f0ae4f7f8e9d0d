#pragma once
// Log texts of the media elements.
namespace tavimo::media::texts {

inline constexpr const char* kElementInUse = "RTP element in use";
inline constexpr const char* kElementMissing = "RTP element missing";
inline constexpr const char* kOurPlugin = "tavimoav1";
inline constexpr const char* kOurPluginDescription = "AV1 over RTP (our own payloader and depayloader)";

}  // namespace tavimo::media::texts

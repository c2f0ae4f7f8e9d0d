#pragma once
// Texts of the audio mixer, its availability check and its discovery.
namespace tavimo::audio_mixer::texts {

inline constexpr const char* kMixerNeedsPulse = "Mixer requer o servidor de áudio PulseAudio em execução.";
inline constexpr const char* kMixerMissingElement = "Mixer indisponível: componente {} ausente.";

// Start and build of the mixer.
inline constexpr const char* kMixerNotInTime = "Mixer não iniciou a tempo";
inline constexpr const char* kMixerThreadFailed = "Mixer não iniciou: {}";
inline constexpr const char* kMixerNotPipeline = "Mixer não é pipeline";
inline constexpr const char* kMixerNoRtp = "Saída RTP ausente";
inline constexpr const char* kMixerBadRtp = "Saída RTP inválida";
inline constexpr const char* kMixerStateRefused = "Element failed to change its state";
inline constexpr const char* kMixerNoMix = "Elemento mix ausente";
inline constexpr const char* kMixerNoMaster = "Elemento master ausente";
inline constexpr const char* kMixerUnknownError = "erro desconhecido do GStreamer";

// The mixer's pipeline; {} are the Opus bitrate (bit/s) and the encoder options.
inline constexpr const char* kMixerLaunch =
    "audiomixer name=mix ignore-inactive-pads=true latency=40000000 ! audio/x-raw,format=F32LE,rate=48000,channels=2 "
    "! volume name=master mute=true ! audiodynamic mode=compressor characteristics=hard-knee threshold=0.89125 "
    "ratio=0 ! level name=total interval=100000000 ! audioconvert ! opusenc bitrate={} {} ! rtpopuspay pt=111 ! "
    "appsink name=rtp sync=false max-buffers=32 drop=true audiotestsrc is-live=true wave=silence ! "
    "audio/x-raw,format=F32LE,rate=48000,channels=2 ! mix.";
inline constexpr const char* kOpusLowDelay = "frame-size=5 audio-type=restricted-lowdelay bitrate-type=cbr";
inline constexpr const char* kOpusNormal = "frame-size=20 audio-type=generic";

}  // namespace tavimo::audio_mixer::texts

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

// Inputs: keys, launch texts and failures.
inline constexpr const char* kSourceLabel = "source";
inline constexpr const char* kProcessTreeSuffix = " loopback-mode=include-process-tree loopback-target-pid={}";
// The system loopback; its device, the default sink's monitor, is set after parsing.
inline constexpr const char* kLoopbackLaunch = "pulsesrc provide-clock=false buffer-time=20000 latency-time=10000";
inline constexpr const char* kInputBinLaunch =
    "appsrc name=feed is-live=true format=time block=false max-buffers=4 leaky-type=downstream ! volume name=gain "
    "mute=true ! level name=meter interval=100000000";
inline constexpr const char* kSourcePipelineLaunch =
    "{} ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=2 ! appsink name=samples "
    "sync=false max-buffers=4 drop=true";
inline constexpr const char* kCaptureEnded = "Aplicativo encerrou a captura";
inline constexpr const char* kInputNoFeed = "Entrada ausente";
inline constexpr const char* kInputBadFeed = "Entrada inválida";
inline constexpr const char* kInputNoGain = "Elemento gain ausente";
inline constexpr const char* kInputBadSource = "Fonte inválida";
inline constexpr const char* kInputNoSamples = "Amostras ausentes";
inline constexpr const char* kInputBadSamples = "Amostras inválidas";
inline constexpr const char* kInputNoMixerPad = "Mixer sem entrada";
inline constexpr const char* kInputNoSrc = "Saída da entrada ausente";
inline constexpr const char* kInputAddRefused = "Failed to add element";
inline constexpr const char* kInputSyncRefused = "Failed to sync state with parent";
inline constexpr const char* kSurroundUnavailable = "Dispositivo virtual 7.1 indisponível";
inline constexpr const char* kInputNoMonitor = "O dispositivo de saída padrão não tem monitor";

}  // namespace tavimo::audio_mixer::texts

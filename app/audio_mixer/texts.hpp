/*
 * Holds the texts shown to the user and the GStreamer launch strings of the mixer, its inputs and
 * its sources. The launch strings fit together: a source pipeline ends in the same raw format that
 * the mix works in, 48 kHz stereo F32LE, and each input passes through its own gain and meter. A
 * silent live test source keeps the mix running when no application plays. Names given with name=
 * are how elements are found in a parsed pipeline, so renaming one also means changing its lookup.
 * Each {} is filled by position.
 */
#pragma once
// Texts of the audio mixer, its availability check and its discovery.
namespace tavimo::audio_mixer::texts {

inline constexpr const char* kMixerNeedsPulse = "Mixer requer o servidor de áudio PulseAudio em execução.";
// The {} takes the name of the element that was not found.
inline constexpr const char* kMixerMissingElement = "Mixer indisponível: componente {} ausente.";

// Start and build of the mixer.
inline constexpr const char* kMixerNotInTime = "Mixer não iniciou a tempo";
// The {} takes the reason the thread did not start.
inline constexpr const char* kMixerThreadFailed = "Mixer não iniciou: {}";
inline constexpr const char* kMixerNotPipeline = "Mixer não é pipeline";
inline constexpr const char* kMixerNoRtp = "Saída RTP ausente";
inline constexpr const char* kMixerBadRtp = "Saída RTP inválida";
// Worded like GStreamer's own state change errors, unlike the Portuguese texts around it.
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
// Fills the second {} of the launch text. Frames of 5 ms make 200 packets a second; at a constant
// 96000 bit/s each carries 96000 * 0.005 / 8 = 60 bytes of Opus. Shorter frames cut delay but
// spend more on packet headers.
inline constexpr const char* kOpusLowDelay = "frame-size=5 audio-type=restricted-lowdelay bitrate-type=cbr";
// Frames of 20 ms make 50 packets a second, about 240 bytes each at 96000 bit/s. The mixer's
// 32-buffer output queue then spans 640 ms, against 160 ms with 5 ms frames.
inline constexpr const char* kOpusNormal = "frame-size=20 audio-type=generic";

// Inputs: keys, launch texts and failures.
inline constexpr const char* kSourceLabel = "source";
// Starts with a space because it is appended to a source element's text; without it the property
// would run into the preceding word.
inline constexpr const char* kProcessTreeSuffix = " loopback-mode=include-process-tree loopback-target-pid={}";
// The system loopback; its device, the default sink's monitor, is set after parsing.
inline constexpr const char* kLoopbackLaunch = "pulsesrc provide-clock=false buffer-time=20000 latency-time=10000";
// Begins muted, so nothing is heard until the gain is opened. With block=false and
// leaky-type=downstream a full queue of 4 buffers discards the oldest one instead of stalling
// whoever pushes, which keeps delay bounded. The meter reports every 100 ms, as its interval is in
// nanoseconds.
inline constexpr const char* kInputBinLaunch =
    "appsrc name=feed is-live=true format=time block=false max-buffers=4 leaky-type=downstream ! volume name=gain "
    "mute=true ! level name=meter interval=100000000";
// The {} takes the source element's text. Conversion and resampling come before the fixed format,
// so a source at 44.1 kHz or in mono still links. The sink ignores the clock and drops old buffers
// beyond 4, so a slow reader loses sound rather than gaining delay.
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
// The surround branch falls back to this when there is no device and the worker's status gives no
// message of its own.
inline constexpr const char* kSurroundUnavailable = "Dispositivo virtual 7.1 indisponível";
inline constexpr const char* kInputNoMonitor = "O dispositivo de saída padrão não tem monitor";

// The virtual 7.1 device.
inline constexpr const char* kFormatNotRead = "formato do dispositivo de áudio virtual não lido";
inline constexpr const char* kFormatRefused = "O dispositivo não aceitou o formato 7.1";
inline constexpr const char* kFormatFailed = "Não foi possível pôr o dispositivo em 7.1: {}";
// The {} takes the device, as it does in the next text.
inline constexpr const char* kSinkNotOurs = "o dispositivo {} não é um dispositivo nulo que possa ser reconfigurado";
inline constexpr const char* kSinkMissing = "dispositivo {} não encontrado";
inline constexpr const char* kInstallDevice = "Instale o dispositivo de áudio virtual em Preferências → Transmitir";
inline constexpr const char* kNeedsPackage = "O surround precisa da Steam instalada neste PC";
inline constexpr const char* kOutOf71 =
    "O dispositivo de áudio virtual está fora de 7.1: use Configurar em Preferências → Transmitir";
inline constexpr const char* kDeviceNotInstalled = "dispositivo de áudio virtual não instalado";
inline constexpr const char* kPackageInstalled = "pacote do dispositivo de áudio virtual instalado";
inline constexpr const char* kDefaultNotRestored = "saída padrão do Windows não devolvida";
inline constexpr const char* kMarkerNotWritten = "marcador do dispositivo de áudio virtual não gravado";
inline constexpr const char* kDeviceReloaded = "dispositivo de áudio virtual carregado de novo";

// Routing and the routes journal.
inline constexpr const char* kSurroundCaptureSilent = "Captura do aplicativo não respondeu";
inline constexpr const char* kRelayOnVirtual =
    "A saída padrão do Windows é o dispositivo virtual: escolha o fone como saída padrão";
// The {} takes the application's configured name, or its path when the configuration has no entry
// for it. Shown once a routed application has played for five seconds without appearing on the
// device.
inline constexpr const char* kSurroundPending =
    "{} não mudou para o dispositivo virtual: deixe a saída de áudio dele no padrão do sistema";
inline constexpr const char* kJournalUnreadable = "diário de rotas de áudio ilegível";
inline constexpr const char* kJournalNotWritten = "diário de rotas de áudio não gravado";
inline constexpr const char* kRoutingUnavailable = "Roteamento por aplicativo indisponível neste sistema: {}";
// The {} takes the reason of the refusal.
inline constexpr const char* kRouteRefused = "Desvio recusado: {}";
// The {} takes the process that was looked up.
inline constexpr const char* kNoAudioStream = "o processo {} não tem fluxo de áudio";
inline constexpr const char* kSurroundQueryFailed = "Não foi possível consultar o áudio do sistema: {}";

}  // namespace tavimo::audio_mixer::texts

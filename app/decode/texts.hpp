/*
 * Holds the wording that reception logs, shows or returns as error text, mostly in Portuguese, as
 * compile-time C strings. Entries with braces are fmt patterns. The ring code passes them through
 * fmt::runtime, so the compiler does not check them against their arguments: a placeholder without
 * an argument, or a format spec that does not suit its type, throws fmt::format_error when the
 * message is built. Changing the number, order or specs of placeholders therefore means changing
 * the callers too. Entries without braces are used whole or fill another entry's placeholder.
 */
#pragma once
// Log and user texts of reception.
namespace tavimo::decode::texts {

inline constexpr const char* kNoSoundServer =
    "sem servidor de som (PulseAudio): o áudio recebido é consumido no relógio, sem tocar";

// Receive pipelines
inline constexpr const char* kPipelineInvalid = "pipeline inválido: {}";
inline constexpr const char* kElementMissing = "elemento {} ausente no pipeline";
inline constexpr const char* kStartFailed = "não foi possível iniciar o pipeline: {}";
inline constexpr const char* kNotAPipeline = "não é um pipeline";
inline constexpr const char* kFirstFrame = "primeiro quadro decodificado";
inline constexpr const char* kAudioEnded = "fim do áudio";

// Decoder choice
inline constexpr const char* kVideoReceived = "vídeo recebido no payload";
// Arguments go in by position, the payload first; swapping them could still format without an
// error and give a misleading line.
inline constexpr const char* kUnsupportedPayload = "codec não suportado no payload {}: {}";
inline constexpr const char* kNoDecoder = "nenhum decodificador {} disponível";
inline constexpr const char* kNoDecoderStarted = "nenhum decodificador {} conseguiu iniciar";
inline constexpr const char* kDecoderRejected = "decoder rejected; trying next candidate";
inline constexpr const char* kDecoderPlaced = "decodificador no adaptador da interface";
inline constexpr const char* kDecoderNotPlaced = "sem decodificador no adaptador da interface: os quadros passam pela CPU";
inline constexpr const char* kSoftwareForced = "Reprodução por software (CPU): forçada por TAVIMO_DECODER=software.";
inline constexpr const char* kSoftwareH264 =
    "Reprodução por software (CPU): esta GPU (ou o driver dela) não decodifica H.264 em hardware.";
inline constexpr const char* kSoftwareOther =
    "Reprodução por software (CPU): sua GPU não decodifica {} em hardware. Peça H.264 ao transmissor.";

// Recovery
inline constexpr const char* kVideoGaveUp = "Não foi possível retomar o vídeo. Tente novamente.";

// Watch legs
inline constexpr const char* kOwnStream = "não dá para assistir a própria transmissão";
inline constexpr const char* kAlreadyWatching = "já está assistindo {}";
// The two placeholders touch, so the second must bring its own space or be empty: "X" with
// kRemoteControlSuffix gives "pedindo para assistir X (modo controle remoto)".
inline constexpr const char* kAskingToWatch = "pedindo para assistir {}{}";
inline constexpr const char* kRemoteControlSuffix = " (modo controle remoto)";
inline constexpr const char* kBufferedSuffix = " (com jitter buffer: a transmissão não anuncia baixa latência)";
inline constexpr const char* kCannotResume = "não foi possível voltar a assistir {}: {}";
inline constexpr const char* kSetLayerOnResume = "set_layer na retomada";
inline constexpr const char* kResumed = "voltando a assistir {}";
inline constexpr const char* kUnwatchNotSent = "unwatch não enviado: {}";
inline constexpr const char* kStoppedWatching = "parou de assistir {}";

// Watch leg events
inline constexpr const char* kAudioUnavailable = "áudio de {} indisponível: {}";
// The unit is in the text, so the last argument is a plain number of seconds: 5 ends the line with
// "nova tentativa em 5 s".
inline constexpr const char* kAudioStopped = "áudio de {} parou: {}; nova tentativa em {} s";
inline constexpr const char* kAudioRefused = "pipeline parado (pacote recusado)";
inline constexpr const char* kDirectLost = "conexão direta com {} perdida (época {}): {}";
inline constexpr const char* kToSfu = "indo para o SFU";
inline constexpr const char* kNoSfu = "sem servidor de mídia neste servidor do Discord";
inline constexpr const char* kMediaConnected = "mídia de {} conectada";
inline constexpr const char* kWatchingWith = "assistindo {}: {} com {}";
// Nothing separates the last two placeholders; epoch 3 with kByRelay reads "(época 3, por relay)",
// and an empty last argument gives "(época 3)".
inline constexpr const char* kDirectActive = "conexão direta ativa com {} (época {}{})";
inline constexpr const char* kByRelay = ", por relay";
inline constexpr const char* kControllerFault = "{} não aplica o seu controle de jogo: {}";
// The kFault reasons start in lowercase and have no full stop, so they can follow a colon.
inline constexpr const char* kFaultNoDriver =
    "o host não tem o driver de controle (ViGEmBus); ele pode instalar pelo painel do host";
inline constexpr const char* kFaultFailed = "o controle virtual falhou no host";
// XInput addresses at most four controllers, hence the fixed number in the text.
inline constexpr const char* kFaultNoSlot = "sem vaga de controle no host (os 4 slots do XInput estão ocupados)";
inline constexpr const char* kWatchError = "erro ao assistir {}: {}";
inline constexpr const char* kMediaClosed = "conexão de mídia com {} encerrada";
inline constexpr const char* kNewPayload = "payload novo: decodificador refeito";
inline constexpr const char* kDecoderStartFailed = "decoder start failed";
inline constexpr const char* kCannotDecode =
    "Não foi possível decodificar este vídeo. Tente novamente ou selecione uma transmissão compatível.";
inline constexpr const char* kControlIgnored = "control message ignored";
inline constexpr const char* kInputRefused = "o host recusou a entrada";


// GPU frames mode
inline constexpr const char* kGpuFramesMode = "quadros decodificados na GPU";
inline constexpr const char* kGpuFramesEnvOff = "TAVIMO_GPU_FRAMES=0";
inline constexpr const char* kGpuFramesNoRenderer = "sem renderizador na GPU";
inline constexpr const char* kGpuFramesNotGl = "o back end da abstração de GPU não é OpenGL";
inline constexpr const char* kGpuFramesOn = "OpenGL";
inline constexpr const char* kGpuFramesNoEgl = "sem contexto EGL para compartilhar";
// Only the version found is an argument; the required 3.3 is fixed in the text.
inline constexpr const char* kGpuFramesOldGl = "OpenGL {}.{}: é preciso 3.3 ou mais";
inline constexpr const char* kGpuFramesNoCopy = "sem glCopyImageSubData (OpenGL 4.3 ou ARB_copy_image)";
inline constexpr const char* kGpuFramesNo16Bit =
    "a abstração de GPU não tem texturas de 16 bits (TEXTURE_FORMAT_16BIT_NORM): recepção HDR10 em 8 bits";
inline constexpr const char* kHeadlessGpuFrames =
    "quadros decodificados na GPU (headless: só o lado do decodificador, sem importação)";
inline constexpr const char* kGpuRowAbsent = "elementos GL do GStreamer indisponíveis: quadros pela CPU";

// Shared texture ring
inline constexpr const char* kGpuRingRejected =
    "quadros na GPU: a interface recusou o anel; quadros pela CPU daqui em diante";
inline constexpr const char* kGpuRingFailed = "quadros na GPU indisponíveis; quadros pela CPU";
inline constexpr const char* kGpuRingCreated = "quadros na GPU: anel de texturas compartilhadas criado";
inline constexpr const char* kGpuCopyFailed = "quadros na GPU: cópia falhou; quadros pela CPU daqui em diante";
// SharedTextureRing::create fills in width, height and limit. It uses this text for a zero size or
// a failed limit query as well, so the numbers may not show an excess.
inline constexpr const char* kRingTooLarge = "texturas de {}×{} acima do limite de {} do OpenGL";
// The last spec takes an integer and pads it to four hex digits: error 1285 appears as 0x0505.
inline constexpr const char* kRingTexture = "glTexImage2D (vaga {}, {}×{}): erro GL 0x{:04x}";
// Slot, then reason; copy_in gives either kRingNoSource or the name of the GL call that failed.
inline constexpr const char* kRingCopy = "cópia OpenGL para a vaga {}: {}";
inline constexpr const char* kRingNoSource = "textura de origem nula";
inline constexpr const char* kGlError = "erro GL 0x{:04x}";

// GPU frame import on the renderer
inline constexpr const char* kRingOtherContext = "contextos diferentes: anel {}, interface {}";
// open_ring returns this without formatting, so braces added here would appear literally.
inline constexpr const char* kRingNotGl = "a abstração de GPU não está em OpenGL";
inline constexpr const char* kRingImportCopy = "cópia do quadro na GPU (vaga {}): erro GL 0x{:04x}";

}  // namespace tavimo::decode::texts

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

}  // namespace tavimo::decode::texts

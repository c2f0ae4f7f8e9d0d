#pragma once
// The user-visible and log texts of the capture and publishing side, written once.
#include <string_view>

namespace tavimo::capture::texts {

// Monitor HDR state lines.
inline constexpr std::string_view kSdrState = "SDR · {} bits";
inline constexpr std::string_view kHdrState = "HDR ligado · até {:.0f} nits · branco SDR {}";

// Pipeline and camera preview starts.
inline constexpr std::string_view kNotAPipeline = "a descrição não gerou um pipeline";
inline constexpr std::string_view kPreviewSinkMissing = "appsink da prévia não encontrado";
inline constexpr std::string_view kCameraDidNotOpen = "a câmera não abriu";

// Publishing.
inline constexpr std::string_view kSourceGone = "A fonte escolhida não está mais disponível";
inline constexpr std::string_view kSinkMissing = "appsink {} não encontrado";
inline constexpr std::string_view kAppsrcMissing = "appsrc capture_source não encontrado";
inline constexpr std::string_view kMonitorNotHdr = "o monitor não está em HDR: transmitindo em SDR";
inline constexpr std::string_view kOwnCaptureOff = "captura DXGI própria desligada: de volta ao {}";
inline constexpr std::string_view kOwnCaptureUnavailable = "captura própria indisponível nesta plataforma";
inline constexpr std::string_view kStateUnchanged = "o pipeline não mudou de estado";
inline constexpr std::string_view kNoBus = "pipeline sem bus";
inline constexpr std::string_view kPipelineLog = "pipeline";

// Transmission start.
inline constexpr std::string_view kHdrNeedsCodec = "H.264 não transmite HDR: escolha H.265 ou AV1";
inline constexpr std::string_view kNoUsableEncoder = "nenhum codificador {} utilizável";
inline constexpr std::string_view kSoftwareH265 = "H.265 por software (x265enc): pesado — se houver quedas, use H.264 ou hardware";
inline constexpr std::string_view kNoLightEncoder = "sem codificador de hardware: quem chegar por relay recebe a camada de cima";
inline constexpr std::string_view kLightLayer = "camada leve para quem chegar por relay: {} ({})";
inline constexpr std::string_view kSystemPickedScreen = "tela escolhida no sistema: transmitindo uma camada só";
inline constexpr std::string_view kSourceTooSmall = "fonte pequena demais para camadas: transmitindo uma só";
inline constexpr std::string_view kLayersNeedHardware = "camadas exigem codificador de hardware: transmitindo uma só";
inline constexpr std::string_view kSequenceAdvance = "teste: contadores de pacotes começando em {} ({})";
inline constexpr std::string_view kTransmitting = "transmitindo {} com {}{}";
inline constexpr std::string_view kWithOpus = " e áudio Opus";
inline constexpr std::string_view kLayersLine = "camadas: {}, {} fps";

// Answers.
inline constexpr std::string_view kAnswerAccepted = "answer aceita, payload {}{}";
inline constexpr std::string_view kDirectAnswerAccepted = "answer aceita (época {}), payload {}{}";
inline constexpr std::string_view kAnswerAudio = ", áudio {}";
inline constexpr std::string_view kAnswerNoAudio = " (sem áudio: {})";

// Transmit side: stand-ins, stop, live changes.
inline constexpr std::string_view kMixerStandIn = "mixer de áudio ainda não disponível nesta plataforma: transmitindo sem som";
inline constexpr std::string_view kMixerUnavailable = "mixer de áudio indisponível nesta plataforma";
inline constexpr std::string_view kInjectorUnavailable = "injeção de entrada indisponível nesta plataforma";
inline constexpr std::string_view kTransmissionStopped = "transmissão parada";
inline constexpr std::string_view kUnpublishNotSent = "unpublish não enviado: {}";
inline constexpr std::string_view kPipelineToNull = "pipeline to null";
inline constexpr std::string_view kLiveChangesUnavailable = "alterações ao vivo ainda não estão disponíveis";
inline constexpr std::string_view kNotTransmitting = "não estou transmitindo";

}  // namespace tavimo::capture::texts

namespace tavimo::capture::texts {

// Own desktop capture: frame pool and cursor.
inline constexpr std::string_view kPoolCaps = "caps do pool D3D11: {}";
inline constexpr std::string_view kPoolNotCreated = "pool D3D11 não pôde ser criado";
inline constexpr std::string_view kPoolConfigRefused = "pool D3D11: configuração recusada: {}";
inline constexpr std::string_view kPoolConfigRefusedWhy = "Failed to set config";
inline constexpr std::string_view kPoolActivationRefused = "pool D3D11: ativação recusada: {}";
inline constexpr std::string_view kPoolActivationRefusedWhy = "Failed to activate buffer pool";
inline constexpr std::string_view kCursorCaps = "caps do cursor: {}";
inline constexpr std::string_view kCursorPoolEmpty = "pool do cursor sem buffer";
inline constexpr std::string_view kCursorUnknownKind = "captura DXGI: forma de cursor desconhecida, não composta";
inline constexpr std::string_view kCursorNotComposed = "captura DXGI: cursor não composto";
inline constexpr std::string_view kMaskedCursorNotComposed = "captura DXGI: cursor com máscara não composto";
inline constexpr std::string_view kCursorShapeShort = "forma do cursor menor que o anunciado";
inline constexpr std::string_view kCursorConverterRefused = "captura DXGI: o conversor recusou o cursor";

}  // namespace tavimo::capture::texts

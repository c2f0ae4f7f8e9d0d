#pragma once
// The room and watch panels' own texts.
#include <array>
#include <string_view>

namespace tavimo::ui::room::texts {

inline constexpr std::string_view kEllipsis = "…";
inline constexpr std::string_view kUnknown = "—";

// Stream quality classes 0 to 4.
inline constexpr std::array<std::string_view, 5> kQualityNames{"Sem medição", "Excelente", "Estável", "Atenção",
                                                                "Crítico"};

// Feed summaries.
inline constexpr std::string_view kNoLocalTelemetry = "Sem telemetria local";
inline constexpr std::string_view kOwnFeedTitle = "Minha transmissão (Você)";
inline constexpr std::string_view kOwnBadge = "VOCÊ";
inline constexpr std::string_view kOwnPlatform = "Linux";
inline constexpr std::string_view kAwaitingMeasurement = "Aguardando medição";
inline constexpr std::string_view kMemberFallback = "membro {}";
inline constexpr std::string_view kBadgeApp = "APP";
inline constexpr std::string_view kBadgeWeb = "WEB";
inline constexpr std::string_view kBadgeWhip = "WHIP";
inline constexpr std::string_view kOriginSdr = "Origem SDR";
inline constexpr std::string_view kOriginHdr = "Origem HDR";
inline constexpr std::string_view kOriginHdrMonitor = "Origem HDR (monitor {}{})";
inline constexpr std::string_view kOriginNits = ", {:.0f} nits";
inline constexpr std::string_view kAv1Hdr = "AV1 10 bits";
inline constexpr std::string_view kHevcHdr = "HEVC Main 10";
inline constexpr std::string_view kAwaitingEncoder = "aguardando o codificador";
inline constexpr std::string_view kAtEncoder = "{} (no codificador)";
inline constexpr std::string_view kSignalChain = "{} → {} → {}";
inline constexpr std::string_view kStreamSignal = "{} (anunciado) · {} (recebido) → {}";
inline constexpr std::string_view kPlaybackHdr = "reprodução HDR (scRGB FP16)";
inline constexpr std::string_view kPlaybackToneMapped = "reprodução SDR (tone mapping BT.2390)";
inline constexpr std::string_view kPlaybackSdrUnadapted = "reprodução SDR 8 bits · sem adaptação";
inline constexpr std::string_view kPlaybackSdr = "reprodução SDR 8 bits";
inline constexpr std::string_view kSoftwareSuffix = " · reprodução por software";
inline constexpr std::string_view kSoftwareMark = "(software)";
inline constexpr std::string_view kOwnSubtitle = "{} • {:.1f} Mb/s";
inline constexpr std::string_view kFpsOfTarget = "{:.1f} / {}";
inline constexpr std::string_view kSize = "{}×{}";
inline constexpr std::string_view kMs1 = "{:.1f} ms";
inline constexpr std::string_view kPercent2 = "{:.2f}%";
inline constexpr std::string_view kPair = "{} / {}";
inline constexpr std::string_view kAudioFigures = "{:.2f}% · {:.1f} ms · {} / {} · {}";
inline constexpr std::string_view kVideoBuffer = "{} / {} · {} s";
inline constexpr std::string_view kAvOffset = "{:+} ms";
// The one-line figures of a watched stream.
inline constexpr std::string_view kLinePixels = "{}p{}";
inline constexpr std::string_view kLineAutoPixels = "Auto · {}p{}";
inline constexpr std::string_view kLineMbps = "{:.1f} Mb/s";
inline constexpr std::string_view kLineChannel = "canal {:.1f} ms";
inline constexpr std::string_view kLineInput = "entrada {:.0f} ms";
inline constexpr std::string_view kLineJoin = " · ";

// Statistics rows.
inline constexpr std::string_view kBitrateLabel = "Taxa de Bits:";

// Latency overlay.
inline constexpr std::string_view kOverlayCompact = "Vídeo {} · Entrada {} · {} fps · Perda {}";
inline constexpr std::string_view kOverlayVideoLabel = "Vídeo";
inline constexpr std::string_view kOverlayInputLabel = "Entrada";
inline constexpr std::string_view kOverlayFramesLabel = "Quadros/s";
inline constexpr std::string_view kOverlayDropsLabel = "Descartes";
inline constexpr std::string_view kOverlayNetworkLabel = "Rede";
inline constexpr std::string_view kOverlayBottleneckLabel = "Gargalo";
inline constexpr std::string_view kOverlayVideo = "{} ms  p95 {} ≈ host {} · rede {} · você {}";
inline constexpr std::string_view kOverlayInput = "{} ms  p95 {} seu comando → host";
inline constexpr std::string_view kOverlayFrames = "host {} · chegam {} · na tela {} · alvo {}";
inline constexpr std::string_view kOverlayDrops = "host {}/s · envio {} · recepção {} · aqui {}/s";
inline constexpr std::string_view kOverlayNetwork = "até o host {} · até o servidor {} · {}";
inline constexpr std::string_view kOverlayNotControlled = "— só para quem controla ou joga";
inline constexpr std::string_view kBottleneckNone = "nenhum gargalo visível";
inline constexpr std::string_view kBottleneckHostEncoder = "host: o encoder não acompanha a captura";
inline constexpr std::string_view kBottleneckHostUplink = "rede do host: perda no envio";
inline constexpr std::string_view kBottleneckReceiveLoss = "sua rede: perda na recepção";
inline constexpr std::string_view kBottleneckLocalDisplay =
    "seu PC: quadros chegam e não aparecem (PC ou monitor mais lento que o vídeo)";
inline constexpr std::string_view kBottleneckDistance = "distância: ida e volta alta";

// Diagnostics copy.
inline constexpr std::string_view kDiagnosticsSchema = "tavimo.telemetry.v2";
inline constexpr std::string_view kDiagnosticsCopied = "Diagnóstico copiado";

}  // namespace tavimo::ui::room::texts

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

// Diagnostics copy.
inline constexpr std::string_view kDiagnosticsSchema = "tavimo.telemetry.v2";
inline constexpr std::string_view kDiagnosticsCopied = "Diagnóstico copiado";

}  // namespace tavimo::ui::room::texts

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

}  // namespace tavimo::ui::room::texts

#pragma once
// How well a stream is delivered, from its round trip and loss: class 0 (nothing measured) to 4 (critical).
#include <cstdint>
#include <optional>

namespace tavimo::ui::room {

std::uint8_t quality_class(std::optional<float> rtt_ms, std::optional<float> loss_pct);

}  // namespace tavimo::ui::room

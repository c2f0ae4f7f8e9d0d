/*
 * Supplies the leaf renderings that the header's record, list and optional templates end in:
 * numbers and quoted text are appended to the caller's string, while secrets and SDP bodies become
 * short substitutes.
 */
#include "protocol/debug_text.hpp"

#include <fmt/format.h>

#include "core/json_writer.hpp"

namespace tavimo::protocol {

void append_debug(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void append_debug(std::string& out, std::uint32_t v) { out += std::to_string(v); }
void append_debug(std::string& out, std::uint16_t v) { out += std::to_string(v); }
void append_debug(std::string& out, std::string_view text) { core::append_json_string(out, text); }

// A present but empty secret still shows as `Some(***)`.
std::string_view masked(const std::optional<std::string>& secret) { return secret ? "Some(***)" : "None"; }

std::string sdp_summary(std::string_view sdp_kind, std::string_view sdp) {
  return fmt::format("<{}, {} bytes>", sdp_kind, sdp.size());
}

}  // namespace tavimo::protocol

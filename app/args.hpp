#pragma once
// Argument parsers shared by the console switches.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::app {

// Unsigned decimal with at most one leading "+"; nullopt for anything else or on overflow.
std::optional<std::uint64_t> parse_u64_arg(std::string_view text);
std::optional<std::uint32_t> parse_u32_arg(std::string_view text);
std::expected<std::uint32_t, std::string> parse_u32_arg_strict(std::string_view text);

std::string default_server_arg();
std::string default_room_arg();
std::string lowercase_arg(std::string_view text);
// nullopt when absent, empty or exactly "-".
std::optional<std::string> optional_text_arg(const std::optional<std::string>& text);

}  // namespace tavimo::app

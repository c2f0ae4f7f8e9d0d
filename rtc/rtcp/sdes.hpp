/*
 * Declares the value types for source descriptions and goodbyes with their readers and writers;
 * the readers take the count from the packet header, as the body does not hold it.
 */
#pragma once
// Source description (RFC 3550 6.5) and goodbye (6.6); only CNAME is kept from SDES.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavimo::rtc {

struct SdesChunk {
  std::uint32_t ssrc = 0;
  // Stays empty when a chunk has no CNAME item; at most 255 bytes are written.
  std::string cname;
  bool operator==(const SdesChunk&) const = default;
};
struct Sdes {
  std::vector<SdesChunk> chunks;
  bool operator==(const Sdes&) const = default;
};
struct Bye {
  std::vector<std::uint32_t> ssrcs;
  bool operator==(const Bye&) const = default;
};

std::expected<Sdes, std::string> parse_sdes(std::uint8_t count, std::span<const std::uint8_t> body);
void write_sdes(const Sdes& sdes, std::vector<std::uint8_t>& out);
std::expected<Bye, std::string> parse_bye(std::uint8_t count, std::span<const std::uint8_t> body);
void write_bye(const Bye& bye, std::vector<std::uint8_t>& out);

}  // namespace tavimo::rtc

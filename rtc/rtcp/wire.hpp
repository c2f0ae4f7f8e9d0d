#pragma once
// Byte helpers shared by the RTCP packet files: big-endian reads and writes and the common header.
#include <cstdint>
#include <span>
#include <vector>

namespace tavimo::rtc::rtcp_wire {

inline std::uint16_t rd16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t rd24(const std::uint8_t* p) { return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]; }
inline std::uint32_t rd32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | rd24(p + 1); }

inline void put8(std::vector<std::uint8_t>& o, std::uint8_t v) { o.push_back(v); }
inline void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(std::uint8_t(v >> 8));
  o.push_back(std::uint8_t(v));
}
inline void put24(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.push_back(std::uint8_t(v >> 16));
  put16(o, std::uint16_t(v));
}
inline void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  put16(o, std::uint16_t(v >> 16));
  put16(o, std::uint16_t(v));
}

// Starts a packet: V=2, count/format, packet type; returns the offset of the header so end_packet can
// fill the length once the body is written.
inline std::size_t begin_packet(std::vector<std::uint8_t>& o, std::uint8_t count, std::uint8_t pt) {
  const std::size_t at = o.size();
  o.push_back(std::uint8_t(0x80 | (count & 0x1f)));
  o.push_back(pt);
  put16(o, 0);
  return at;
}
inline void end_packet(std::vector<std::uint8_t>& o, std::size_t at) {
  while ((o.size() - at) % 4 != 0) o.push_back(0);
  const std::size_t words = (o.size() - at) / 4 - 1;
  o[at + 2] = std::uint8_t(words >> 8);
  o[at + 3] = std::uint8_t(words);
}

}  // namespace tavimo::rtc::rtcp_wire

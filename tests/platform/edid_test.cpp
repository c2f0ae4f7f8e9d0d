/*
 * Checks edid_monitor_name on hand-built 128-byte blocks that hold one text descriptor each, at
 * differing offsets, and on a block cut short.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/display.hpp"

namespace tavimo::platform {
namespace {

// Puts the tag at offset + 3 and the text at offset + 5, in a 13-byte field padded with spaces.
// The text is copied at its full length, so it must not exceed 13 characters; offset 108 then ends
// at byte 125.
std::array<std::uint8_t, 128> edid_with(std::size_t offset, std::uint8_t tag, const char* text) {
  std::array<std::uint8_t, 128> e{};
  e[offset + 3] = tag;
  std::memset(e.data() + offset + 5, ' ', 13);
  std::memcpy(e.data() + offset + 5, text, std::strlen(text));
  return e;
}

TEST(EdidMonitorName, NameDescriptorTrimmedAtItsNewline) {
  EXPECT_EQ(edid_monitor_name(edid_with(72, 0xFC, "DELL U2720Q\n")), "DELL U2720Q");
  EXPECT_EQ(edid_monitor_name(edid_with(108, 0xFC, "  LG TV  ")), "LG TV");
  EXPECT_EQ(edid_monitor_name(edid_with(54, 0xFC, "ABCDEFGHIJKLM")), "ABCDEFGHIJKLM");  // all 13 bytes, no newline
  EXPECT_EQ(edid_monitor_name(edid_with(72, 0xFF, "SERIAL123\n")), std::nullopt);    // serial, not a name
  EXPECT_EQ(edid_monitor_name(edid_with(72, 0xFC, "\n")), std::nullopt);
  auto e = edid_with(72, 0xFC, "Mon\n");
  EXPECT_EQ(edid_monitor_name(std::span(e).first(100)), std::nullopt);  // short block
}

}  // namespace
}  // namespace tavimo::platform

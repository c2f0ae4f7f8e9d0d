/*
 * Converts the bus requests between structs and fixed-length byte blocks. Fields are written one
 * by one in little-endian order, so neither struct padding nor the host's byte order reaches the
 * wire. Each block starts with its own total length as a 32-bit number, which the writers fill in
 * and the readers check before taking any field. Writer and reader of a layout must list the same
 * fields in the same order.
 */
#include "app/input/gamepad/bus/vigem_layouts.hpp"

namespace tavimo::input::bus {
namespace {

// Appends at a moving position without a bounds check of its own, so the array must be exactly as
// long as the fields written. The wider writes build on u8: u16(0x1234) stores 34 then 12.
struct LayoutWriter {
  std::span<std::uint8_t> out;
  std::size_t at = 0;
  void u8(std::uint8_t v) { out[at++] = v; }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v >> 16));
  }
  // The cast keeps the bit pattern: -2 becomes 0xFFFE and is stored as FE FF.
  void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
};

// Reads only after the caller checked the whole length.
struct LayoutReader {
  std::span<const std::uint8_t> in;
  std::size_t at = 0;
  std::uint8_t u8() { return in[at++]; }
  std::uint16_t u16() {
    // The low byte is read in its own statement because C++ does not fix the order in which the
    // operands of | are evaluated; one expression could swap the bytes.
    const std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | (u8() << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t lo = u16();
    return lo | (static_cast<std::uint32_t>(u16()) << 16);
  }
  std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
};

// A reader past the size field when the bytes are exactly `size` long and say so.
std::optional<LayoutReader> layout_sized(std::span<const std::uint8_t> bytes, std::uint32_t size) {
  // The real length is checked first, so reading the size field cannot run past a short or empty
  // input. The returned reader stands at offset 4.
  if (bytes.size() != size) return std::nullopt;
  LayoutReader r{bytes};
  if (r.u32() != size) return std::nullopt;
  return r;
}

// Twelve bytes: two for the buttons, one for each trigger and two for each of the four axes.
void write_xusb_report(LayoutWriter& w, const XusbReport& r) {
  w.u16(r.buttons);
  w.u8(r.left_trigger);
  w.u8(r.right_trigger);
  w.i16(r.thumb_lx);
  w.i16(r.thumb_ly);
  w.i16(r.thumb_rx);
  w.i16(r.thumb_ry);
}

}  // namespace

std::array<std::uint8_t, 8> version_request(std::uint32_t version) {
  std::array<std::uint8_t, 8> out{};
  LayoutWriter w{out};
  w.u32(8);
  w.u32(version);
  return out;
}

// Sixteen bytes: size, serial and type take 4 each, vendor and product 2 each.
std::array<std::uint8_t, 16> plugin_request(const PluginRequest& request) {
  std::array<std::uint8_t, 16> out{};
  LayoutWriter w{out};
  w.u32(16);
  w.u32(request.serial);
  w.u32(request.target_type);
  w.u16(request.vendor);
  w.u16(request.product);
  return out;
}

// Shared by unplug and wait-ready; only the control code sent with it tells them apart.
std::array<std::uint8_t, 8> serial_request(std::uint32_t serial) {
  std::array<std::uint8_t, 8> out{};
  LayoutWriter w{out};
  w.u32(8);
  w.u32(serial);
  return out;
}

// The size and serial take 8 bytes and the report 12, which gives the 20.
std::array<std::uint8_t, 20> submit_request(const SubmitRequest& request) {
  std::array<std::uint8_t, 20> out{};
  LayoutWriter w{out};
  w.u32(20);
  w.u32(request.serial);
  write_xusb_report(w, request.report);
  return out;
}

std::array<std::uint8_t, 12> user_index_block(const UserIndexBlock& block) {
  std::array<std::uint8_t, 12> out{};
  LayoutWriter w{out};
  w.u32(12);
  w.u32(block.serial);
  w.u32(block.user_index);
  return out;
}

std::array<std::uint8_t, 12> notification_block(const NotificationBlock& block) {
  std::array<std::uint8_t, 12> out{};
  LayoutWriter w{out};
  w.u32(12);
  w.u32(block.serial);
  w.u8(block.large_motor);
  w.u8(block.small_motor);
  w.u8(block.led_number);
  // Fills the last byte so the block reaches its stated 12; read_notification_block does not look
  // at it.
  w.u8(0);
  return out;
}

// Checks the shape only; judging the version number is left to the caller.
std::optional<std::uint32_t> read_version_request(std::span<const std::uint8_t> bytes) {
  auto r = layout_sized(bytes, 8);
  if (!r) return std::nullopt;
  return r->u32();
}

std::optional<PluginRequest> read_plugin_request(std::span<const std::uint8_t> bytes) {
  auto r = layout_sized(bytes, 16);
  if (!r) return std::nullopt;
  PluginRequest p;
  p.serial = r->u32();
  p.target_type = r->u32();
  p.vendor = r->u16();
  p.product = r->u16();
  return p;
}

std::optional<std::uint32_t> read_serial_request(std::span<const std::uint8_t> bytes) {
  auto r = layout_sized(bytes, 8);
  if (!r) return std::nullopt;
  return r->u32();
}

// Takes the report fields in the order write_xusb_report stores them; a change to one must be made
// in the other.
std::optional<SubmitRequest> read_submit_request(std::span<const std::uint8_t> bytes) {
  auto r = layout_sized(bytes, 20);
  if (!r) return std::nullopt;
  SubmitRequest s;
  s.serial = r->u32();
  s.report.buttons = r->u16();
  s.report.left_trigger = r->u8();
  s.report.right_trigger = r->u8();
  s.report.thumb_lx = r->i16();
  s.report.thumb_ly = r->i16();
  s.report.thumb_rx = r->i16();
  s.report.thumb_ry = r->i16();
  return s;
}

std::optional<UserIndexBlock> read_user_index_block(std::span<const std::uint8_t> bytes) {
  auto r = layout_sized(bytes, 12);
  if (!r) return std::nullopt;
  UserIndexBlock b;
  b.serial = r->u32();
  b.user_index = r->u32();
  return b;
}

// Returns nothing for a wrong length or size field, so a caller never sees a half-filled block.
std::optional<NotificationBlock> read_notification_block(std::span<const std::uint8_t> bytes) {
  auto r = layout_sized(bytes, 12);
  if (!r) return std::nullopt;
  NotificationBlock b;
  b.serial = r->u32();
  b.large_motor = r->u8();
  b.small_motor = r->u8();
  b.led_number = r->u8();
  return b;
}

}  // namespace tavimo::input::bus

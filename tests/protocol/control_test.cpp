/*
 * Pins the binary form of control messages byte for byte. A table of golden rows, one per message
 * kind, feeds three tests: one checks layout, channel and round trip, one cuts the encoded rows
 * short, one collects their tags to find the unused ones. The other tests build raw bytes or
 * messages by hand for length limits, lenient reads, absent values and error texts. Hex helpers
 * turn readable strings into bytes and back, and thin wrappers call the codec. Tests share no
 * state; each builds its own rows and buffers.
 */
#include "protocol/control.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace tavimo::protocol {
namespace {

using M = ControlMessage;
using Kind = DecodeError::Kind;

// Two digits make one byte: for "1D", 1 gives 1, then D gives 1 * 16 + 13 = 29. Spaces are skipped
// wherever they stand, so rows can group digits by field. Characters are not checked and an odd
// last digit is dropped, so the input must be well-formed hex.
ControlBytes hex(std::string_view text) {
  ControlBytes out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    // Setting bit 0x20 folds upper case to lower: 'D' becomes 'd', and 'd' - 'a' + 10 is 13.
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

std::string to_hex(const ControlBytes& bytes) {
  std::string out;
  // Room for a space, two digits and the terminating NUL.
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += buf;
  }
  return out;
}

// The ControlBytes parameter lets tests pass a braced list such as decode({26, 1}) directly.
std::expected<M, DecodeError> decode(const ControlBytes& bytes) { return M::decode(bytes); }

// Fatal gtest assertions need a function returning void, so a failure is recorded with EXPECT_TRUE
// and empty bytes are returned. Callers go on running after that and must cope with an empty
// result.
ControlBytes encode(const M& m) {
  auto encoded = m.encode();
  EXPECT_TRUE(encoded.has_value());
  return encoded ? encoded->bytes : ControlBytes{};
}

// The size is written out apart from the bytes, so a slip in the hex string does not go unnoticed:
// the encoded message has to agree with both.
struct Golden {
  std::string_view kind_name;
  M message;
  std::size_t size;  // from the layout table
  ControlChannel channel;
  std::string_view bytes;
};

// One message of every kind, with values at the edges of their fields and distinct bytes, so that a
// swapped field, a wrong width or a wrong byte order shows.
std::vector<Golden> golden() {
  const auto lossy = ControlChannel::ControlLossy;
  const auto reliable = ControlChannel::Control;
  // Absent optionals are written as FFFF, as skipped, host_p95 and uplink_loss show.
  // dropped_packets is a plain counter, so its 0xFFFF is a real value with the same bytes.
  // host_p50 holds 0xFFFE, the largest optional value that can still be told from absent.
  HostStatsWindow stats{.window_ms = 1000,
                        .target_fps = 60,
                        .captured = 59,
                        .skipped = std::nullopt,
                        .sent = 58,
                        .dropped_packets = 0xFFFF,
                        .encode_p50 = 0,
                        .host_p50 = 0xFFFE,
                        .host_p95 = std::nullopt,
                        .send_wait = 12,
                        .bitrate_kbps = 0x01020304,
                        .uplink_loss = std::nullopt,
                        .uplink_rtt = 250,
                        .keyframe_requests = 7};
  // Both ends of the signed range are here: -32768 becomes 0080 and 32767 becomes FF7F.
  GamepadReport report{.buttons = 0xF00F,
                       .left_trigger = 0x80,
                       .right_trigger = 0xFF,
                       .thumb_lx = -32768,
                       .thumb_ly = 32767,
                       .thumb_rx = -1,
                       .thumb_ry = 0x0102};
  // The first byte is the tag and wider integers follow with the low byte first, so 0x04030201
  // reads 01020304. Sizes given as sums split the fixed part from the variable tail: text has 7
  // bytes (tag, 4-byte number, 2-byte length) before its characters, cursor_shape 13 (tag and six
  // 2-byte fields, the last being the length) before its image.
  return {
      {"ping", {M::Ping{0x04030201, 0x0C0B0A0908070605}}, 13, reliable, "01 01020304 05060708090A0B0C"},
      {"pong",
       {M::Pong{0xFFFFFFFF, 0x1122334455667788, UINT64_MAX}},
       21,
       reliable,
       "02 FFFFFFFF 8877665544332211 FFFFFFFFFFFFFFFF"},
      {"key_down", {M::KeyDown{1, 0xE11D, true}}, 8, reliable, "10 01000000 1DE1 01"},
      {"key_up", {M::KeyUp{0x80000000, 0x1D, false}}, 8, reliable, "11 00000080 1D00 00"},
      {"mouse_move", {M::MouseMove{2, -32768, 32767}}, 9, lossy, "12 02000000 0080 FF7F"},
      {"mouse_abs", {M::MouseAbs{3, 65535, 0x1234}}, 9, lossy, "13 03000000 FFFF 3412"},
      {"button", {M::Button{4, 5, true}}, 7, reliable, "14 04000000 05 01"},
      {"wheel", {M::Wheel{5, 120, -120}}, 9, reliable, "15 05000000 7800 88FF"},
      {"release_all", {M::ReleaseAll{6}}, 5, reliable, "16 06000000"},
      {"switch_monitor", {M::SwitchMonitor{-1}}, 2, reliable, "22 FF"},
      {"gamepad",
       {M::Gamepad{7, 3, report}},
       18,
       reliable,
       "17 07000000 03 0FF0 80 FF 0080 FF7F FFFF 0201"},
      {"text", {M::Text{8, "\xC3\xA9!"}}, 7 + 3, reliable, "1E 08000000 0300 C3A921"},
      {"injected", {M::Injected{9, 0x0102030405060708}}, 13, reliable, "18 09000000 0807060504030201"},
      {"rumble", {M::Rumble{1, 0, 255}}, 4, reliable, "19 01 00 FF"},
      {"gamepad_unavailable", {M::GamepadUnavailable{GamepadUnavailableReason::NoSlot}}, 2, reliable, "1A 03"},
      {"input_blocked", {M::InputBlocked{true}}, 2, reliable, "1B 01"},
      {"input_refused", {M::InputRefused{InputRefusal::HostShortcut}}, 2, reliable, "1C 02"},
      {"host_stats",
       {M::HostStats{stats}},
       31,
       lossy,
       "1D E803 3C00 3B00 FFFF 3A00 FFFF 0000 FEFF FFFF 0C00 04030201 FFFF FA00 0700"},
      {"cursor_pos", {M::CursorPos{0x0102, 0xFFFF, false, true}}, 7, lossy, "20 0201 FFFF 00 01"},
      {"cursor_shape",
       {M::CursorShape{1, 2, 3, 256, 32, {0x89, 'P', 'N', 'G'}}},
       13 + 4,
       reliable,
       "21 0100 0200 0300 0001 2000 0400 89504E47"},
  };
}

TEST(ControlCodec, EveryKindHasItsLayoutAndRoundTrips) {
  auto rows = golden();
  // Together with the count of distinct variant indexes at the end, this proves that each
  // alternative has exactly one row. A new message kind fails here until it gets a row.
  ASSERT_EQ(rows.size(), std::variant_size_v<M::Body>);
  std::set<std::size_t> kinds_seen;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind_name));
    kinds_seen.insert(row.message.body.index());
    EXPECT_EQ(row.message.kind_name(), row.kind_name);
    EXPECT_EQ(row.message.channel(), row.channel);
    ControlBytes bytes = encode(row.message);
    EXPECT_EQ(bytes.size(), row.size);
    // Sending the expected string through hex and to_hex evens out its spacing, and a mismatch
    // prints as readable hex instead of numbers.
    EXPECT_EQ(to_hex(bytes), to_hex(hex(row.bytes)));
    // at() throws on the empty vector that a failed encode leaves, where operator[] would read out
    // of bounds.
    EXPECT_EQ(bytes.at(0), row.message.tag());
    auto back = decode(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, row.message);
  }
  EXPECT_EQ(kinds_seen.size(), rows.size());
}

// encode_into must neither clear nor overwrite what the buffer holds, so several messages can be
// built up in one buffer.
TEST(ControlCodec, EncodeIntoAppendsAfterExistingBytes) {
  ControlBytes out = {0xAA, 0xBB};
  ASSERT_TRUE(M{M::ReleaseAll{6}}.encode_into(out).has_value());
  ASSERT_TRUE(M{M::SwitchMonitor{1}}.encode_into(out).has_value());
  EXPECT_EQ(to_hex(out), "AA BB 16 06 00 00 00 22 01");
}

TEST(ControlCodec, ChannelLabels) {
  EXPECT_EQ(channel_label(ControlChannel::Control), "control");
  EXPECT_EQ(channel_label(ControlChannel::ControlLossy), "control-lossy");
}

TEST(ControlCodec, KeyDownFromReferenceBytesReadsAnyNonZeroByteAsTrue) {
  // 16 is tag 0x10. Bytes 1, 2, 3, 4 give 0x04030201, 0x1D and 0 give 0x001D, and the last byte,
  // 5, counts as true.
  auto m = decode({16, 1, 2, 3, 4, 0x1D, 0, 5});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (M{M::KeyDown{0x04030201, 0x001D, true}}));
  // Written back as a canonical 1.
  EXPECT_EQ(encode(*m).back(), 1);
}

TEST(ControlCodec, EveryShorterPrefixIsTruncatedWithItsLength) {
  for (const auto& row : golden()) {
    SCOPED_TRACE(std::string(row.kind_name));
    ControlBytes bytes = encode(row.message);
    // Starts at 1 because zero bytes are reported as Empty, not Truncated. The error carries the
    // number of bytes present, not the number needed, so each cut has its own expected value.
    for (std::size_t length = 1; length < bytes.size(); ++length) {
      auto r = decode(ControlBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
      ASSERT_FALSE(r.has_value()) << "length " << length;
      EXPECT_EQ(r.error(), (DecodeError{Kind::Truncated, length}));
    }
  }
  // The lone tag of gamepad_unavailable, and rumbles of 2 and 3 bytes.
  EXPECT_EQ(decode({26}).error(), (DecodeError{Kind::Truncated, 1}));
  EXPECT_EQ(decode({25, 1}).error(), (DecodeError{Kind::Truncated, 2}));
  EXPECT_EQ(decode({25, 1, 2}).error(), (DecodeError{Kind::Truncated, 3}));
}

TEST(ControlCodec, EveryUnusedTagIsUnknown) {
  std::set<std::uint8_t> used;
  for (const auto& row : golden()) used.insert(row.message.tag());
  // A set drops duplicates, so 20 entries also show that no two kinds share a tag.
  ASSERT_EQ(used.size(), 20u);
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  for (int tag = 0; tag < 256; ++tag) {
    if (used.contains(static_cast<std::uint8_t>(tag))) continue;
    // Body bytes after the tag change nothing.
    ControlBytes bytes(32, 0);
    // With 32 bytes the buffer is longer than the largest fixed layout, host_stats with 31, so a
    // tag accepted by mistake is not hidden behind a Truncated error.
    bytes[0] = static_cast<std::uint8_t>(tag);
    auto r = decode(bytes);
    ASSERT_FALSE(r.has_value()) << tag;
    EXPECT_EQ(r.error(), (DecodeError{Kind::UnknownTag, static_cast<std::size_t>(tag)}));
  }
  EXPECT_EQ(decode({35}).error().message(), "unknown tag 35");
  EXPECT_EQ(decode({255}).error().message(), "unknown tag 255");
}

TEST(ControlCodec, ErrorTexts) {
  // The number in a DecodeError changes meaning with its kind: the tag for UnknownTag, the bytes
  // present for Truncated, the declared length for TooLong. Empty and NotUtf8 carry 0.
  struct Row {
    DecodeError error;
    std::string_view text;
  } rows[] = {
      {{Kind::Empty, 0}, "empty message"},
      {{Kind::UnknownTag, 3}, "unknown tag 3"},
      {{Kind::Truncated, 7}, "message of 7 bytes truncated"},
      {{Kind::TooLong, 8186}, "cursor PNG or text of 8186 bytes over the limit"},
      {{Kind::NotUtf8, 0}, "text is not UTF-8"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.text);
  EXPECT_EQ(decode({}).error(), (DecodeError{Kind::Empty, 0}));
}

TEST(ControlCodec, BytesAfterACompleteBodyAreIgnored) {
  auto m = decode({22, 6, 0, 0, 0, 0xEE, 0xEE});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (M{M::ReleaseAll{6}}));
  // Also past a text's declared length.
  auto t = decode({30, 1, 0, 0, 0, 2, 0, 'h', 'i', 0xFF});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (M{M::Text{1, "hi"}}));
}

TEST(ControlCodec, TextDecodeLimits) {
  // The length sits in bytes 5 and 6, low byte first: 0xFA, 0x1F is 0x1FFA = 8186, one over the
  // limit. Truncated again counts what is present, 7 + 3 = 10. In the cut sequence the length 1
  // takes in 0xC3 alone; the 0xA9 that would complete it lies outside the text and must not be
  // used.
  struct Row {
    const char* what;
    ControlBytes bytes;
    std::expected<M, DecodeError> want;
  } rows[] = {
      // The declared length is judged before the bytes present.
      {"8186 declared, none present", {30, 0, 0, 0, 0, 0xFA, 0x1F}, std::unexpected(DecodeError{Kind::TooLong, 8186})},
      {"65535 declared", {30, 0, 0, 0, 0, 0xFF, 0xFF, 'a'}, std::unexpected(DecodeError{Kind::TooLong, 65535})},
      {"5 declared, 3 present", {30, 0, 0, 0, 0, 5, 0, 'a', 'b', 'c'}, std::unexpected(DecodeError{Kind::Truncated, 10})},
      {"not UTF-8", {30, 0, 0, 0, 0, 2, 0, 0xC3, 0x28}, std::unexpected(DecodeError{Kind::NotUtf8, 0})},
      {"sequence cut at the end", {30, 0, 0, 0, 0, 1, 0, 0xC3, 0xA9}, std::unexpected(DecodeError{Kind::NotUtf8, 0})},
      {"empty text", {30, 9, 0, 0, 0, 0, 0}, M{M::Text{9, ""}}},
  };
  for (const auto& row : rows) EXPECT_EQ(decode(row.bytes), row.want) << row.what;

  ControlBytes longest = {30, 0, 0, 0, 0, 0xF9, 0x1F};  // 8185
  longest.resize(7 + kMaxControlTextBytes, 'x');
  auto m = decode(longest);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<M::Text>(m->body).text.size(), kMaxControlTextBytes);
  // 7 bytes of header and 8185 of text fill a message of 8192 bytes exactly.
  EXPECT_EQ(longest.size(), kMaxControlMessageBytes);
}

TEST(ControlCodec, LongTextIsCutAtACharacterBoundaryAndTheRestReported) {
  // taken is how many bytes of the text go into one message. The limit is 8185, and a character
  // that would cross it is left out whole: 8183 + 4 = 8187 cuts back to 8183, while 8181 + 4 =
  // 8185 fits and just the "z" is left.
  struct Row {
    std::string text;
    std::size_t taken;
  } rows[] = {
      {std::string(8185, 'a'), 8185},
      {std::string(8186, 'a'), 8185},
      {std::string(8184, 'a') + "\xC3\xA9", 8184},           // "é" would end at 8186
      {std::string(8183, 'a') + "\xC3\xA9" + "b", 8185},      // "é" ends exactly at 8185
      {std::string(8183, 'a') + "\xF0\x9F\x98\x80", 8183},    // a 4-byte character across the limit
      {std::string(8182, 'a') + "\xF0\x9F\x98\x80", 8182},
      {std::string(8181, 'a') + "\xF0\x9F\x98\x80" + "z", 8185},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.size());
    auto encoded = M{M::Text{1, row.text}}.encode();
    ASSERT_TRUE(encoded.has_value());
    // Encoding an overlong text succeeds, so text_taken is how a caller learns that a rest remains
    // to be sent.
    EXPECT_EQ(encoded->text_taken, row.taken);
    EXPECT_EQ(encoded->bytes.size(), 7 + row.taken);
    auto back = decode(encoded->bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(std::get<M::Text>(back->body).text, row.text.substr(0, row.taken));
  }
  EXPECT_EQ((M{M::Text{1, std::string(8184, 'a') + "\xC3\xA9"}}.encode()->bytes.size()), 8191u);
}

TEST(ControlCodec, ALongTextSentPieceByPieceArrivesWhole) {
  std::string text;
  while (text.size() < 3 * kMaxControlTextBytes) text += "ação 😀 ";
  std::string received;
  // A view into text, which therefore must not change while the loop runs.
  std::string_view rest = text;
  int messages = 0;
  while (!rest.empty()) {
    auto encoded = M{M::Text{0, std::string(rest)}}.encode();
    ASSERT_TRUE(encoded.has_value());
    // Without progress rest would never shrink and the loop would not end, so this has to be a
    // fatal assertion.
    ASSERT_GT(encoded->text_taken, 0u);
    ASSERT_LE(encoded->bytes.size(), kMaxControlMessageBytes);
    auto back = decode(encoded->bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    received += std::get<M::Text>(back->body).text;
    rest.remove_prefix(encoded->text_taken);
    ++messages;
  }
  EXPECT_EQ(received, text);
  // The 12-byte phrase repeats up to 24564 bytes, just over three full texts (3 * 8185 = 24555).
  // Each cut gives up at most three bytes, so a fourth message is needed and is enough.
  EXPECT_EQ(messages, 4);
}

TEST(ControlCodec, TextThatIsNotUtf8StillMakesProgress) {
  // Continuation bytes only: no character boundary exists, the cut backs off at most three bytes.
  auto encoded = M{M::Text{0, std::string(9000, '\x80')}}.encode();
  ASSERT_TRUE(encoded.has_value());
  // Encoding does not reject invalid text. An unlimited search for a boundary would run back to 0
  // here, and a caller sending piece by piece would get stuck; the cut stays at 8185 - 3 = 8182.
  EXPECT_EQ(encoded->text_taken, kMaxControlTextBytes - 3);
}

TEST(ControlCodec, CursorShapeLimits) {
  M::CursorShape largest{1, 0, 0, 64, 64, std::vector<std::uint8_t>(kMaxCursorImageBytes, 0x42)};
  ControlBytes bytes = encode(M{largest});
  // 13 bytes of header and 8179 of image reach the same 8192 bytes as the longest text.
  EXPECT_EQ(bytes.size(), kMaxControlMessageBytes);
  auto back = decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, M{largest});

  // 8180 declared is over the limit however many bytes follow; 8179 declared with one missing is truncated.
  ControlBytes over = {33, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0xF4, 0x1F};
  EXPECT_EQ(decode(over).error(), (DecodeError{Kind::TooLong, 8180}));
  over.resize(13 + 8180, 0);
  EXPECT_EQ(decode(over).error(), (DecodeError{Kind::TooLong, 8180}));
  bytes.pop_back();
  EXPECT_EQ(decode(bytes).error(), (DecodeError{Kind::Truncated, kMaxControlMessageBytes - 1}));
}

// Text can be cut and continued in another message, but an image is sent whole or not at all.
TEST(ControlCodec, OversizedCursorImageIsRefusedNotCut) {
  M m{M::CursorShape{1, 0, 0, 64, 64, std::vector<std::uint8_t>(kMaxCursorImageBytes + 1, 0x42)}};
  ControlBytes out = {0xAA};
  auto r = m.encode_into(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EncodeError{8180});
  EXPECT_EQ(r.error().message(), "cursor PNG of 8180 bytes over the limit of 8179");
  // A refused message leaves the caller's buffer as it was, with no tag or partial header behind
  // the existing byte.
  EXPECT_EQ(out, ControlBytes{0xAA});
  EXPECT_FALSE(m.encode().has_value());
}

TEST(ControlCodec, ReasonBytesAreReadLeniently) {
  // One byte is tried against both enums. A value without a meaning is not an error: it reads as
  // Failed for a gamepad and as OwnWindow for refused input. Byte 2 shows the difference, since it
  // is Failed's own code but HostShortcut for the other.
  struct Row {
    std::uint8_t byte;
    GamepadUnavailableReason gamepad;
    InputRefusal refusal;
  } rows[] = {
      {0, GamepadUnavailableReason::Failed, InputRefusal::OwnWindow},
      {1, GamepadUnavailableReason::NoDriver, InputRefusal::OwnWindow},
      {2, GamepadUnavailableReason::Failed, InputRefusal::HostShortcut},
      {3, GamepadUnavailableReason::NoSlot, InputRefusal::OwnWindow},
      {4, GamepadUnavailableReason::Failed, InputRefusal::OwnWindow},
      {255, GamepadUnavailableReason::Failed, InputRefusal::OwnWindow},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decode({26, row.byte}), (M{M::GamepadUnavailable{row.gamepad}})) << int(row.byte);
    EXPECT_EQ(decode({28, row.byte}), (M{M::InputRefused{row.refusal}})) << int(row.byte);
  }
  // Written back as the canonical bytes.
  EXPECT_EQ(encode(M{M::GamepadUnavailable{GamepadUnavailableReason::NoDriver}}), (ControlBytes{26, 1}));
  // Failed is written as 2 even when it was read from 0, 4 or 255, so decoding and encoding again
  // need not give back the same byte.
  EXPECT_EQ(encode(M{M::GamepadUnavailable{GamepadUnavailableReason::Failed}}), (ControlBytes{26, 2}));
  EXPECT_EQ(encode(M{M::InputRefused{InputRefusal::OwnWindow}}), (ControlBytes{28, 1}));
  EXPECT_EQ(debug_text(GamepadUnavailableReason::NoDriver), "NoDriver");
  EXPECT_EQ(debug_text(GamepadUnavailableReason::Failed), "Failed");
  EXPECT_EQ(debug_text(GamepadUnavailableReason::NoSlot), "NoSlot");
  EXPECT_EQ(debug_text(InputRefusal::OwnWindow), "OwnWindow");
  EXPECT_EQ(debug_text(InputRefusal::HostShortcut), "HostShortcut");
}

TEST(ControlCodec, HostStatsOptionalValues) {
  // 31 is the full size of host_stats and 29 is its tag 0x1D. Fields that are not optional take
  // the same bytes literally, hence the 0xFFFF window and the full 32-bit bitrate.
  ControlBytes all_absent(31, 0xFF);
  all_absent[0] = 29;
  auto m = decode(all_absent);
  ASSERT_TRUE(m.has_value());
  const HostStatsWindow& s = std::get<M::HostStats>(m->body).stats;
  for (auto field : {s.captured, s.skipped, s.encode_p50, s.host_p50, s.host_p95, s.send_wait, s.uplink_loss,
                     s.uplink_rtt}) {
    EXPECT_FALSE(field.has_value());
  }
  EXPECT_EQ(s.window_ms, 0xFFFF);
  EXPECT_EQ(s.bitrate_kbps, 0xFFFFFFFFu);

  // A present 0xFFFF would read back as absent: it is capped at 0xFFFE.
  HostStatsWindow present;
  present.captured = present.skipped = present.encode_p50 = present.host_p50 = present.host_p95 = 0xFFFF;
  present.send_wait = present.uplink_loss = present.uplink_rtt = 0xFFFF;
  auto back = decode(encode(M{M::HostStats{present}}));
  ASSERT_TRUE(back.has_value());
  const HostStatsWindow& b = std::get<M::HostStats>(back->body).stats;
  for (auto field : {b.captured, b.skipped, b.encode_p50, b.host_p50, b.host_p95, b.send_wait, b.uplink_loss,
                     b.uplink_rtt}) {
    // The cap costs one unit, 65535 arriving as 65534, but the value stays present.
    EXPECT_EQ(field, std::optional<std::uint16_t>(0xFFFE));
  }
}

// The session id takes 8 bytes, low byte first, and the message follows unchanged. An empty
// message still gives the 8-byte prefix.
TEST(ControlCodec, RelayFramePutsTheSessionIdInFront) {
  ControlBytes message = encode(M{M::ReleaseAll{0x01020304}});
  EXPECT_EQ(to_hex(relay_frame(SessionId{7}, message)), "07 00 00 00 00 00 00 00 16 04 03 02 01");
  EXPECT_EQ(to_hex(relay_frame(SessionId{0x0102030405060708}, ControlBytes{34, 1})), "08 07 06 05 04 03 02 01 22 01");
  EXPECT_EQ(relay_frame(SessionId{0}, {}).size(), 8u);
}

TEST(GamepadReport, NeutralOnlyWhenEveryFieldIsZero) {
  EXPECT_TRUE(GamepadReport{}.is_neutral());
  // Each round changes a single field, so a field left out of is_neutral() fails under its own
  // number. A new field needs its own case and a higher bound.
  for (int field = 0; field < 7; ++field) {
    GamepadReport r;
    switch (field) {
      case 0: r.buttons = 0x8000; break;
      case 1: r.left_trigger = 1; break;
      case 2: r.right_trigger = 1; break;
      case 3: r.thumb_lx = 1; break;
      case 4: r.thumb_ly = -1; break;
      case 5: r.thumb_rx = 1; break;
      case 6: r.thumb_ry = -1; break;
    }
    EXPECT_FALSE(r.is_neutral()) << "field " << field;
  }
}

}  // namespace
}  // namespace tavimo::protocol

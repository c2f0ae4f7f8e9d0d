// What the client writes of the records it shares with the server reads back unchanged through the
// server-message reader.
#include <gtest/gtest.h>

#include <limits>

#include "protocol/client_message.hpp"
#include "protocol/debug_text.hpp"
#include "protocol/server_message.hpp"

namespace tavimo::protocol {
namespace {

using CM = ClientMessage;
using SM = ServerMessage;

// The client text with its tag replaced by a server tag and extra keys put after it.
std::string as_server_text(const ClientMessage& m, std::string_view server_tag, std::string_view extra) {
  // This works because the client writes its tag first: the head up to the tag's closing quote is
  // swapped, and the rest stays as it was written. `extra` goes right behind that quote, so it
  // must be empty or begin with a comma.
  std::string text = m.to_json();
  std::string head = R"({"type":")" + std::string(m.tag()) + "\"";
  EXPECT_TRUE(text.starts_with(head)) << text;
  return R"({"type":")" + std::string(server_tag) + "\"" + std::string(extra) + text.substr(head.size());
}

// After a failed read a MemberLeft comes back. The tests here expect other kinds, so their
// comparison fails as well.
ServerMessage read(const std::string& text) {
  auto m = parse_server_message(text);
  EXPECT_TRUE(m) << text << "\n  -> " << (m ? "" : m.error().message());
  return m ? *m : ServerMessage{SM::MemberLeft{}};
}

// No layers, one ordinary layer, and edge values: the largest 32-bit kbps, zeros, and a rid that
// needs escapes and holds a character beyond the 16-bit range.
const std::vector<Layer> kLayerSets[] = {
    {},
    {{"720", 1280, 720, 2500}},
    {{"2160", 3840, 2160, 4294967295u}, {"0", 0, 0, 0}, {"q\"\\\n\x01é😀", 1, 2, 3}},
};

TEST(WriterAgainstReader, PublishedLayersColourAndCapabilities) {
  // Unset, one field alone, and a full description that touches both ends of the 16-bit and 32-bit
  // ranges.
  ColorSpec colours[] = {
      {},
      {.range = ColorRange::Full},
      {ColorDepth::Ten, ColorPrimaries::Bt2020, ColorTransfer::Hlg, ColorMatrix::Bt2020, ColorRange::Limited,
       ChromaSubsampling::C444, MasteringDisplay{{65535, 0}, {1, 2}, {3, 4}, {5, 6}, 4294967295u, 0},
       ContentLight{65535, 0}},
  };
  for (const auto& layers : kLayerSets) {
    for (const ColorSpec& colour : colours) {
      for (bool low_latency : {false, true}) {
        ClientMessage sent{CM::Publish{layers, colour, {low_latency}}};
        ServerMessage got = read(as_server_text(sent, "stream_started", R"(,"stream":9)"));
        EXPECT_EQ(got, (ServerMessage{SM::StreamStarted{{9}, layers, colour, {low_latency}}})) << sent.to_json();
      }
    }
  }
}

TEST(WriterAgainstReader, PublicationFields) {
  for (const auto& layers : kLayerSets) {
    for (std::uint32_t fps : {0u, 60u, 4294967295u}) {
      PublicationConfig config{layers, fps, fps == 60};
      ClientMessage sent{CM::UpdatePublication{5, 6, 7, config}};
      // "expected_revision" and "request_id" stay; the former is no key of the state and is skipped.
      ServerMessage got = read(as_server_text(sent, "publication_state", R"(,"stream":2,"revision":8)"));
      // The 5, 6 and 7 sent are publication_id, request_id and expected_revision. The state's
      // revision must be the 8 from the extra keys; a 7 there would mean that the wrong key was
      // read.
      EXPECT_EQ(got, (ServerMessage{SM::PublicationState{{{2}, 5, 8, 6, config}}})) << sent.to_json();
    }
  }
}

TEST(WriterAgainstReader, ControlPermissions) {
  for (int bits = 0; bits < 8; ++bits) {
    // Bits 0, 1 and 2 stand for keyboard, mouse and gamepad, so 5 gives keyboard and gamepad
    // without mouse.
    ControlPermissions p{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
    for (const ClientMessage& sent : {ClientMessage{CM::ControlGrant{{3}, p}}, ClientMessage{CM::ControlSet{{3}, p}}}) {
      ServerMessage got = read(as_server_text(sent, "control_state", R"(,"stream":1,"grant":2)"));
      // The session named in a grant or set arrives as the controller of the state. Stream and
      // grant come from the extra keys, and the absent player list reads as empty.
      EXPECT_EQ(got, (ServerMessage{SM::ControlState{{{1}, SessionId{3}, 2, p, {}}}})) << sent.to_json();
    }
  }
}

TEST(WriterAgainstReader, LargestIdentifiers) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  ClientMessage sent{CM::P2pOffer{{max}, max, "v=0"}};
  EXPECT_EQ(read(as_server_text(sent, "p2p_offer", "")), (ServerMessage{SM::P2pOffer{{max}, max, "v=0"}}));
}

}  // namespace
}  // namespace tavimo::protocol

// The reverse direction of the signaling codec, as a server uses it: client messages read back from what the
// client writes, and server messages written so that the client's strict reader takes them; every kind.
#include <gtest/gtest.h>

#include <limits>

#include "protocol/client_message.hpp"
#include "protocol/debug_text.hpp"
#include "protocol/server_message.hpp"

namespace tavimo::protocol {
namespace {

using CM = ClientMessage;
using SM = ServerMessage;

// The top of the unsigned 64-bit range. Identifiers must pass as integers, since a double would
// round this value up to 18446744073709551616.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The checked id is unwrapped at once, so callers must pass text that meets the rule: 1 to 64
// characters out of letters, digits, `_` and `-`.
RoomId room(std::string text) { return *validate_room_id(std::move(text)); }

// No field is left unknown or unset, and the numbers 1 to 12 all differ, so two coordinates or
// luminances swapped by the writer or the reader would show in the comparison.
const ColorSpec kColour{ColorDepth::Ten,     ColorPrimaries::Bt2020, ColorTransfer::Hlg,
                        ColorMatrix::Bt2020, ColorRange::Full,       ChromaSubsampling::C444,
                        MasteringDisplay{{1, 2}, {3, 4}, {5, 6}, {7, 8}, 9, 10},
                        ContentLight{11, 12}};
// The second rid carries a quote, a backslash, a newline, a control byte and a non-ASCII letter,
// which exercises string escaping in both directions. The `\x01` escape ends where it does because
// `é` is no hexadecimal digit.
const std::vector<Layer> kLayers{{"720", 1280, 720, 2500}, {"q\"\\\n\x01é", 1, 2, 3}};

// A new client kind needs an entry here, or the test that walks this list reports its tag as
// unseen. Several kinds with optional fields appear twice, filled and bare, so that both a set and
// an unset field are written and read. RouteConnected, for instance, comes with a relay path and
// with none.
std::vector<ClientMessage> client_messages() {
  return {
      CM{CM::Join{room("sala_1"), JoinRoute::Sfu, "tok-12345678", "Zé", "dev", ClientKind::App, "windows", "0.8.5"}},
      CM{CM::Join{room("a"), JoinRoute::Auto, {}, {}, {}, {}, {}, {}}},
      CM{CM::Ping{}},
      CM{CM::EnableLiveUpdates{}},
      CM{CM::EnableReceptionUpdates{}},
      CM{CM::EnableRemoteControl{}},
      CM{CM::EnableDirectMesh{}},
      CM{CM::EnableDirectLayers{}},
      CM{CM::EnableRoomUpdates{}},
      CM{CM::RestartReception{{7}, 1, 2, 3, kMax}},
      CM{CM::UpdatePublication{1, 2, 3, PublicationConfig{kLayers, 60, true}}},
      CM{CM::UpdatePublication{1, 2, 3, PublicationConfig{{}, 0, false}}},
      CM{CM::Publish{kLayers, kColour, {true}}},
      CM{CM::Publish{}},
      CM{CM::Unpublish{}},
      CM{CM::Watch{5, {9}, 720}},
      CM{CM::Watch{{}, {9}, {}}},
      CM{CM::Unwatch{{9}}},
      CM{CM::SetLayer{{9}, 360}},
      CM{CM::SetLayer{{9}, {}}},
      CM{CM::Offer{4, {9}, "v=0\r\n"}},
      CM{CM::Offer{{}, {kMax}, ""}},
      CM{CM::IceCandidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0}},
      CM{CM::IceCandidate{"c", {}, {}}},
      CM{CM::Leave{}},
      CM{CM::P2pOffer{{9}, 3, "offer"}},
      CM{CM::P2pAnswer{{9}, 3, "answer"}},
      CM{CM::P2pIceCandidate{{9}, 3, "c", "m", 65535}},
      CM{CM::P2pIceCandidate{{9}, 3, "c", {}, {}}},
      CM{CM::P2pFailed{{9}, 3}},
      CM{CM::RouteConnected{{9}, 3, ConnectedPath::Relay}},
      CM{CM::RouteConnected{{9}, 3, {}}},
      CM{CM::MediaReport{{{{9}, 3, {4}, LegRoute::RelayBoth, 10, 20}, {{1}, 0, {2}, LegRoute::Direct, 0, kMax}}}},
      CM{CM::MediaReport{}},
      CM{CM::WhipToken{kColour}},
      CM{CM::WhipToken{}},
      CM{CM::ShareToken{}},
      CM{CM::ControlRequest{{9}, ControlKind::Play}},
      CM{CM::ControlRequest{{9}, ControlKind::Control}},
      CM{CM::ControlGrant{{4}, {true, true, false}}},
      CM{CM::ControlGrant{{4}, {}}},
      CM{CM::ControlSet{{4}, {false, false, false}}},
      CM{CM::ControlRevoke{{9}, SessionId{4}}},
      CM{CM::ControlRevoke{{9}, {}}},
  };
}

// The server counterpart, under the same rule that a kind needs an entry. Joined comes once with
// its lists and flags filled and once with just the room and session ids, so its defaults must
// survive being written and read.
std::vector<ServerMessage> server_messages() {
  // Used twice below: in the controllers list of Joined, where it is a nested object, and as the
  // body of ControlState, where its fields lie beside the tag. Player 5 takes the default
  // permissions, which are all granted.
  ControlState control{{9}, SessionId{4}, 7, {true, false, true}, {{{4}, {false, true, true}}, {{5}, {}}}};
  return {
      SM{SM::ReceptionState{{9}, 1, 2, CodecSupport::CodecUnsupported, {"AV1", 90000, "profile=0"}}},
      SM{SM::ReceptionRestarted{{9}, 1, 2, 3}},
      SM{SM::ReceptionRestartRejected{{9}, 3, RestartRejectReason::RateLimited}},
      SM{SM::PublicationState{{{9}, 1, 2, 5, {kLayers, 30, true}}}},
      SM{SM::PublicationState{{{9}, 1, 2, {}, {{}, 0, false}}}},
      SM{SM::PublicationUpdateRejected{1, 2, 3, "não"}},
      SM{SM::Joined{true, true, true, room("sala"), {1}, "Zé", true, {{1}, {2}},
                    {{{1}, "Zé", true, ClientKind::Web, "tag", true, "linux", "1.0"}, {{2}, "b", false, {}, {}, false, {}, {}}},
                    {{{1}, {{2}}}}, {{{1}, kLayers}}, {{{1}, kColour}}, {{{1}, {true}}}, {control},
                    true, true, true, true, true, RoomCapabilities{true, false}}},
      SM{SM::Joined{.room_id = room("x"), .session_id = {kMax}}},
      SM{SM::RoomUpdated{{false, true}}},
      SM{SM::MemberJoined{{2}, "b", true, ClientKind::Whip, "t", "p", "v"}},
      SM{SM::MemberJoined{{2}, "b", false, {}, {}, {}, {}}},
      SM{SM::MemberLeft{{2}}},
      SM{SM::StreamStarted{{2}, kLayers, kColour, {true}}},
      SM{SM::StreamStarted{{2}, {}, {}, {}}},
      SM{SM::StreamStopped{{2}}},
      SM{SM::StreamWatchers{{2}, {{1}, {3}}}},
      SM{SM::DirectLayer{{2}, 4, 720}},
      SM{SM::DirectLayer{{2}, 4, {}}},
      SM{SM::StreamLayer{{2}, "720", kLayers}},
      SM{SM::Kicked{"sala fechada", false}},
      SM{SM::Kicked{"outra conexão", true}},
      SM{SM::Answer{5, {2}, "v=0"}},
      SM{SM::Answer{{}, {2}, ""}},
      SM{SM::IceCandidate{"c", "0", 1}},
      SM{SM::IceCandidate{"c", {}, {}}},
      SM{SM::MediaClosed{5, {2}, "p2p_failed"}},
      SM{SM::Error{ErrorCode::SfuUnavailable, "sem servidor de mídia"}},
      SM{SM::Route{5, {2}, 3, RouteMode::P2p, SessionId{1}, {{{"turn:127.0.0.1:3478"}, "u", "secret"}, {{"stun:a"}, {}, {}}}}},
      SM{SM::Route{{}, {2}, 3, RouteMode::Pending, {}, {}}},
      SM{SM::P2pOffer{{2}, 3, "offer"}},
      SM{SM::P2pAnswer{{2}, 3, "answer"}},
      SM{SM::P2pIceCandidate{{2}, 3, "c", "m", 0}},
      SM{SM::P2pClose{{2}, 3}},
      SM{SM::WhipToken{"whip-secret", 600}},
      SM{SM::ShareToken{"share-secret"}},
      SM{SM::ShareToken{}},
      SM{SM::ControlRequested{{4}, ControlKind::Play}},
      SM{SM::ControlState{control}},
      SM{SM::ControlState{{{9}, {}, 0, {}, {}}}},
  };
}

TEST(ReverseDirection, ClientMessagesReadBackFromTheirText) {
  std::vector<bool> seen(CM::kKinds);
  for (const ClientMessage& m : client_messages()) {
    seen[m.kind.index()] = true;
    const std::string text = m.to_json();
    auto read = parse_client_message(text);
    ASSERT_TRUE(read) << text << "\n  -> " << read.error().message();
    // Comparing the values shows that reading lost nothing, and writing the read value again shows
    // that the text is stable.
    EXPECT_EQ(*read, m) << text;
    EXPECT_EQ(read->to_json(), text);
  }
  // The variant index that marks a kind as seen also picks its tag, so the tag table must keep the
  // order of the variant's alternatives.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kClientMessageTags[i];
}

TEST(ReverseDirection, ServerMessagesWrittenForTheStrictReader) {
  std::vector<bool> seen(SM::kKinds);
  for (const ServerMessage& m : server_messages()) {
    seen[m.kind.index()] = true;
    const std::string text = m.to_json();
    // The writer puts `type` first, right after the opening brace, though the reader takes it at
    // any position.
    EXPECT_TRUE(text.starts_with(R"({"type":")" + std::string(m.tag()) + "\"")) << text;
    auto read = parse_server_message(text);
    ASSERT_TRUE(read) << text << "\n  -> " << read.error().message();
    EXPECT_EQ(*read, m) << text;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << kServerMessageTags[i];
}

TEST(ReverseDirection, FlattenedRecordsAndSecretsOnTheServerSide) {
  // The state's fields stand in the message object itself, with no nested `state`. The unset
  // controller is left out, but empty players are written as `[]` and defaulted permissions are
  // spelled out as three true values.
  EXPECT_EQ((SM{SM::ControlState{{{9}, {}, 2, {}, {}}}}).to_json(),
            R"({"type":"control_state","stream":9,"grant":2,"permissions":{"keyboard":true,"mouse":true,"gamepad":true},"players":[]})");
  // Two records are flattened at once here: the state and the configuration inside it. The unset
  // request_id is left out.
  EXPECT_EQ((SM{SM::PublicationState{{{9}, 1, 2, {}, {{}, 24, false}}}}).to_json(),
            R"({"type":"publication_state","stream":9,"publication_id":1,"revision":2,"layers":[],"fps":24,"audio_enabled":false})");
  const std::string join = debug_text(CM{CM::Join{room("a"), JoinRoute::Auto, "tok-12345678", {}, {}, {}, {}, {}}});
  EXPECT_EQ(join.find("tok-12345678"), std::string::npos) << join;
  // The mask hides the token but still shows that one was given.
  EXPECT_NE(join.find("token: Some(***)"), std::string::npos) << join;
}

TEST(ReverseDirection, ClientReaderFaults) {
  // The kind is stated because a text could also be refused for the wrong cause. `joined` is a tag
  // of server messages and so counts as unknown here, `a b` breaks the room id rule by its space,
  // and the second `stream` is refused as a repeat of a known key.
  struct Row {
    std::string_view text;
    ReadErrorKind kind;
  } rows[] = {
      {"[]", ReadErrorKind::NotObject},
      {"{", ReadErrorKind::Syntax},
      {R"({"stream":1})", ReadErrorKind::MissingTag},
      {R"({"type":"joined"})", ReadErrorKind::UnknownTag},
      {R"({"type":"join","route":"auto"})", ReadErrorKind::MissingField},
      {R"({"type":"join","room_id":"a b","route":"auto"})", ReadErrorKind::InvalidRoomId},
      {R"({"type":"watch","stream":"1"})", ReadErrorKind::InvalidType},
      {R"({"type":"unwatch","stream":1,"stream":2})", ReadErrorKind::DuplicateField},
      {R"({"type":"join","room_id":"a","route":"p2p"})", ReadErrorKind::UnknownVariant},
  };
  for (const Row& r : rows) {
    auto m = parse_client_message(r.text);
    ASSERT_FALSE(m) << r.text;
    EXPECT_EQ(m.error().kind, r.kind) << r.text << ": " << m.error().message();
  }
  auto unknown = parse_client_message(R"({"type":"nope"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("`join`, `ping`"), std::string::npos) << unknown.error().message();
}

// A number beyond the double range is skipped with the unknown key that holds it; under a known key it
// stays an error.
TEST(HugeNumbers, SkippedUnderUnknownKeysRefusedUnderKnownOnes) {
  // A 1 and 400 zeros form an integer far beyond the largest double, about 1.8e308, without an
  // exponent.
  const std::string digits400 = "1" + std::string(400, '0');
  for (std::string huge : {std::string("1e400"), std::string("-1e400"), std::string("1.5E+999"), digits400}) {
    // The number stands before the known key, then twice inside an array ahead of an ordinary
    // number, then before `type`. In the last text x holds the same characters as a string, which
    // must be skipped as a string.
    for (std::string text : {R"({"type":"member_left","x":)" + huge + R"(,"session":3})",
                             R"({"type":"member_left","session":3,"x":[)" + huge + "," + huge + R"(,{"y":1e5}]})",
                             R"({"x":")" + huge + R"(","y":)" + huge + R"(,"type":"member_left","session":3})"}) {
      auto m = parse_server_message(text);
      ASSERT_TRUE(m) << text << "\n  -> " << m.error().message();
      EXPECT_EQ(*m, (SM{SM::MemberLeft{{3}}})) << text;
    }
    // The session is needed, so the number cannot be passed over: the fault is InvalidType, and
    // its path names the field.
    const std::string known = R"({"type":"member_left","session":)" + huge + "}";
    auto m = parse_server_message(known);
    ASSERT_FALSE(m) << known;
    EXPECT_EQ(m.error().kind, ReadErrorKind::InvalidType) << m.error().message();
    EXPECT_EQ(m.error().path, "session");

    // The client reader keeps the same two rules.
    auto c = parse_client_message(R"({"type":"unwatch","stream":1,"z":)" + huge + "}");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(parse_client_message(R"({"type":"unwatch","stream":)" + huge + "}"));
  }
  // A syntax fault after such a number is still reported as one.
  auto broken = parse_server_message(R"({"type":"member_left","session":1,"x":1e400,})");
  ASSERT_FALSE(broken);
  // The fault is the comma before the closing brace, and skipping the number must not hide it.
  EXPECT_EQ(broken.error().kind, ReadErrorKind::Syntax);
}

}  // namespace
}  // namespace tavimo::protocol

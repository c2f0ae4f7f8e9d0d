/*
 * Pins the exact JSON text that each kind of ClientMessage produces, and the debug text that may
 * go into logs. A table of rows pairs a message with its expected output; one test compares them
 * all and also counts the kinds, so that none is left out. The tag and debug tests build their own
 * messages. Comparison is by whole string, so key order, spacing and omitted fields are all part
 * of what is checked.
 */
#include "protocol/client_message.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "protocol/debug_text.hpp"

namespace tavimo::protocol {
namespace {

using CM = ClientMessage;

// Goes through the same validation as real ids, since a RoomId comes from validate_room_id. The
// result is dereferenced unchecked, so pass only valid text.
RoomId room(std::string text) { return *validate_room_id(std::move(text)); }

// Sets every colour field, so the row that uses it covers the longest form of the colour object.
ColorSpec hdr10() {
  ColorSpec c;
  c.depth = ColorDepth::Ten;
  c.primaries = ColorPrimaries::Bt2020;
  c.transfer = ColorTransfer::Pq;
  c.matrix = ColorMatrix::Bt2020;
  c.range = ColorRange::Limited;
  c.chroma = ChromaSubsampling::C420;
  // The values are positional: red, green, blue and white points as x and y, then maximum and
  // minimum luminance. The publish_full row shows where each one lands in the text.
  c.mastering = MasteringDisplay{{34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}, 10000000, 50};
  c.light = ContentLight{1000, 400};
  return c;
}

struct Row {
  // Printed when a comparison fails, as the JSON alone makes it hard to find the row.
  const char* name;
  // In the rows the outer braces build the ClientMessage and the inner value picks its kind.
  // Fields not given keep their defaults, which is how the short rows test omission.
  ClientMessage message;
  std::string json;
};

// Holds at least one row for each kind; a new kind needs one too, or the count in WritesExactText
// fails. Kinds with optional fields mostly have a short and a full row. An unset option is left
// out of the text, but a set zero is written: watch_attempt 0 appears in offer_attempt. The ICE
// candidates differ, as their unset sdp_mid and sdp_m_line_index are written as null.
std::vector<Row> rows() {
  // The largest 64-bit value, 18446744073709551615, has to come out digit for digit. A writer that
  // went through double would round it.
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Two layers show that the order of the list is kept. An empty list is dropped by publish but
  // written as [] by update_publication.
  std::vector<Layer> layers{{"720", 1280, 720, 2500}, {"360", 640, 360, 600}};
  // Some defaults are omitted as well: a control request of kind Control, permissions that are all
  // true, and a colour with nothing known. As soon as one part differs, the whole object is
  // written, with "unknown" or true for the rest. In text_escapes the quote, backslash, newline
  // and byte 1 are escaped, while the slash, byte 7F and UTF-8 pass through. Its input literal is
  // split after \x01 because the following e would be read as another hex digit.
  return {
      {"join_minimal", {CM::Join{.room_id = room("sala-1")}}, R"({"type":"join","room_id":"sala-1","route":"auto"})"},
      {"join_full",
       {CM::Join{room("Ab_9"), JoinRoute::Sfu, "tok.en_1", "Ana", "dev-1", ClientKind::App, "linux", "0.8.5"}},
       R"({"type":"join","room_id":"Ab_9","route":"sfu","token":"tok.en_1","name":"Ana","device":"dev-1","client":"app","platform":"linux","version":"0.8.5"})"},
      {"ping", {CM::Ping{}}, R"({"type":"ping"})"},
      {"enable_live_updates", {CM::EnableLiveUpdates{}}, R"({"type":"enable_live_updates"})"},
      {"enable_reception_updates", {CM::EnableReceptionUpdates{}}, R"({"type":"enable_reception_updates"})"},
      {"enable_remote_control", {CM::EnableRemoteControl{}}, R"({"type":"enable_remote_control"})"},
      {"enable_direct_mesh", {CM::EnableDirectMesh{}}, R"({"type":"enable_direct_mesh"})"},
      {"enable_direct_layers", {CM::EnableDirectLayers{}}, R"({"type":"enable_direct_layers"})"},
      {"enable_room_updates", {CM::EnableRoomUpdates{}}, R"({"type":"enable_room_updates"})"},
      {"restart_reception", {CM::RestartReception{{7}, 2, 3, 4, 5}},
       R"({"type":"restart_reception","stream":7,"epoch":2,"expected_attempt":3,"next_attempt":4,"request_id":5})"},
      {"update_publication", {CM::UpdatePublication{9, 10, 11, {layers, 60, true}}},
       R"({"type":"update_publication","publication_id":9,"request_id":10,"expected_revision":11,"layers":[{"rid":"720","width":1280,"height":720,"kbps":2500},{"rid":"360","width":640,"height":360,"kbps":600}],"fps":60,"audio_enabled":true})"},
      {"update_publication_no_layers", {CM::UpdatePublication{1, 2, 3, {{}, 30, false}}},
       R"({"type":"update_publication","publication_id":1,"request_id":2,"expected_revision":3,"layers":[],"fps":30,"audio_enabled":false})"},
      {"publish_empty", {CM::Publish{}}, R"({"type":"publish"})"},
      {"publish_full", {CM::Publish{{layers[0]}, hdr10(), {true}}},
       R"({"type":"publish","layers":[{"rid":"720","width":1280,"height":720,"kbps":2500}],"color":{"depth":"10","primaries":"bt2020","transfer":"pq","matrix":"bt2020","range":"limited","chroma":"4:2:0","mastering":{"red":{"x":34000,"y":16000},"green":{"x":13250,"y":34500},"blue":{"x":7500,"y":3000},"white":{"x":15635,"y":16450},"max_luminance":10000000,"min_luminance":50},"light":{"max_cll":1000,"max_fall":400}},"capabilities":{"low_latency":true}})"},
      {"publish_range_only_is_known", {CM::Publish{.color = ColorSpec{.range = ColorRange::Full}}},
       R"({"type":"publish","color":{"depth":"unknown","primaries":"unknown","transfer":"unknown","matrix":"unknown","range":"full","chroma":"unknown"}})"},
      {"unpublish", {CM::Unpublish{}}, R"({"type":"unpublish"})"},
      {"watch_minimal", {CM::Watch{.stream = {3}}}, R"({"type":"watch","stream":3})"},
      {"watch_full", {CM::Watch{12, {3}, 720}}, R"({"type":"watch","watch_attempt":12,"stream":3,"max_height":720})"},
      {"unwatch", {CM::Unwatch{{0}}}, R"({"type":"unwatch","stream":0})"},
      {"set_layer_no_height", {CM::SetLayer{{4}}}, R"({"type":"set_layer","stream":4})"},
      {"set_layer", {CM::SetLayer{{4}, 360}}, R"({"type":"set_layer","stream":4,"max_height":360})"},
      {"offer", {CM::Offer{std::nullopt, {max}, "v=0\r\n"}},
       R"({"type":"offer","stream":18446744073709551615,"sdp":"v=0\r\n"})"},
      {"offer_attempt", {CM::Offer{0, {1}, "x"}}, R"({"type":"offer","watch_attempt":0,"stream":1,"sdp":"x"})"},
      {"ice_candidate_nulls", {CM::IceCandidate{"candidate:1 1 udp 1 10.0.0.1 9 typ host"}},
       R"({"type":"ice_candidate","candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdp_mid":null,"sdp_m_line_index":null})"},
      {"ice_candidate", {CM::IceCandidate{"c", "0", 65535}},
       R"({"type":"ice_candidate","candidate":"c","sdp_mid":"0","sdp_m_line_index":65535})"},
      {"leave", {CM::Leave{}}, R"({"type":"leave"})"},
      {"p2p_offer", {CM::P2pOffer{{5}, 6, "o"}}, R"({"type":"p2p_offer","stream":5,"epoch":6,"sdp":"o"})"},
      {"p2p_answer", {CM::P2pAnswer{{5}, 6, "a"}}, R"({"type":"p2p_answer","stream":5,"epoch":6,"sdp":"a"})"},
      {"p2p_ice_candidate_nulls", {CM::P2pIceCandidate{{5}, 6, "c"}},
       R"({"type":"p2p_ice_candidate","stream":5,"epoch":6,"candidate":"c","sdp_mid":null,"sdp_m_line_index":null})"},
      {"p2p_ice_candidate", {CM::P2pIceCandidate{{5}, 6, "c", "audio", 1}},
       R"({"type":"p2p_ice_candidate","stream":5,"epoch":6,"candidate":"c","sdp_mid":"audio","sdp_m_line_index":1})"},
      {"p2p_failed", {CM::P2pFailed{{5}, 6}}, R"({"type":"p2p_failed","stream":5,"epoch":6})"},
      {"route_connected_no_path", {CM::RouteConnected{{5}, 6}}, R"({"type":"route_connected","stream":5,"epoch":6})"},
      {"route_connected", {CM::RouteConnected{{5}, 6, ConnectedPath::Relay}},
       R"({"type":"route_connected","stream":5,"epoch":6,"path":"relay"})"},
      {"media_report_empty", {CM::MediaReport{}}, R"({"type":"media_report","legs":[]})"},
      {"media_report",
       {CM::MediaReport{{{{1}, 2, {3}, LegRoute::RelayBoth, 100, 99}, {{1}, 2, {4}, LegRoute::RelayLocal, 0, max}}}},
       R"({"type":"media_report","legs":[{"stream":1,"epoch":2,"peer":3,"route":"relay_both","sent":100,"received":99},{"stream":1,"epoch":2,"peer":4,"route":"relay_local","sent":0,"received":18446744073709551615}]})"},
      {"whip_token_unknown_colour", {CM::WhipToken{}}, R"({"type":"whip_token"})"},
      {"whip_token_light_only", {CM::WhipToken{ColorSpec{.light = ContentLight{1, 2}}}},
       R"({"type":"whip_token","color":{"depth":"unknown","primaries":"unknown","transfer":"unknown","matrix":"unknown","range":"unknown","chroma":"unknown","light":{"max_cll":1,"max_fall":2}}})"},
      {"share_token", {CM::ShareToken{}}, R"({"type":"share_token"})"},
      {"control_request_control", {CM::ControlRequest{{8}, ControlKind::Control}}, R"({"type":"control_request","stream":8})"},
      {"control_request_play", {CM::ControlRequest{{8}, ControlKind::Play}},
       R"({"type":"control_request","stream":8,"kind":"play"})"},
      {"control_grant_all", {CM::ControlGrant{{9}, {true, true, true}}}, R"({"type":"control_grant","controller":9})"},
      {"control_grant_no_gamepad", {CM::ControlGrant{{9}, {true, true, false}}},
       R"({"type":"control_grant","controller":9,"permissions":{"keyboard":true,"mouse":true,"gamepad":false}})"},
      {"control_set_none", {CM::ControlSet{{9}, {false, false, false}}},
       R"({"type":"control_set","controller":9,"permissions":{"keyboard":false,"mouse":false,"gamepad":false}})"},
      {"control_set_all", {CM::ControlSet{{9}}}, R"({"type":"control_set","controller":9})"},
      {"control_revoke", {CM::ControlRevoke{{8}}}, R"({"type":"control_revoke","stream":8})"},
      {"control_revoke_session", {CM::ControlRevoke{{8}, SessionId{2}}},
       R"({"type":"control_revoke","stream":8,"session":2})"},
      {"text_escapes", {CM::Join{.room_id = room("r"), .name = std::string("a\"b\\c\nd\x01" "e/\x7f" "é")}},
       "{\"type\":\"join\",\"room_id\":\"r\",\"route\":\"auto\",\"name\":\"a\\\"b\\\\c\\nd\\u0001e/\x7f\xC3\xA9\"}"},
  };
}

TEST(ClientMessage, WritesExactText) {
  // Collects the variant index of each row's kind; a set, because many kinds have several rows.
  std::set<std::size_t> kinds;
  for (const Row& r : rows()) {
    EXPECT_EQ(r.message.to_json(), r.json) << r.name;
    kinds.insert(r.message.kind.index());
  }
  // Equality with kKinds means that each alternative of the variant was seen at least once.
  EXPECT_EQ(kinds.size(), ClientMessage::kKinds) << "every kind has a row";
}

// Samples the first kind and two later ones, so a tag that is out of step with the variant's order
// would show up as a neighbour's name.
TEST(ClientMessage, TagMatchesKindOrder) {
  EXPECT_EQ(ClientMessage{CM::Join{.room_id = room("r")}}.tag(), "join");
  EXPECT_EQ(ClientMessage{CM::ControlRevoke{}}.tag(), "control_revoke");
  EXPECT_EQ(ClientMessage{CM::MediaReport{}}.tag(), "media_report");
}

// A token prints as Some(***) when set and None when not, so a log still tells whether one was
// sent. Session descriptions are replaced by their type and size, while names and ids stay
// readable.
TEST(ClientMessage, DebugTextHidesSecrets) {
  // The ice-pwd line is the secret that must not appear. The expected texts take the byte count
  // from this string, 55 here, so it can be changed without editing them.
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=ice-pwd:hunter2hunter2\r\n";
  struct Case {
    ClientMessage message;
    std::string expected;
  } cases[] = {
      {{CM::Join{room("sala"), JoinRoute::Auto, "secret-token-1", "Ana"}},
       R"(Join { room_id: RoomId("sala"), route: Auto, token: Some(***), name: Some("Ana"), device: None, client: None, platform: None, version: None })"},
      {{CM::Join{.room_id = room("sala")}},
       R"(Join { room_id: RoomId("sala"), route: Auto, token: None, name: None, device: None, client: None, platform: None, version: None })"},
      {{CM::Offer{3, {7}, sdp}}, "Offer { watch_attempt: Some(3), stream: SessionId(7), sdp: <offer, " +
                                     std::to_string(sdp.size()) + " bytes> }"},
      {{CM::P2pOffer{{7}, 1, sdp}}, "P2pOffer { stream: SessionId(7), epoch: 1, sdp: <offer, " +
                                        std::to_string(sdp.size()) + " bytes> }"},
      {{CM::P2pAnswer{{7}, 1, sdp}}, "P2pAnswer { stream: SessionId(7), epoch: 1, sdp: <answer, " +
                                         std::to_string(sdp.size()) + " bytes> }"},
      {{CM::Ping{}}, "Ping"},
      {{CM::ControlGrant{{9}, {true, false, true}}},
       "ControlGrant { controller: SessionId(9), permissions: ControlPermissions { keyboard: true, mouse: false, gamepad: true } }"},
  };
  for (const Case& c : cases) {
    std::string text = debug_text(c.message);
    EXPECT_EQ(text, c.expected);
    // The exact comparison above already covers this, but these two checks still fail if someone
    // updates an expected text to one that shows a secret.
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavimo::protocol

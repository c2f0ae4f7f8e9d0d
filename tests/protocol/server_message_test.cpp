/*
 * Pins down how parse_server_message turns text into a ServerMessage, which faults it reports, and
 * how the result looks as debug text. Two tables lead: read_rows pairs JSON with the value it must
 * give, and rejections pairs faulty JSON with an error kind, a path and part of the message.
 * Smaller tests cover key order, whitespace, skipped keys, the nesting limit and masking. Texts
 * that are expected to read go through parsed, which records a failure and returns a fallback
 * message, so one bad row does not stop the rows after it.
 */
#include "protocol/server_message.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "protocol/debug_text.hpp"

namespace tavimo::protocol {
namespace {

using SM = ServerMessage;

// The id must satisfy the room id rule, since the checked result is unwrapped on the spot. Refusal
// of bad ids is tested through the JSON reader, in the room_id rows of rejections.
RoomId room(std::string text) { return *validate_room_id(std::move(text)); }

// For text that must read. A failure is recorded together with the reader's message and the test
// goes on, so a loop over a table can report several bad rows in one run.
ServerMessage parsed(std::string_view text) {
  auto m = parse_server_message(text);
  EXPECT_TRUE(m.has_value()) << text << "\n  -> " << (m ? "" : m.error().message());
  // The fallback names a session that no expected value in these tests uses, so the caller's
  // comparison fails too instead of matching by chance.
  if (!m) return ServerMessage{SM::MemberLeft{{0xDEAD}}};
  return *m;
}

// This value and kPqColourJson describe the same colour, so a change to one needs the same change
// in the other. The order is six enumerations, then mastering with red, green, blue, white,
// maximum and minimum luminance, then light. No two coordinates are equal, so a mix-up between
// points, or between x and y, would be seen.
const ColorSpec kPqColour{ColorDepth::Ten,    ColorPrimaries::Bt2020,    ColorTransfer::Pq,
                          ColorMatrix::Bt2020, ColorRange::Limited,       ChromaSubsampling::C420,
                          MasteringDisplay{{34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}, 10000000, 1},
                          ContentLight{1000, 400}};

// Adjacent literals are joined at compile time, so this is one object without line breaks. Wire
// names need not resemble the enumerators: Ten is `10` and C420 is `4:2:0`.
constexpr std::string_view kPqColourJson =
    R"({"depth":"10","primaries":"bt2020","transfer":"pq","matrix":"bt2020","range":"limited","chroma":"4:2:0",)"
    R"("mastering":{"red":{"x":34000,"y":16000},"green":{"x":13250,"y":34500},"blue":{"x":7500,"y":3000},)"
    R"("white":{"x":15635,"y":16450},"max_luminance":10000000,"min_luminance":1},"light":{"max_cll":1000,"max_fall":400}})";

// One message and the value it must give. The name plays no part in the comparison and serves to
// tell rows apart in failure output.
struct ReadRow {
  std::string name;
  std::string json;
  ServerMessage expected;
};

// Rows ending in `_min` leave optional or defaulted keys out, or set an optional one to null, and
// their `_full` partners fill them in, so both the default and the reading of such a field are
// covered. A new message kind needs a row here, or ReadsEveryKind fails on its count.
std::vector<ReadRow> read_rows() {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Turned from a view into a std::string so that rows can splice it between literals with `+`.
  const std::string colour(kPqColourJson);
  Layer l720{"720", 1280, 720, 2500};
  // The JSON twin of l720. Rows splice it into their text where the expected value holds l720, so
  // the two must agree.
  const std::string l720_json = R"({"rid":"720","width":1280,"height":720,"kbps":2500})";
  // The matching JSON says just `"mouse":false`. Keyboard and gamepad are true by default, and the
  // reader has to fill them in.
  ControlPermissions no_mouse{true, false, true};

  // Names two members and leaves the rest at their defaults. The JSON must still carry `streams`,
  // though empty, because that key is required. The same value serves the row with `capabilities`
  // null, so null and an absent key have to read alike.
  SM::Joined joined_min{.room_id = room("sala"), .session_id = {4}};
  // Filled by position, so the values must follow the declared order: three flags, the room and
  // session ids, name and guest, the lists, five more flags and the capabilities. A field inserted
  // in the struct shifts what comes after it. The second Member gives just session and name, while
  // its JSON adds `"client":null`, which must read as unset.
  SM::Joined joined_full{true,
                         true,
                         true,
                         room("Sala_Grande-2"),
                         {max},
                         "Ana",
                         true,
                         {{4}, {5}},
                         {Member{{4}, "Ana", true, ClientKind::App, "pc", true, "linux", "0.8.5"}, Member{{5}, "Bo"}},
                         {{{4}, {{5}, {6}}}},
                         {{{4}, {l720}}},
                         {{{4}, kPqColour}},
                         {{{4}, {true}}},
                         {ControlState{{4}, SessionId{5}, 3, no_mouse, {Player{{6}, {}}}}},
                         true,
                         true,
                         true,
                         true,
                         true,
                         RoomCapabilities{true, false}};

  // Some rows test more than their kind. publication_state_full gives its keys in reverse order
  // with `type` last and adds an unknown `state`. p2p_close repeats `sdp`, a key that kind does
  // not know, and such a repeat is no fault. answer_full has watch_attempt 0, which must stay a
  // set value and not turn into unset. room_updated puts whip before sfu, so keys are matched by
  // name and not by place. 4294967295 and 65535 are the largest values that max_height and
  // sdp_m_line_index accept.
  return {
      {"reception_state",
       R"({"type":"reception_state","stream":1,"epoch":2,"watch_attempt":3,"state":"codec_unsupported","codec":{"name":"H265","clock_rate":90000,"fmtp":""}})",
       {SM::ReceptionState{{1}, 2, 3, CodecSupport::CodecUnsupported, {"H265", 90000, ""}}}},
      {"reception_restarted", R"({"type":"reception_restarted","stream":1,"epoch":2,"watch_attempt":3,"request_id":4})",
       {SM::ReceptionRestarted{{1}, 2, 3, 4}}},
      {"reception_restart_rejected", R"({"type":"reception_restart_rejected","stream":1,"request_id":4,"reason":"rate_limited"})",
       {SM::ReceptionRestartRejected{{1}, 4, RestartRejectReason::RateLimited}}},
      {"publication_state_min",
       R"({"type":"publication_state","stream":1,"publication_id":2,"revision":3,"layers":[],"fps":30,"audio_enabled":false})",
       {SM::PublicationState{{{1}, 2, 3, std::nullopt, {{}, 30, false}}}}},
      {"publication_state_full",
       R"({"audio_enabled":true,"fps":60,"layers":[)" + l720_json +
           R"(],"request_id":9,"revision":3,"publication_id":2,"stream":1,"state":{"x":1},"type":"publication_state"})",
       {SM::PublicationState{{{1}, 2, 3, 9, {{l720}, 60, true}}}}},
      {"publication_update_rejected",
       R"({"type":"publication_update_rejected","request_id":1,"publication_id":2,"revision":3,"reason":""})",
       {SM::PublicationUpdateRejected{1, 2, 3, ""}}},
      {"joined_min", R"({"type":"joined","room_id":"sala","session_id":4,"streams":[]})", {joined_min}},
      {"joined_capabilities_null", R"({"type":"joined","room_id":"sala","session_id":4,"streams":[],"capabilities":null})",
       {joined_min}},
      {"joined_full",
       R"({"reception_updates":true,"live_reconfigure":true,"remote_control":true,"room_id":"Sala_Grande-2",)"
       R"("session_id":18446744073709551615,"name":"Ana","guest":true,"streams":[4,5],)"
       R"("members":[{"session":4,"name":"Ana","guest":true,"client":"app","device_tag":"pc","supervisor":true,"platform":"linux","version":"0.8.5"},{"session":5,"name":"Bo","client":null}],)"
       R"("watchers":[{"stream":4,"watchers":[5,6]}],"layers":[{"stream":4,"layers":[)" +
           l720_json + R"(]}],"colors":[{"stream":4,"color":)" + colour +
           R"(}],"stream_capabilities":[{"stream":4,"capabilities":{"low_latency":true}}],)"
           R"("controllers":[{"stream":4,"controller":5,"grant":3,"permissions":{"mouse":false},"players":[{"session":6}]}],)"
           R"("supervisor":true,"direct_mesh":true,"direct_layers":true,"media_report":true,"direct_only":true,)"
           R"("capabilities":{"sfu":true,"whip":false},"type":"joined"})",
       {joined_full}},
      {"room_updated", R"({"type":"room_updated","capabilities":{"whip":true,"sfu":false}})",
       {SM::RoomUpdated{{false, true}}}},
      {"member_joined_min", R"({"type":"member_joined","session":5,"name":"Bo"})", {SM::MemberJoined{{5}, "Bo"}}},
      {"member_joined_full",
       R"({"type":"member_joined","session":5,"name":"Bo","guest":true,"client":"whip","device_tag":"obs","platform":"windows","version":"1"})",
       {SM::MemberJoined{{5}, "Bo", true, ClientKind::Whip, "obs", "windows", "1"}}},
      {"member_left", R"({"type":"member_left","session":5,"reason":"x"})", {SM::MemberLeft{{5}}}},
      {"stream_started_min", R"({"type":"stream_started","stream":4})", {SM::StreamStarted{{4}}}},
      {"stream_started_full",
       R"({"type":"stream_started","stream":4,"layers":[)" + l720_json + R"(],"color":)" + colour +
           R"(,"capabilities":{"low_latency":true}})",
       {SM::StreamStarted{{4}, {l720}, kPqColour, {true}}}},
      {"stream_stopped", R"({"type":"stream_stopped","stream":4})", {SM::StreamStopped{{4}}}},
      {"stream_watchers", R"({"type":"stream_watchers","stream":4,"watchers":[]})", {SM::StreamWatchers{{4}, {}}}},
      {"direct_layer_min", R"({"type":"direct_layer","stream":4,"epoch":1,"max_height":null})", {SM::DirectLayer{{4}, 1}}},
      {"direct_layer_full", R"({"type":"direct_layer","stream":4,"epoch":1,"max_height":4294967295})",
       {SM::DirectLayer{{4}, 1, 4294967295u}}},
      {"stream_layer_min", R"({"type":"stream_layer","stream":4,"available":[]})", {SM::StreamLayer{{4}}}},
      {"stream_layer_full", R"({"type":"stream_layer","stream":4,"current":"720","available":[)" + l720_json + "]}",
       {SM::StreamLayer{{4}, "720", {l720}}}},
      {"kicked_min", R"({"type":"kicked","reason":"sala fechada"})", {SM::Kicked{"sala fechada"}}},
      {"kicked_full", R"({"type":"kicked","reason":"r","replaced":true})", {SM::Kicked{"r", true}}},
      {"answer_min", R"({"type":"answer","stream":4,"sdp":"v=0"})", {SM::Answer{std::nullopt, {4}, "v=0"}}},
      {"answer_full", R"({"type":"answer","watch_attempt":0,"stream":4,"sdp":"v=0"})", {SM::Answer{0, {4}, "v=0"}}},
      {"ice_candidate_min", R"({"type":"ice_candidate","candidate":"c","sdp_mid":null})", {SM::IceCandidate{"c"}}},
      {"ice_candidate_full", R"({"type":"ice_candidate","candidate":"c","sdp_mid":"0","sdp_m_line_index":65535})",
       {SM::IceCandidate{"c", "0", 65535}}},
      {"media_closed_min", R"({"type":"media_closed","stream":4,"reason":"sfu_node_lost"})",
       {SM::MediaClosed{std::nullopt, {4}, "sfu_node_lost"}}},
      {"media_closed_full", R"({"type":"media_closed","watch_attempt":2,"stream":4,"reason":"watcher_limit"})",
       {SM::MediaClosed{2, {4}, "watcher_limit"}}},
      {"error", R"({"type":"error","code":"room_closed","message":"fechada"})", {SM::Error{ErrorCode::RoomClosed, "fechada"}}},
      {"route_min", R"({"type":"route","stream":4,"epoch":1,"mode":"pending"})", {SM::Route{std::nullopt, {4}, 1}}},
      {"route_full",
       R"({"type":"route","watch_attempt":2,"stream":4,"epoch":1,"mode":"p2p","peer":6,"ice_servers":[{"urls":["stun:a"]},{"urls":[],"username":"u","credential":"p"}]})",
       {SM::Route{2, {4}, 1, RouteMode::P2p, SessionId{6}, {IceServer{{"stun:a"}}, IceServer{{}, "u", "p"}}}}},
      {"p2p_offer", R"({"type":"p2p_offer","stream":4,"epoch":1,"sdp":"o"})", {SM::P2pOffer{{4}, 1, "o"}}},
      {"p2p_answer", R"({"type":"p2p_answer","stream":4,"epoch":1,"sdp":"a"})", {SM::P2pAnswer{{4}, 1, "a"}}},
      {"p2p_ice_candidate_min", R"({"type":"p2p_ice_candidate","stream":4,"epoch":1,"candidate":"c"})",
       {SM::P2pIceCandidate{{4}, 1, "c"}}},
      {"p2p_ice_candidate_full",
       R"({"type":"p2p_ice_candidate","stream":4,"epoch":1,"candidate":"c","sdp_mid":"v","sdp_m_line_index":0})",
       {SM::P2pIceCandidate{{4}, 1, "c", "v", 0}}},
      {"p2p_close", R"({"type":"p2p_close","stream":4,"epoch":1,"sdp":1,"sdp":[null]})", {SM::P2pClose{{4}, 1}}},
      {"whip_token", R"({"type":"whip_token","token":"t","expires_in_secs":600})", {SM::WhipToken{"t", 600}}},
      {"share_token_min", R"({"type":"share_token","token":null})", {SM::ShareToken{}}},
      {"share_token_full", R"({"type":"share_token","token":"s.t_1"})", {SM::ShareToken{"s.t_1"}}},
      {"control_requested_min", R"({"type":"control_requested","session":5})", {SM::ControlRequested{{5}}}},
      {"control_requested_full", R"({"type":"control_requested","session":5,"kind":"play"})",
       {SM::ControlRequested{{5}, ControlKind::Play}}},
      {"control_state_min", R"({"type":"control_state","stream":4,"grant":0})", {SM::ControlState{{{4}}}}},
      {"control_state_full",
       R"({"type":"control_state","stream":4,"controller":5,"grant":7,"permissions":{"gamepad":false},"players":[{"session":6,"permissions":{}}],"state":{}})",
       {SM::ControlState{{{4}, SessionId{5}, 7, {true, true, false}, {Player{{6}}}}}}},
  };
}

TEST(ServerMessage, ReadsEveryKind) {
  std::set<std::size_t> kinds;
  for (const ReadRow& r : read_rows()) {
    ServerMessage m = parsed(r.json);
    EXPECT_EQ(m, r.expected) << r.name << "\n  got " << debug_text(m) << "\n  want " << debug_text(r.expected);
    EXPECT_EQ(m.tag(), r.expected.tag()) << r.name;
    // The index comes from the message as read, not from the expected value, so a kind counts once
    // the reader has really produced it. Further rows of the same kind add nothing to the set.
    kinds.insert(m.kind.index());
  }
  // The set reaches kKinds when each variant index has turned up at least once. A kind added to
  // the variant fails this line until read_rows has a row for it.
  EXPECT_EQ(kinds.size(), ServerMessage::kKinds) << "every kind has a row";
}

TEST(ServerMessage, TypeMayStandAnywhereAndWhitespaceMaySurround) {
  // With `type` first, this text is the reference for the two below, which hold the same keys in
  // another order.
  ServerMessage first = parsed(R"({"type":"joined","room_id":"r","session_id":1,"streams":[2]})");
  EXPECT_EQ(parsed(R"({"room_id":"r","session_id":1,"streams":[2],"type":"joined"})"), first);
  // Space, tab, carriage return and newline are the four characters JSON counts as whitespace.
  // Anything else after the object is a syntax fault, as the form_feed_after row in rejections
  // shows.
  EXPECT_EQ(parsed(" \t\r\n{\"room_id\":\"r\",\"type\":\"joined\",\"session_id\":1,\"streams\":[2]}  \n"), first);
}

TEST(ServerMessage, UnknownKeysAreSkippedWhateverTheyHold) {
  // The skipped keys hold a nested object, a null under a repeated name, a string, and a number
  // with fraction and exponent. `Session` differs from `session` by case alone, so it must neither
  // set the field nor count as its duplicate.
  EXPECT_EQ(parsed(R"({"type":"member_left","session":5,"a":{"b":[1,{"c":null}]},"a":null,"Session":"x","n":-1.5e9})"),
            ServerMessage{SM::MemberLeft{{5}}});
}

// Kind and path must be equal to those reported, while the detail is searched for, so a row can
// quote the part that matters. The path leads from the message down to the fault, as in
// `members[2].session`. It is empty when the fault lies with the message object itself or with the
// text as a whole.
struct Rejection {
  std::string name;
  std::string json;
  ReadErrorKind kind;
  std::string path;    // exact
  std::string detail;  // contained in the message
};

// Gives 1 as `[]` and 3 as `[[[]]]`. Placed under a key of a message, the arrays reach `levels` +
// 1 levels, since the message object counts as one.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A missing key is reported with the path of the object that lacks it (`members[0]`), a wrong
// value with the path of the value itself (`members[2].session`). Null is refused for fields that
// merely have a default, such as `guest`, `members` or `color`: leaving the key out gives the
// default, sending null gives InvalidType.
std::vector<Rejection> rejections() {
  using K = ReadErrorKind;
  // This prefix is 32 characters long, and rows that state a column depend on it. In
  // trailing_garbage `5` is column 33, `}` is 34, the space is 35 and `x` is 36, the column
  // reported. The form feed follows the brace directly and so is reported at 35.
  const std::string left = R"({"type":"member_left","session":)";
  const std::string stopped = R"({"type":"stream_stopped","stream":)";
  // An integer out of range gives InvalidValue: -1 for a u64, 65536 for a u16, 4294967296 for a
  // u32. InvalidType covers 5.0 and 1e2, which are not integers in form, and also
  // 18446744073709551616, one past the largest 64-bit value. Below zero there is no such split:
  // -99999999999999999999 stays InvalidValue. In depth_128_in_skipped_key the brackets start at
  // column 20, so the 127th array, level 128 with the object, opens at column 146.
  return {
      {"empty", "", K::Syntax, "", "line 1, column 1"},
      {"byte_order_mark", "\xEF\xBB\xBF{\"type\":\"ping\"}", K::Syntax, "", "byte order mark"},
      {"string", R"("joined")", K::NotObject, "", "must be a JSON object"},
      {"number", "5", K::NotObject, "", "must be a JSON object"},
      {"true", " true", K::NotObject, "", "must be a JSON object"},
      {"null", "null", K::NotObject, "", "must be a JSON object"},
      {"array", R"(["member_left",5])", K::NotObject, "", "must be a JSON object"},
      {"trailing_garbage", left + "5} x", K::Syntax, "", "line 1, column 36"},
      {"trailing_second_object", left + "5}{}", K::Syntax, "", "expected end of input"},
      {"form_feed_after", left + "5}\f", K::Syntax, "", "column 35"},
      {"no_type", R"({"session":5})", K::MissingTag, "", "missing field `type`"},
      {"type_twice", R"({"type":"member_left","session":5,"type":"member_left"})", K::DuplicateTag, "", "duplicate field `type`"},
      {"type_number", R"({"type":8,"session":5})", K::UnknownTag, "type", "invalid type: integer `8`"},
      {"type_wrong_case", R"({"type":"Joined"})", K::UnknownTag, "type",
       "unknown variant `Joined`, expected one of `reception_state`, `reception_restarted`, `reception_restart_rejected`, "
       "`publication_state`, `publication_update_rejected`, `joined`, `room_updated`, `member_joined`, `member_left`, "
       "`stream_started`, `stream_stopped`, `stream_watchers`, `direct_layer`, `stream_layer`, `kicked`, `answer`, "
       "`ice_candidate`, `media_closed`, `error`, `route`, `p2p_offer`, `p2p_answer`, `p2p_ice_candidate`, `p2p_close`, "
       "`whip_token`, `share_token`, `control_requested`, `control_state`"},
      {"type_client_tag", R"({"type":"join"})", K::UnknownTag, "type", "unknown variant `join`"},
      {"depth_128_in_skipped_key", R"({"type":"ping","x":)" + nested_arrays(127) + "}", K::TooDeep, "",
       "nesting deeper than 127 levels at line 1, column 146"},
      {"five_point_zero", left + "5.0}", K::InvalidType, "session", "invalid type: number `5.0`, expected u64"},
      {"exponent", left + "1e2}", K::InvalidType, "session", "invalid type: number `1e2`, expected u64"},
      {"negative", left + "-1}", K::InvalidValue, "session", "invalid value: integer `-1`, expected u64"},
      {"very_negative", left + "-99999999999999999999}", K::InvalidValue, "session", "integer `-99999999999999999999`"},
      {"string_digits", left + R"("7"})", K::InvalidType, "session", "invalid type: string, expected u64"},
      {"two_to_the_64", left + "18446744073709551616}", K::InvalidType, "session",
       "integer `18446744073709551616` beyond 64 bits"},
      {"bool_for_integer", left + "true}", K::InvalidType, "session", "invalid type: boolean `true`, expected u64"},
      {"u16_65536", R"({"type":"ice_candidate","candidate":"c","sdp_m_line_index":65536})", K::InvalidValue,
       "sdp_m_line_index", "invalid value: integer `65536`, expected u16"},
      {"u16_one_point_zero", R"({"type":"ice_candidate","candidate":"c","sdp_m_line_index":1.0})", K::InvalidType,
       "sdp_m_line_index", "expected u16"},
      {"u32_beyond", R"({"type":"direct_layer","stream":4,"epoch":1,"max_height":4294967296})", K::InvalidValue,
       "max_height", "invalid value: integer `4294967296`, expected u32"},
      {"duplicate_known_key", stopped + "4,\"stream\":4}", K::DuplicateField, "", "duplicate field `stream`"},
      {"missing_required", R"({"type":"reception_state","stream":1,"epoch":2,"watch_attempt":3,"state":"compatible"})",
       K::MissingField, "", "missing field `codec`"},
      {"null_required", R"({"type":"kicked","reason":null})", K::InvalidType, "reason", "invalid type: null, expected a string"},
      {"null_defaulted_bool", R"({"type":"kicked","reason":"r","replaced":null})", K::InvalidType, "replaced", "null"},
      {"null_defaulted_list", R"({"type":"joined","room_id":"r","session_id":1,"streams":[],"members":null})",
       K::InvalidType, "members", "expected an array"},
      {"null_defaulted_colour", R"({"type":"stream_started","stream":1,"color":null})", K::InvalidType, "color",
       "expected a ColorSpec object"},
      {"null_room_capabilities", R"({"type":"room_updated","capabilities":null})", K::InvalidType, "capabilities", "null"},
      {"enum_wrong_case", R"({"type":"route","stream":1,"epoch":1,"mode":"Sfu"})", K::UnknownVariant, "mode",
       "unknown variant `Sfu`, expected one of `pending`, `p2p`, `sfu`"},
      {"enum_trailing_space", R"({"type":"route","stream":1,"epoch":1,"mode":"sfu "})", K::UnknownVariant, "mode",
       "`sfu `"},
      {"enum_number", R"({"type":"route","stream":1,"epoch":1,"mode":2})", K::InvalidType, "mode",
       "invalid type: integer `2`, expected one of `pending`, `p2p`, `sfu`"},
      {"enum_not_in_route_mode", R"({"type":"route","stream":1,"epoch":1,"mode":"direct"})", K::UnknownVariant, "mode",
       "`direct`"},
      {"codec_unsupported_alone", R"({"type":"reception_state","stream":1,"epoch":2,"watch_attempt":3,"state":"unsupported","codec":{}})",
       K::UnknownVariant, "state", "expected one of `compatible`, `codec_unsupported`"},
      {"nested_path",
       R"({"type":"joined","room_id":"r","session_id":1,"streams":[],"members":[{"session":1,"name":"a"},{"session":2,"name":"b"},{"session":"3","name":"c"}]})",
       K::InvalidType, "members[2].session", "expected u64"},
      {"nested_missing",
       R"({"type":"joined","room_id":"r","session_id":1,"streams":[],"members":[{"Session":1,"name":"a"}]})",
       K::MissingField, "members[0]", "missing field `session`"},
      {"deep_path",
       R"({"type":"joined","room_id":"r","session_id":1,"streams":[],"controllers":[{"stream":1,"grant":1,"players":[{"session":2,"permissions":{"mouse":0}}]}]})",
       K::InvalidType, "controllers[0].players[0].permissions.mouse", "expected a boolean"},
      {"list_element", R"({"type":"stream_watchers","stream":1,"watchers":[1,2,-3]})", K::InvalidValue, "watchers[2]",
       "integer `-3`"},
      {"room_id_empty", R"({"type":"joined","room_id":"","session_id":1,"streams":[]})", K::InvalidRoomId, "room_id",
       "room_id must be 1..=64 chars of [A-Za-z0-9_-]"},
      {"room_id_65", R"({"type":"joined","room_id":")" + std::string(65, 'a') + R"(","session_id":1,"streams":[]})",
       K::InvalidRoomId, "room_id", "room_id must be 1..=64 chars of [A-Za-z0-9_-]"},
      {"room_id_dot", R"({"type":"joined","room_id":"a.b","session_id":1,"streams":[]})", K::InvalidRoomId, "room_id",
       "room_id must be"},
      {"joined_guest_null", R"({"type":"joined","room_id":"r","session_id":1,"streams":[],"guest":null})", K::InvalidType,
       "guest", "null"},
      {"stream_layer_without_available", R"({"type":"stream_layer","stream":1,"current":"720"})", K::MissingField, "",
       "missing field `available`"},
      {"kicked_without_reason", R"({"type":"kicked","replaced":true})", K::MissingField, "", "missing field `reason`"},
      {"joined_without_streams", R"({"type":"joined","room_id":"r","session_id":1})", K::MissingField, "",
       "missing field `streams`"},
      {"publication_state_nested", R"({"type":"publication_state","state":{"stream":1,"publication_id":2,"revision":3,"layers":[],"fps":1,"audio_enabled":true}})",
       K::MissingField, "", "missing field `stream`"},
      {"publication_state_missing_fps", R"({"type":"publication_state","stream":1,"publication_id":2,"revision":3,"layers":[],"audio_enabled":true})",
       K::MissingField, "", "missing field `fps`"},
      {"publication_state_duplicate_config_key", R"({"type":"publication_state","stream":1,"publication_id":2,"revision":3,"layers":[],"fps":1,"fps":1,"audio_enabled":true})",
       K::DuplicateField, "", "duplicate field `fps`"},
      {"control_state_nested", R"({"type":"control_state","state":{"stream":1,"grant":1}})", K::MissingField, "",
       "missing field `stream`"},
      {"control_state_missing_both", R"({"type":"control_state"})", K::MissingField, "", "missing field `stream`"},
      {"route_missing_both", R"({"type":"route","mode":"sfu"})", K::MissingField, "", "missing field `stream`"},
      {"ice_servers_null", R"({"type":"route","stream":1,"epoch":1,"mode":"sfu","ice_servers":null})", K::InvalidType,
       "ice_servers", "expected an array"},
      {"ice_urls_string", R"({"type":"route","stream":1,"epoch":1,"mode":"sfu","ice_servers":[{"urls":"stun:a"}]})",
       K::InvalidType, "ice_servers[0].urls", "expected an array"},
      {"player_permissions_null",
       R"({"type":"control_state","stream":1,"grant":1,"players":[{"session":2,"permissions":null}]})", K::InvalidType,
       "players[0].permissions", "null"},
      {"players_null", R"({"type":"control_state","stream":1,"grant":1,"players":null})", K::InvalidType, "players", "null"},
      {"member_guest_number",
       R"({"type":"joined","room_id":"r","session_id":1,"streams":[],"members":[{"session":1,"name":"a","guest":1}]})",
       K::InvalidType, "members[0].guest", "expected a boolean"},
      {"member_client_unknown", R"({"type":"member_joined","session":1,"name":"a","client":"cli"})", K::UnknownVariant,
       "client", "expected one of `app`, `web`, `whip`"},
      {"layer_width_beyond_u32", R"({"type":"stream_started","stream":1,"layers":[{"rid":"1","width":4294967296,"height":1,"kbps":1}]})",
       K::InvalidValue, "layers[0].width", "expected u32"},
      {"layer_kbps_fraction", R"({"type":"stream_started","stream":1,"layers":[{"rid":"1","width":1,"height":1,"kbps":2500.0}]})",
       K::InvalidType, "layers[0].kbps", "number `2500.0`"},
      {"clock_rate_negative",
       R"({"type":"reception_state","stream":1,"epoch":2,"watch_attempt":3,"state":"compatible","codec":{"name":"VP8","clock_rate":-1,"fmtp":""}})",
       K::InvalidValue, "codec.clock_rate", "integer `-1`"},
      {"colour_depth_number", R"({"type":"stream_started","stream":1,"color":{"depth":10}})", K::InvalidType, "color.depth",
       "expected one of `unknown`, `8`, `10`"},
      {"colour_depth_null", R"({"type":"stream_started","stream":1,"color":{"depth":null}})", K::InvalidType,
       "color.depth", "null"},
      {"colour_depth_12", R"({"type":"stream_started","stream":1,"color":{"depth":"12"}})", K::UnknownVariant,
       "color.depth", "unknown variant `12`"},
      {"colour_chroma_422", R"({"type":"stream_started","stream":1,"color":{"chroma":"4:2:2"}})", K::UnknownVariant,
       "color.chroma", "expected one of `unknown`, `4:4:4`, `4:2:0`"},
      {"colour_duplicate", R"({"type":"stream_started","stream":1,"color":{"range":"full","range":"full"}})",
       K::DuplicateField, "color", "duplicate field `range`"},
      {"mastering_without_white",
       R"({"type":"stream_started","stream":1,"color":{"mastering":{"red":{"x":1,"y":1},"green":{"x":1,"y":1},"blue":{"x":1,"y":1},"max_luminance":1,"min_luminance":1}}})",
       K::MissingField, "color.mastering", "missing field `white`"},
      {"chromaticity_65536", R"({"type":"stream_started","stream":1,"color":{"mastering":{"red":{"x":65536,"y":1}}}})",
       K::InvalidValue, "color.mastering.red.x", "expected u16"},
      {"publication_reason_null", R"({"type":"publication_update_rejected","request_id":1,"publication_id":2,"revision":3,"reason":null})",
       K::InvalidType, "reason", "null"},
      {"control_requested_kind_null", R"({"type":"control_requested","session":1,"kind":null})", K::InvalidType, "kind",
       "null"},
      {"invalid_utf8_in_string", "{\"type\":\"kicked\",\"reason\":\"\xC3\"}", K::Syntax, "", "line 1"},
      {"lone_surrogate", R"({"type":"kicked","reason":"\ud800"})", K::Syntax, "", "surrogate"},
  };
}

TEST(ServerMessage, RejectsFaults) {
  for (const Rejection& r : rejections()) {
    auto m = parse_server_message(r.json);
    // A text that was read has no error to inspect, so the row is recorded with the value it gave
    // and the loop moves on. An assertion that ends the test would leave the later rows unchecked.
    if (m) {
      ADD_FAILURE() << r.name << " was read: " << debug_text(*m);
      continue;
    }
    EXPECT_EQ(m.error().kind, r.kind) << r.name << ": " << m.error().message();
    EXPECT_EQ(m.error().path, r.path) << r.name << ": " << m.error().message();
    EXPECT_NE(m.error().message().find(r.detail), std::string::npos) << r.name << ": " << m.error().message();
  }
}

TEST(ServerMessage, ErrorNamesTheKindAndPath) {
  auto m = parse_server_message(R"({"type":"joined","room_id":"r","session_id":1,"streams":[],"members":[{"session":"3"}]})");
  ASSERT_FALSE(m);
  // The message joins the tag, the path and the reason with colons. The member also lacks `name`,
  // yet the wrong type of `session` is what gets reported, so a bad value takes precedence over an
  // absent field.
  EXPECT_EQ(m.error().message(), "joined: members[0].session: invalid type: string, expected u64");
}

TEST(ServerMessage, NestingLimitCountsTheMessageObject) {
  // The message object and 126 arrays make 127 levels, which read; one more level does not.
  std::string ok = R"({"type":"ping_unknown_but_deep","x":)" + nested_arrays(126) + "}";
  // The arrays sit under a key that member_left does not know, so the limit is shown to hold for
  // values that are skipped.
  std::string skipped127 = R"({"type":"member_left","session":1,"x":)" + nested_arrays(126) + "}";
  std::string skipped128 = R"({"type":"member_left","session":1,"x":)" + nested_arrays(127) + "}";
  EXPECT_EQ(parsed(skipped127), ServerMessage{SM::MemberLeft{{1}}});
  auto deep = parse_server_message(skipped128);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ReadErrorKind::TooDeep);
  // Depth is judged before the tag.
  auto unknown = parse_server_message(ok);
  ASSERT_FALSE(unknown);
  // This text is within the limit, so its unknown tag is the fault. The depth_128_in_skipped_key
  // row in rejections is the counterpart: its tag is unknown as well, but with one array more the
  // answer is TooDeep.
  EXPECT_EQ(unknown.error().kind, ReadErrorKind::UnknownTag);
}

// Debug text names the type and then its fields, with `Some(...)` or `None` for optional ones and
// enumerators by their C++ names. Secrets take two forms: tokens and credentials turn into `***`,
// and an SDP body is replaced by its role and length. Fields that the JSON left out appear with
// their defaults, as the Joined row shows.
TEST(ServerMessage, DebugTexts) {
  // The 27 bytes in the answer row are counted after JSON unescaping: `v=0` and its line end are
  // 5, `a=ice-pwd:` is 10, the marker text is 10 and the last line end is 2. The publication_state
  // row shows a nested `state` although its JSON is flat, because debug text follows the C++
  // structure and not the wire form.
  struct Case {
    std::string json;
    std::string expected;
  } cases[] = {
      {R"({"type":"whip_token","token":"tok-secret","expires_in_secs":600})",
       "WhipToken { token: ***, expires_in_secs: 600 }"},
      {R"({"type":"share_token","token":"tok-secret"})", "ShareToken { token: Some(***) }"},
      {R"({"type":"share_token"})", "ShareToken { token: None }"},
      {R"({"type":"answer","stream":4,"sdp":"v=0\r\na=ice-pwd:tok-secret\r\n"})",
       "Answer { watch_attempt: None, stream: SessionId(4), sdp: <answer, 27 bytes> }"},
      {R"({"type":"p2p_offer","stream":4,"epoch":1,"sdp":"tok-secret"})",
       "P2pOffer { stream: SessionId(4), epoch: 1, sdp: <offer, 10 bytes> }"},
      {R"({"type":"route","stream":4,"epoch":1,"mode":"p2p","ice_servers":[{"urls":["turn:h"],"username":"u","credential":"tok-secret"},{"urls":[]}]})",
       R"(Route { watch_attempt: None, stream: SessionId(4), epoch: 1, mode: P2p, peer: None, ice_servers: [IceServer { urls: ["turn:h"], username: Some("u"), credential: Some(***) }, IceServer { urls: [], username: None, credential: None }] })"},
      {R"({"type":"error","code":"room_closed","message":"a \"b\""})", R"(Error { code: RoomClosed, message: "a \"b\"" })"},
      {R"({"type":"publication_state","stream":1,"publication_id":2,"revision":3,"layers":[{"rid":"720","width":1280,"height":720,"kbps":2500}],"fps":30,"audio_enabled":false})",
       R"(PublicationState { state: PublicationState { stream: SessionId(1), publication_id: 2, revision: 3, request_id: None, config: PublicationConfig { layers: [Layer { rid: "720", width: 1280, height: 720, kbps: 2500 }], fps: 30, audio_enabled: false } } })"},
      {R"({"type":"joined","room_id":"sala","session_id":4,"streams":[5],"capabilities":{"sfu":true,"whip":true}})",
       R"(Joined { reception_updates: false, live_reconfigure: false, remote_control: false, room_id: RoomId("sala"), session_id: SessionId(4), name: "", guest: false, streams: [SessionId(5)], members: [], watchers: [], layers: [], colors: [], stream_capabilities: [], controllers: [], supervisor: false, direct_mesh: false, direct_layers: false, media_report: false, direct_only: false, capabilities: Some(RoomCapabilities { sfu: true, whip: true }) })"},
      {R"({"type":"stream_started","stream":4,"color":{"light":{"max_cll":1,"max_fall":2}}})",
       R"(StreamStarted { stream: SessionId(4), layers: [], color: ColorSpec { depth: Unknown, primaries: Unknown, transfer: Unknown, matrix: Unknown, range: Unknown, chroma: Unknown, mastering: None, light: Some(ContentLight { max_cll: 1, max_fall: 2 }) }, capabilities: StreamCapabilities { low_latency: false } })"},
  };
  for (const Case& c : cases) {
    std::string text = debug_text(parsed(c.json));
    // The exact text also fixes what stays readable: an ICE server's URLs and user name are shown
    // beside the masked credential.
    EXPECT_EQ(text, c.expected);
    // Checked apart from the exact text, so it would still fail if an expected string were edited
    // to contain the marker.
    EXPECT_EQ(text.find("tok-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavimo::protocol

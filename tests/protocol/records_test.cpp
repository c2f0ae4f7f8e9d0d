/*
 * Checks how the protocol's records, colour descriptions and enumerations are read from JSON,
 * written back and shown as debug text. Text goes through parse_json, read_value fills a typed
 * value, and value_of or error_of hands the test that value or the error detail. The helper
 * written runs the opposite way through a fresh JsonWriter, so a test can compare exact text.
 * Expected values are mostly built by position and follow the declared field order.
 */
#include "protocol/records.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "protocol/color.hpp"
#include "protocol/debug_text.hpp"
#include "protocol/enums.hpp"

namespace tavimo::protocol {
namespace {

// A read fault is returned for the caller to judge, while text that is not JSON counts as a test
// failure here. Callers therefore pass well-formed JSON and vary just its contents.
template <class T>
std::expected<T, ReadError> read_text(std::string_view json) {
  auto doc = parse_json(json);
  EXPECT_TRUE(doc) << json;
  T out{};
  if (auto r = read_value(doc->root(), out); !r) return std::unexpected(r.error());
  return out;
}

// A failed read is recorded without stopping the test, and T{} comes back to be compared. Since
// T{} can equal the expected value, it is the recorded failure that makes the test fail.
template <class T>
T value_of(std::string_view json) {
  auto r = read_text<T>(json);
  if (!r) ADD_FAILURE() << json << " -> " << r.error().message();
  return r ? *r : T{};
}

// The error detail of reading `json` as T, or "read" when it reads.
template <class T>
std::string error_of(std::string_view json) {
  auto r = read_text<T>(json);
  // `detail` holds the reason alone; the place where reading stopped is kept apart in `path`.
  return r ? "read" : r.error().detail;
}

template <class T>
std::string written(const T& value) {
  core::JsonWriter w;
  write_json(w, value);
  return w.take();
}

TEST(Records, DefaultsTakeEffectFieldByField) {
  // An absent permission counts as granted: `{}` gives true for all three, and naming gamepad
  // alone leaves the other two at true.
  EXPECT_EQ(value_of<ControlPermissions>("{}"), (ControlPermissions{true, true, true}));
  EXPECT_EQ(value_of<ControlPermissions>(R"({"gamepad":false})"), (ControlPermissions{true, true, false}));
  EXPECT_EQ(value_of<StreamCapabilities>("{}"), StreamCapabilities{false});
  EXPECT_EQ(value_of<StreamCapabilities>(R"({"low_latency":false})"), StreamCapabilities{false});
  EXPECT_EQ(value_of<Member>(R"({"session":3,"name":""})"), (Member{{3}, ""}));
  EXPECT_EQ(value_of<Player>(R"({"session":3})"), (Player{{3}, {true, true, true}}));
  // Null in an optional field reads as unset, the same as leaving the key out.
  EXPECT_EQ(value_of<IceServer>(R"({"urls":[],"username":null})"), IceServer{});
  EXPECT_EQ(value_of<Layer>(R"({"rid":"","width":0,"height":0,"kbps":0})"), Layer{}) << "values are not validated";
}

TEST(Records, MissingFieldIsTheFirstInDeclarationOrder) {
  EXPECT_EQ(error_of<Member>("{}"), "missing field `session`");
  EXPECT_EQ(error_of<Member>(R"({"session":1})"), "missing field `name`");
  // Keys match by exact case. `Session` is skipped as unknown, which leaves `session` missing.
  EXPECT_EQ(error_of<Member>(R"({"Session":1,"name":"a"})"), "missing field `session`");
  // The controller, declared between stream and grant, is absent too, but it is optional and so is
  // passed over in the report.
  EXPECT_EQ(error_of<ControlState>(R"({"stream":1})"), "missing field `grant`");
  EXPECT_EQ(error_of<Member>(R"({"session":1,"name":"a","name":"a"})"), "duplicate field `name`");
  EXPECT_EQ(error_of<Layer>("[]"), "invalid type: array, expected a Layer object");
}

TEST(Records, WrittenForms) {
  EXPECT_EQ(written(StreamCapabilities{false}), "{}");
  EXPECT_EQ(written(StreamCapabilities{true}), R"({"low_latency":true})");
  // Permissions are written in full, true or false. If false were left out as it is for
  // low_latency, the reader would fill in true and grant what was denied.
  EXPECT_EQ(written(ControlPermissions{false, false, false}), R"({"keyboard":false,"mouse":false,"gamepad":false})");
  EXPECT_EQ(written(Layer{"1080", 1920, 1080, 4294967295u}), R"({"rid":"1080","width":1920,"height":1080,"kbps":4294967295})");
  core::JsonWriter w;
  w.begin_object().key("a").integer(1);
  // write_json_fields adds the record's members to the object that is already open, without braces
  // of its own, so it has to be called between begin_object and end_object.
  write_json_fields(w, PublicationConfig{{}, 24, true});
  w.end_object();
  EXPECT_EQ(w.str(), R"({"a":1,"layers":[],"fps":24,"audio_enabled":true})");
}

TEST(Records, EffectivePlayers) {
  ControlPermissions keys_only{true, true, false};
  ControlState nobody{{1}, std::nullopt, 1, keys_only, {}};
  ControlState controller{{1}, SessionId{5}, 1, keys_only, {}};
  ControlState listed{{1}, SessionId{5}, 1, keys_only, {Player{{6}}, Player{{7}, {false, false, true}}}};
  // With no controller and no list, nobody plays. With controller 5 and an empty list, one player
  // is built from session 5 and the state's own permissions. A list of 6 and 7 is returned as it
  // stands, and controller 5 is not added to it.
  EXPECT_TRUE(nobody.effective_players().empty());
  EXPECT_EQ(controller.effective_players(), (std::vector<Player>{{{5}, keys_only}}));
  EXPECT_EQ(listed.effective_players(), listed.players);
}

TEST(Records, IceServerDebugMasksCredential) {
  EXPECT_EQ(debug_text(IceServer{{"turn:a:3478"}, "user", "pa55word"}),
            R"(IceServer { urls: ["turn:a:3478"], username: Some("user"), credential: Some(***) })");
  std::string none = debug_text(IceServer{{"stun:a"}});
  EXPECT_EQ(none.find("***"), std::string::npos);
  EXPECT_NE(none.find("credential: None"), std::string::npos);
}

TEST(Colour, ReadDefaultsAndWriteBack) {
  ColorSpec empty = value_of<ColorSpec>("{}");
  EXPECT_EQ(empty, ColorSpec{});
  EXPECT_TRUE(empty.is_unknown());
  // The six enumerations are written even when unknown, while the unset mastering and light are
  // left out.
  EXPECT_EQ(written(empty),
            R"({"depth":"unknown","primaries":"unknown","transfer":"unknown","matrix":"unknown","range":"unknown","chroma":"unknown"})");
  EXPECT_EQ(value_of<ColorSpec>(R"({"depth":"8","extra":[1,2]})"), ColorSpec{.depth = ColorDepth::Eight});
  EXPECT_EQ(value_of<ColorSpec>(R"({"mastering":null,"light":null})"), ColorSpec{});
  EXPECT_EQ(value_of<MasteringDisplay>(
                R"({"red":{"x":1,"y":1},"green":{"x":1,"y":1},"blue":{"x":1,"y":1},"white":{"x":50000,"y":0},"max_luminance":10000000,"min_luminance":0})")
                .white,
            (Chromaticity{50000, 0}));
}

// Range, chroma, matrix, light or mastering alone makes is_unknown false, though describe shows
// none of them. The text is built from transfer, primaries and depth in that order, with a `?`
// part for what is missing. Srgb and Bt709 transfers both read as SDR.
TEST(Colour, IsUnknownAndDescribe) {
  struct Row {
    ColorSpec color;
    bool unknown;
    std::string text;
  } rows[] = {
      {ColorSpec{}, true, "não informado"},
      {{.depth = ColorDepth::Ten, .primaries = ColorPrimaries::Bt2020, .transfer = ColorTransfer::Pq}, false,
       "HDR10 · BT.2020 · 10 bits"},
      {{.transfer = ColorTransfer::Srgb}, false, "SDR · primárias ? · profundidade ?"},
      {{.transfer = ColorTransfer::Bt709}, false, "SDR · primárias ? · profundidade ?"},
      {{.light = ContentLight{1000, 400}}, false, "transferência ? · primárias ? · profundidade ?"},
      {{.mastering = MasteringDisplay{}}, false, "transferência ? · primárias ? · profundidade ?"},
      {{.range = ColorRange::Full}, false, "transferência ? · primárias ? · profundidade ?"},
      {{.chroma = ChromaSubsampling::C444}, false, "transferência ? · primárias ? · profundidade ?"},
      {{.matrix = ColorMatrix::Rgb}, false, "transferência ? · primárias ? · profundidade ?"},
      {{.depth = ColorDepth::Eight, .primaries = ColorPrimaries::Bt709, .transfer = ColorTransfer::Hlg}, false,
       "HLG · BT.709 · 8 bits"},
      {{.transfer = ColorTransfer::Linear}, false, "linear · primárias ? · profundidade ?"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.color.is_unknown(), r.unknown) << r.text;
    EXPECT_EQ(r.color.describe(), r.text);
  }
}

// Every enumeration: wire names read back to the same value, and debug texts are variant names.
template <WireEnum E>
void check_enum(std::initializer_list<E> values) {
  // Two routes lead back from the wire name: the direct lookup, and the JSON reader given the name
  // as a quoted string, which is a whole document by itself.
  for (E e : values) {
    EXPECT_EQ(from_wire_name<E>(wire_name(e)), e) << wire_name(e);
    std::string json = core::json_quote(wire_name(e));
    auto doc = parse_json(json);
    E read{};
    ASSERT_TRUE(read_value(doc->root(), read)) << json;
    EXPECT_EQ(read, e);
  }
  // The call must list as many values as the wire table holds, so a table entry added without
  // extending the list fails here.
  EXPECT_EQ(EnumText<E>::wire.size(), values.size());
}

TEST(Enumerations, WireNamesRoundTrip) {
  check_enum({ErrorCode::InvalidMessage, ErrorCode::NotJoined, ErrorCode::AlreadyJoined, ErrorCode::AlreadyPublishing,
              ErrorCode::NotPublishing, ErrorCode::UnknownStream, ErrorCode::AlreadyWatching, ErrorCode::NotWatching,
              ErrorCode::RenegotiationUnsupported, ErrorCode::SdpRejected, ErrorCode::SfuUnavailable,
              ErrorCode::RouteMismatch, ErrorCode::WhipDisabled, ErrorCode::InvalidToken, ErrorCode::RoomClosed,
              ErrorCode::Forbidden, ErrorCode::NotController, ErrorCode::ControlUnsupported});
  check_enum({CodecSupport::Compatible, CodecSupport::CodecUnsupported});
  check_enum({RestartRejectReason::NotWatching, RestartRejectReason::StaleAttempt, RestartRejectReason::WrongRoute,
              RestartRejectReason::RateLimited, RestartRejectReason::Unavailable});
  check_enum({RouteMode::Pending, RouteMode::P2p, RouteMode::Sfu});
  check_enum({ClientKind::App, ClientKind::Web, ClientKind::Whip});
  check_enum({ControlKind::Control, ControlKind::Play});
  check_enum({ColorDepth::Unknown, ColorDepth::Eight, ColorDepth::Ten});
  check_enum({ColorTransfer::Unknown, ColorTransfer::Srgb, ColorTransfer::Bt709, ColorTransfer::Pq, ColorTransfer::Hlg,
              ColorTransfer::Linear});
  check_enum({ColorMatrix::Unknown, ColorMatrix::Rgb, ColorMatrix::Bt601, ColorMatrix::Bt709, ColorMatrix::Bt2020});

  // The round trip holds for any consistent spelling, so a few names are pinned by their exact
  // text.
  EXPECT_EQ(wire_name(ErrorCode::RenegotiationUnsupported), "renegotiation_unsupported");
  EXPECT_EQ(debug_text(ErrorCode::RoomClosed), "RoomClosed");
  EXPECT_EQ(debug_text(RouteMode::P2p), "P2p");
  EXPECT_EQ(debug_text(CodecSupport::CodecUnsupported), "CodecUnsupported");
  EXPECT_EQ(debug_text(RestartRejectReason::StaleAttempt), "StaleAttempt");
  EXPECT_EQ(wire_name(ChromaSubsampling::C444), "4:4:4");
  EXPECT_EQ(wire_name(LegRoute::RelayRemote), "relay_remote");
  EXPECT_EQ(from_wire_name<RouteMode>("SFU"), std::nullopt);
}

}  // namespace
}  // namespace tavimo::protocol

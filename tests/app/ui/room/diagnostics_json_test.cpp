/*
 * Checks the JSON document that is copied as diagnostics for one feed. copy_of() runs a session
 * status and a FeedKey through diagnostics_document() and diagnostics_text(), confirms that the
 * result parses, and hands the text to the test for comparison as a whole or in pieces. Keys come
 * out in alphabetical order, which the expected texts depend on. The last test goes through the
 * App instead, down to the clipboard and the notice.
 */
#include "app/ui/room/diagnostics_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/session/session_status.hpp"
#include "protocol/json_tree.hpp"

namespace {

using namespace tavimo;
using ui::room::diagnostics_document;
using ui::room::diagnostics_text;
using ui::room::FeedKey;

const core::WallTime kCopyTime{std::chrono::milliseconds{1'700'000'000'123}};

std::string copy_of(const session::SessionStatus& status, FeedKey key, core::WallTime at = kCopyTime) {
  const std::string text = diagnostics_text(diagnostics_document(status, key, at));
  EXPECT_TRUE(protocol::parse_json(text).has_value()) << text;
  return text;
}

// Both tokens contain the word "secret", which is what the leak test searches for. Any further
// sensitive value added here needs that word too.
session::SessionStatus status_with_secrets() {
  session::SessionStatus s;
  s.whip_token = session::WhipTokenStatus{"whip-secret-token", "https://sala.example/whip", core::Instant{}};
  s.share_link = "tavimo://join?server=sala.example&room=r&token=join-secret-token";
  return s;
}

TEST(DiagnosticsJson, OwnFeedWithoutTransmissionIsByteExact) {
  const auto status = status_with_secrets();
  // With nothing being sent, counters are 0 and figures that were never measured are null. The
  // whole text is compared, so adding a key to the document breaks this test.
  EXPECT_EQ(copy_of(status, FeedKey::own()),
            R"({"metrics":{"audio_bitrate_bps":0,"bitrate_bps":0,"codec":null,"color_detected":null,)"
            R"("color_intended":null,"direction":"send","encoder":null,"fps":0.0,"height":null,"history":[],)"
            R"("keyframe_requests":0,"layers":[],"local_drops":0,"loss_pct":null,"nacks":null,"packets":0,)"
            R"("per_layer":null,"plis":null,"rtt_ms":null,"target_fps":null,"uplink_kbps":null,"width":null},)"
            R"("schema":"tavimo.telemetry.v2","timestamp_unix_ms":1700000000123})");
  // A time before the epoch is written as 0, not as a negative number.
  EXPECT_NE(copy_of(status, FeedKey::own(), core::WallTime{std::chrono::seconds{-5}}).find(R"("timestamp_unix_ms":0})"),
            std::string::npos);
}

TEST(DiagnosticsJson, SendFeedLayersAndNumbers) {
  auto status = status_with_secrets();
  status.fps = 60.0f;
  status.uplink = 4200;
  status.layers = {{"720", 1280, 720, 2500}};
  // Each history entry is JSON held as text; it is parsed and placed as an object with its keys
  // sorted, and an entry that does not parse is left out.
  status.telemetry_history = {R"({"z":1,"a":{"y":2,"b":0.5}})", "not json"};
  session::TransmissionStatus tx;
  tx.codec = "H.264";
  // As a float 0.1 is slightly more than 0.1, and widening it to double shows the digits expected
  // below.
  tx.rtt_ms = 0.1f;
  // JSON has no NaN, so it must come out as null.
  tx.loss_pct = std::numeric_limits<float>::quiet_NaN();
  session::LayerStats layer;
  layer.packets = 10;
  layer.bytes = 12000;
  layer.nacks = 1;
  tx.per_layer["720"] = layer;
  status.transmission = tx;
  const std::string text = copy_of(status, FeedKey::own());
  EXPECT_NE(text.find(R"("fps":60.0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("rtt_ms":0.10000000149011612)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("loss_pct":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("layers":[{"height":720,"kbps":2500,"rid":"720","width":1280}])"), std::string::npos);
  EXPECT_NE(text.find(R"("per_layer":{"720":{"bytes":12000,"loss_pct":null,"nacks":1,"packets":10,"plis":0,)"
                      R"("rtt_ms":null}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("history":[{"a":{"b":0.5,"y":2},"z":1}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("uplink_kbps":4200)"), std::string::npos);
}

TEST(DiagnosticsJson, ReceiveFeedAndStoppedStream) {
  auto status = status_with_secrets();
  session::WatchedStream w;
  w.stream = 7;
  w.video_bitrate_bps = 1000;
  w.codec = "VP9";
  w.decoded_fps = 30.0f;
  // Also JSON in text form, so it has to arrive as an object and not as a quoted string.
  w.last_decoder_event = R"({"kind":"rebuild","at":3})";
  w.history = {R"({"rx":1})"};
  status.watching.push_back(w);
  const std::string text = copy_of(status, FeedKey::of_stream(7));
  EXPECT_TRUE(text.starts_with(R"({"metrics":{"bitrate_bps":1000,"codec":"VP9","color":{)")) << text;
  EXPECT_NE(text.find(R"(},"color_announced":{)"), std::string::npos);
  EXPECT_NE(text.find(R"("decoder_event":{"at":3,"kind":"rebuild"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("direction":"receive")"), std::string::npos);
  EXPECT_NE(text.find(R"("fps":30.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("jitter_ms":0.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("history":[{"rx":1}])"), std::string::npos);
  EXPECT_NE(text.find(R"("stream":7)"), std::string::npos);

  // Stream 8 is not watched: metrics becomes null while schema and timestamp remain.
  EXPECT_EQ(copy_of(status, FeedKey::of_stream(8)),
            R"({"metrics":null,"schema":"tavimo.telemetry.v2","timestamp_unix_ms":1700000000123})");
}

TEST(DiagnosticsJson, NoSecretReachesTheDocument) {
  auto status = status_with_secrets();
  session::WatchedStream w;
  w.stream = 7;
  status.watching.push_back(w);
  // Own and watched feeds are built from different sets of fields, so both are searched.
  for (const FeedKey key : {FeedKey::own(), FeedKey::of_stream(7)}) {
    const std::string text = copy_of(status, key);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

}  // namespace

#include "app/ui/app.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

TEST(DiagnosticsJson, CopyPutsTheDocumentOnTheClipboardAndToasts) {
  tavimo::test::TestApp t;
  tavimo::session::SessionStatus status;
  const auto& frame = t.frame([&](tavimo::app::App& app, tavimo::ui::UiContext& ctx) {
    tavimo::ui::room::copy_diagnostics_json(app, ctx, status, FeedKey::of_stream(3));  // not watched
  });
  ASSERT_TRUE(frame.copied.has_value());
  // The comparison ends before the timestamp, because this path takes no time argument that the
  // test could fix.
  EXPECT_TRUE(frame.copied->starts_with(R"({"metrics":null,"schema":"tavimo.telemetry.v2","timestamp_unix_ms":)"))
      << *frame.copied;
  ASSERT_FALSE(t->notices.empty());
  EXPECT_EQ(t->notices.back().text, "Diagnóstico copiado");
  EXPECT_EQ(t->notices.back().kind, tavimo::app::NoticeKind::Success);
}

}  // namespace

#include "app/telemetry_records.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tavimo;
using app::TelemetrySample;

TEST(TelemetryRecords, SampleWithoutTransmissionHasNullTransmitKeys) {
  TelemetrySample s;
  s.fps = std::nanf("");
  s.bitrate_bps = 5;
  std::string json = s.to_json().dump();
  for (const char* key : {"codec", "mode", "width", "height", "target_fps", "per_layer", "latency", "nacks", "plis",
                          "inputs_injected", "gamepads", "buttons_held", "color_intended", "control_idle_secs"})
    EXPECT_NE(json.find(std::string("\"") + key + "\":null"), std::string::npos) << key << " in " << json;
  EXPECT_NE(json.find(R"("fps":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("kind":"send")"), std::string::npos);
  EXPECT_NE(json.find(R"("bitrate_bps":5)"), std::string::npos);
  EXPECT_NE(json.find(R"("control_received":0)"), std::string::npos);
  EXPECT_NE(json.find(R"("telemetry_dropped":0)"), std::string::npos);
  EXPECT_EQ(s.to_json().as_object()->size(), 36u);
}

TEST(TelemetryRecords, TransmittingSampleLayersFloatsAndController) {
  TelemetrySample s;
  s.fps = 59.94f;
  s.own_stream = 7;
  s.control_grants[7] = {{3, std::nullopt}, {4, protocol::ControlPermissions{false, false, true}},
                         {5, protocol::ControlPermissions{false, true, false}}};
  app::TransmitSample tx;
  tx.codec = "h264";
  tx.per_layer["1080"] = app::LayerSendStats{.bytes = 10};
  tx.per_layer["540"] = app::LayerSendStats{.bytes = 5, .rtt_ms = 0.1f};
  s.transmit = tx;
  std::string json = s.to_json().dump();
  EXPECT_NE(json.find(R"("fps":59.939998626708984)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("controller":5)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("per_layer":{"1080":{"bytes":10,"loss_pct":null,"nacks":0,"packets":0,"plis":0,"rtt_ms":null},"540":{"bytes":5,"loss_pct":null,"nacks":0,"packets":0,"plis":0,"rtt_ms":0.10000000149011612}})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("mode":"share")"), std::string::npos);
  EXPECT_NE(json.find(R"("latency":null)"), std::string::npos);
}

TEST(TelemetryRecords, ColorSpecForms) {
  EXPECT_EQ(app::color_spec_to_json(protocol::ColorSpec{}).dump(),
            R"({"chroma":"unknown","depth":"unknown","matrix":"unknown","primaries":"unknown","range":"unknown","transfer":"unknown"})");
  protocol::ColorSpec hdr;
  hdr.transfer = protocol::ColorTransfer::Pq;
  hdr.primaries = protocol::ColorPrimaries::Bt2020;
  hdr.depth = protocol::ColorDepth::Ten;
  hdr.light = protocol::ContentLight{1000, 400};
  EXPECT_EQ(app::color_spec_to_json(hdr).dump(),
            R"({"chroma":"unknown","depth":"10","light":{"max_cll":1000,"max_fall":400},"matrix":"unknown","primaries":"bt2020","range":"unknown","transfer":"pq"})");
}

TEST(TelemetryRecords, HostWindowNoneIsNull) {
  protocol::HostStatsWindow h;
  h.window_ms = 1000;
  h.host_p95 = 12;
  EXPECT_EQ(app::host_stats_window_to_json(h).dump(),
            R"({"bitrate_kbps":0,"captured":null,"dropped_packets":0,"encode_p50":null,"host_p50":null,"host_p95":12,"keyframe_requests":0,"send_wait":null,"sent":0,"skipped":null,"target_fps":0,"uplink_loss":null,"uplink_rtt":null,"window_ms":1000})");
}

TEST(TelemetryRecords, SendRecordOfTheSessionStatus) {
  session::SessionStatus status;
  status.own_session = protocol::SessionId{7};
  status.fps = 30.0f;
  status.bitrate_bps = 2'000'000;
  status.keyframe_requests = 3;
  status.uplink = 750;
  status.control_received = 12;
  // Another stream's controller is not the own stream's.
  status.players = {{{{protocol::SessionId{4}, {true, true, false}}}, 9, 1},
                    {{{protocol::SessionId{5}, {false, false, true}}, {protocol::SessionId{8}, {false, true, false}}}, 7, 2}};
  const std::string idle = app::send_record(status);
  EXPECT_NE(idle.find(R"("codec":null)"), std::string::npos) << idle;
  EXPECT_NE(idle.find(R"("controller":8)"), std::string::npos) << idle;
  EXPECT_NE(idle.find(R"("uplink_kbps":750)"), std::string::npos) << idle;

  session::TransmissionStatus tx;
  tx.codec = "H.264";
  tx.mode = 1;
  tx.target_fps = 60;
  tx.width = 1280;
  tx.nacks = 2;
  tx.inputs_injected = 40;
  tx.control_idle_secs = 9;
  tx.per_layer["720"] = session::LayerStats{.rtt_ms = 20.0f, .loss_pct = std::nullopt, .bytes = 500, .packets = 4, .nacks = 1, .retransmitted = 0};
  status.transmission = tx;
  const auto sample = app::send_sample(status);
  ASSERT_TRUE(sample.transmit);
  EXPECT_EQ(sample.keyframe_requests, 3u);
  EXPECT_EQ(sample.control_received, 12u);
  const std::string json = app::send_record(status);
  for (const char* part : {R"("codec":"H.264")", R"("mode":"remote_control")", R"("target_fps":60)", R"("width":1280)",
                           R"("nacks":2)", R"("inputs_injected":40)", R"("control_idle_secs":9)", R"("fps":30)",
                           R"("per_layer":{"720":{"bytes":500,"loss_pct":null,"nacks":1,"packets":4,"plis":0,"rtt_ms":20}})"})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
}

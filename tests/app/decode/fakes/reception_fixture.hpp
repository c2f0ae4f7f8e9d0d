/*
 * Wires a reception to fakes that are fields of the test fixture. The constructor fills `options`
 * with callbacks that point back at the fixture, and the first use of reception() builds the
 * object from them, so a test adjusts `options` before that. It then scripts a peer, calls watch
 * or drive, which run to completion on `io`, and reads what was recorded.
 */
#pragma once
// A reception over the recording host, scripted peers (one per stream) and pipeline records without
// GStreamer pipelines, on the manual clock.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "app/decode/reception_side.hpp"
#include "tests/app/decode/fakes/fake_elements.hpp"
#include "tests/app/decode/fakes/fake_watch.hpp"

namespace tavimo::decode::fakes {

class RecordingVibration final : public PadVibration {
public:
  std::vector<std::array<std::uint8_t, 3>> calls;
  void set_pad_vibration(std::uint8_t pad, std::uint8_t large, std::uint8_t small) override {
    calls.push_back({pad, large, small});
  }
};

class ReceptionFixture : public ::testing::Test {
protected:
  // Runs once before the first test of a suite; gst_init may be called again by other suites in
  // the process.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  ReceptionFixture() {
    host.members[7] = "Ana";
    // Gives the reception the same peer object that a test gets from peer(stream), whichever asks
    // first. The fixture keeps ownership.
    options.peer_of = [this](session::WatchLegCore& core) -> WatchPeer* { return &peer(core.stream); };
    options.decoders.starter = starter.starter();
    options.push = [this](GstElement*, RtpBytes packet) {
      // Packets are recorded even when push_ok makes the push report failure.
      pushed.push_back(std::move(packet));
      return push_ok;
    };
    options.audio_starter = [this](std::uint8_t, const LegClock&) -> std::expected<AudioReceivePipeline, PipelineError> {
      ++audio_starts;
      if (audio_error) return std::unexpected(*audio_error);
      return AudioReceivePipeline{};
    };
    options.vibration = vibration;
  }

  session::Reception& reception() {
    if (!reception_) reception_ = make_reception(host, options);
    return *reception_;
  }

  ScriptedPeer& peer(std::uint64_t stream) {
    // The index operator inserts a null entry for a new stream, filled below. The peer lives on
    // the heap, so references to it stay valid as the map grows.
    auto& p = peers[stream];
    if (!p) p = std::make_unique<ScriptedPeer>(clock);
    return *p;
  }

  std::expected<void, session::SessionError> watch(std::uint64_t stream, bool remote_control = false) {
    return run_on(io, reception().start_watching(stream, remote_control));
  }
  std::expected<std::optional<core::Instant>, session::SessionError> drive(std::uint64_t stream) {
    return run_on(io, reception().handle_event(stream));
  }

  boost::asio::io_context io;
  core::ManualClock clock;
  FakeWatchHost host{io, clock};
  FakeStarter starter;
  std::map<std::uint64_t, std::unique_ptr<ScriptedPeer>> peers;
  std::vector<RtpBytes> pushed;
  bool push_ok = true;
  int audio_starts = 0;
  std::optional<PipelineError> audio_error;
  std::shared_ptr<RecordingVibration> vibration = std::make_shared<RecordingVibration>();
  ReceptionOptions options;

private:
  // Declared last so that it is destroyed first, while the host, peers and options it was built
  // with still exist.
  std::unique_ptr<session::Reception> reception_;
};

// An RTP packet event; `payload` is the whole RTP payload.
inline rtc::MediaRtpPacket rtp(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts, std::vector<std::uint8_t> payload,
                               bool marker = true) {
  rtc::MediaRtpPacket p;
  p.payload_type = pt;
  p.sequence = seq;
  p.timestamp = ts;
  p.marker = marker;
  // One fixed SSRC makes the packets look like a single RTP source.
  p.ssrc = 0x1234;
  p.payload = std::move(payload);
  return p;
}

// The low five bits of an H.264 NAL header give its type: 0x65 & 0x1f is 5, and 0x41 & 0x1f is 1.
inline constexpr std::uint8_t kIdr = 0x65;    // H.264 IDR slice
inline constexpr std::uint8_t kSlice = 0x41;  // H.264 non-IDR slice

}  // namespace tavimo::decode::fakes

// The watch leg's drive under random peer output: control-channel bytes, RTP packets of known and
// unknown payload types with random clock mappings, statistics and connection events, on a scripted
// peer and the manual clock. No crash, and no stored clock mapping of rate 0.
#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "app/decode/reception_side.hpp"
#include "tests/app/decode/fakes/fake_watch.hpp"

namespace {

using namespace tavimo;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool more() const { return at < size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size - at);
    std::vector<std::uint8_t> out(data + at, data + at + n);
    at += n;
    return out;
  }
};

// Pipeline records without GStreamer pipelines; a decoder name ending in "h265" fails to start.
std::expected<decode::VideoReceivePipeline, decode::PipelineError> fake_video(decode::VideoCodec, std::uint8_t pt,
                                                                              const decode::DecoderChoice& choice,
                                                                              decode::RepaintRequest,
                                                                              const decode::LegClock&, bool sixteen) {
  if (choice.name.ends_with("h265"))
    return std::unexpected(decode::PipelineError{decode::PipelineError::Kind::StartFailed, "recusado"});
  decode::VideoReceivePipeline video;
  video.frame_slot = std::make_shared<decode::FrameSlot>();
  video.gate = std::make_shared<decode::LossGate>();
  video.decoder = choice;
  video.payload_type = pt;
  video.sixteen_bit = sixteen;
  return video;
}

rtc::Event next_event(Reader& in, const core::ManualClock& clock) {
  const std::uint8_t op = in.byte();
  switch (op % 6) {
    case 0: {  // a channel's message: control, lossy control or another channel
      rtc::events::ChannelData m;
      m.id = static_cast<std::uint16_t>(op >> 3 & 0x3);
      m.data = in.bytes(in.byte());
      return m;
    }
    case 1:
    case 2: {  // RTP
      static constexpr std::uint8_t kTypes[] = {96, 111, 45, 98, 100, 35, 127, 0};
      rtc::MediaRtpPacket p;
      p.payload_type = kTypes[op >> 3 & 0x7];
      p.marker = (op & 0x40) != 0;
      const std::uint32_t head = in.u32();
      p.sequence = static_cast<std::uint16_t>(head >> 16);
      p.timestamp = in.u32();
      p.ssrc = 0x1234;
      if (head & 1) p.sender_clock = rtc::SenderClock{clock.wall_now(), in.u32(), (head & 2) ? in.u32() : 0u};
      if (head & 4) p.abs_capture_time = rtc::AbsCaptureTime{static_cast<std::uint64_t>(in.u32()) << 32 | in.u32(), {}};
      p.payload = in.bytes(in.byte() + ((head & 8) ? 256u : 0u));
      return p;
    }
    case 3: {
      rtc::MediaIngressStats s;
      s.mid = (op & 0x8) ? "1" : "0";
      if (op & 0x10) s.loss = static_cast<float>(in.byte()) / 255.0f;
      s.jitter = in.u32();
      s.nacks = in.byte();
      s.plis = in.byte();
      if (op & 0x20) s.rtt = std::chrono::milliseconds{in.byte()};
      return s;
    }
    case 4: {
      rtc::events::PeerStats s;
      if (op & 0x8) s.rtt = std::chrono::microseconds{in.u32()};
      return s;
    }
    default:
      if (op & 0x8) return rtc::events::IceConnectionStateChange{static_cast<rtc::IceState>(op >> 4 & 0x3)};
      if (op & 0x10) return rtc::events::ChannelOpen{};
      return rtc::events::Connected{};
  }
}

}  // namespace

// GLib and GStreamer keep their type system and registry until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialised = [] {
    gst_init(nullptr, nullptr);
    return true;
  }();
  (void)initialised;
  if (size == 0) return 0;

  Reader in{data, size};
  boost::asio::io_context io;
  core::ManualClock clock;
  decode::fakes::FakeWatchHost host(io, clock);
  decode::fakes::ScriptedPeer peer(clock);
  peer.codecs[45] = rtc::Codec::Av1;
  peer.codecs[98] = rtc::Codec::Vp8;
  peer.codecs[100] = rtc::Codec::H265;
  peer.both_open = true;
  host.members[7] = "Ana";
  const std::uint8_t setup = in.byte();
  if (setup & 1) host.low_latency_streams.insert(7);

  decode::ReceptionOptions options;
  options.peer_of = [&peer](session::WatchLegCore&) -> decode::WatchPeer* { return &peer; };
  options.decoders.starter = fake_video;
  options.push = [setup](GstElement*, decode::RtpBytes) { return (setup & 2) == 0; };
  options.audio_starter = [setup](std::uint8_t, const decode::LegClock&)
      -> std::expected<decode::AudioReceivePipeline, decode::PipelineError> {
    if (setup & 4) return std::unexpected(decode::PipelineError{decode::PipelineError::Kind::StartFailed, "recusado"});
    return decode::AudioReceivePipeline{};
  };
  auto reception = decode::make_reception(host, std::move(options));
  if (!decode::fakes::run_on(io, reception->start_watching(7, (setup & 8) != 0))) return 0;
  auto& leg = *decode::find_watch_leg(*reception, 7);
  if (setup & 0x10) {
    // In remote control, with pings and inputs awaiting their answers (host times from the input).
    leg.core.control.emplace();
    for (std::uint32_t seq = 0; seq < 4; ++seq) {
      leg.tick.control.pings.push_back({clock.now(), seq, static_cast<std::uint64_t>(in.u32()) << 32 | in.u32()});
      leg.core.control->sent_inputs.push_back({clock.now(), seq, static_cast<std::uint64_t>(in.u32()) << 32 | in.u32()});
    }
  }
  if (setup & 0x20) leg.core.pending_direct.emplace();

  while (in.more()) {
    // A burst of outputs, then one drive, the release of due packets and a step of the clock.
    const std::uint8_t burst = in.byte() % 8 + 1;
    for (std::uint8_t i = 0; i < burst && in.more(); ++i) peer.add(next_event(in, clock));
    auto deadline = decode::fakes::run_on(io, reception->handle_event(7));
    if (!deadline) return 0;
    if (!reception->leg(7)) return 0;  // the drive stopped the leg
    reception->release_due(clock.now());
    for (const auto* mapping : {&leg.tick.video_mapping, &leg.tick.audio_mapping})
      if (*mapping && (*mapping)->clock_rate == 0) std::abort();
    clock.advance(std::chrono::milliseconds{in.byte()});
  }
  decode::fakes::run_on(io, reception->stop_watching(7, true));
  return 0;
}

// Our facade against aiortc (an independent implementation) over loopback UDP, as offerer and as
// answerer: ICE, DTLS and both data channels, messages both ways; then video both ways: H.264 made by
// GStreamer sent by us and decoded by aiortc, aiortc's video received by us, a packet lost on purpose
// recovered by our NACK, and our PLI answered with a keyframe.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "facade_driver.hpp"
#include "rtc/demux.hpp"
#include "tests/support/component.hpp"

namespace tavimo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::python_has;
using testing::FacadeDriver;
using testing::LoopbackSocket;

// RTP mode makes the test deal in single packets, which the video test needs to see sequence
// numbers and to send GStreamer's packets itself. The codec list is cleared first, so only these
// three can be negotiated.
PeerConfig interop_config() {
  PeerConfig c;
  c.rtp_mode = true;
  c.clear_codecs();
  c.enable_h264();
  c.enable_vp8();
  c.enable_opus();
  c.stats_interval = std::chrono::seconds(1);
  return c;
}

// Only a view of the string's bytes, so the string must outlive its use; a temporary lasts until
// the end of the full call it appears in.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sets up the connection with the peer in the given role; returns our facade.
struct Session {
  // The driver keeps references to sock, *rtc and *peer, so it is declared after them and
  // destroyed before them. Its on_line also captures this, so a started session must not be moved.
  LoopbackSocket sock;
  std::optional<Rtc> rtc;
  std::optional<ChildProcess> peer;
  std::optional<FacadeDriver> driver;
  std::vector<std::string> lines;

  // The peer is started in the opposite role. The ASSERT macros only return from this function, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start(bool we_offer, bool media) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TAVIMO_INTEROP_PEERS_DIR) + "/facade_aiortc.py",
                                     we_offer ? "answer" : "offer"};
    if (media) argv.emplace_back("media");
    peer.emplace(argv);
    ASSERT_TRUE(peer->started());
    auto r = Rtc::create(interop_config(), testing::real_now());
    ASSERT_TRUE(r) << r.error().message;
    rtc.emplace(std::move(*r));
    // Added before any description is made, because no candidate is sent to the peer separately
    // later.
    ASSERT_TRUE(rtc->add_local_candidate(*ice::Candidate::host(sock.local, "udp")));
    if (we_offer) {
      auto api = rtc->sdp_api();
      if (media) api.add_media(MediaKind::Video, Direction::SendRecv);
      // Only the offering side creates the channels; when aiortc offers, the same two labels are
      // expected to come from it.
      api.add_channel({"control", true, std::nullopt, "", false});
      api.add_channel({"control-lossy", false, 0, "", false});
      auto applied = api.apply();
      ASSERT_TRUE(applied);
      testing::send_sdp(*peer, applied->first.to_sdp_string());
      auto text = testing::read_sdp(*peer, 20s);
      ASSERT_TRUE(text) << "aiortc gave no answer";
      auto answer = SdpAnswer::from_sdp_string(*text);
      ASSERT_TRUE(answer) << answer.error() << "\n" << *text;
      // The second half of apply()'s result is the pending offer, which is handed back and used up
      // here together with the answer.
      auto done = rtc->accept_answer(std::move(applied->second), *answer);
      ASSERT_TRUE(done) << done.error().message << "\n" << *text;
    } else {
      auto text = testing::read_sdp(*peer, 20s);
      ASSERT_TRUE(text) << "aiortc gave no offer";
      auto offer = SdpOffer::from_sdp_string(*text);
      ASSERT_TRUE(offer) << offer.error() << "\n" << *text;
      auto answer = rtc->accept_offer(*offer);
      ASSERT_TRUE(answer) << answer.error().message << "\n" << *text;
      testing::send_sdp(*peer, answer->to_sdp_string());
    }
    // Created only after the descriptions are exchanged: read_sdp discards other lines, and from
    // here on the driver reads the peer's output and passes it to on_line.
    driver.emplace(*rtc, sock, *peer);
    driver->on_line = [this](const std::string& l) { lines.push_back(l); };
  }
  bool peer_said(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // Tells the peer to finish and closes its input before the members are destroyed. peer is empty
  // if start never ran.
  ~Session() {
    if (peer) {
      peer->write("bye\n");
      peer->close_stdin();
    }
  }
};

class FacadeWithAiortc : public ::testing::TestWithParam<bool> {};

TEST_P(FacadeWithAiortc, DataChannelsBothWays) {
  TAVIMO_REQUIRE_COMPONENT(python_has("aiortc"), "/usr/bin/python3 with aiortc (python3-aiortc)");
  const bool we_offer = GetParam();
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.start(we_offer, false));

  bool connected = false;
  std::map<ChannelId, std::string> labels;
  std::set<std::string> received;
  s.driver->on_event = [&](Event& e) {
    if (std::holds_alternative<events::Connected>(e)) connected = true;
    if (auto* o = std::get_if<events::ChannelOpen>(&e)) {
      // Data events are matched by id alone, so the label is remembered when the channel opens;
      // data on a channel that never opened would get an empty label and fail the comparison
      // below.
      labels[o->id] = o->label;
      auto ch = s.rtc->channel(o->id);
      ASSERT_TRUE(ch);
      EXPECT_EQ(ch->write(true, bytes_of("from-us-" + o->label)), true);
    }
    if (auto* d = std::get_if<events::ChannelData>(&e)) {
      received.insert(labels[d->id] + " " + std::string(d->data.begin(), d->data.end()));
    }
  };
  // Stops once both directions are proven: two messages received here and two echoed as lines by
  // the peer. It also stops on a driver error or after 30 s, and the separate checks below then
  // show which part is missing.
  const bool done = s.driver->run_until(
      [&] {
        return received.size() == 2 && s.peer_said("recv control from-us-control") &&
               s.peer_said("recv control-lossy from-us-control-lossy");
      },
      30s);
  EXPECT_TRUE(s.driver->error.empty()) << s.driver->error;
  EXPECT_TRUE(connected);
  EXPECT_TRUE(done);
  // Compared as a set, since the two channels may deliver in either order.
  EXPECT_EQ(received, (std::set<std::string>{"control ping-control", "control-lossy ping-control-lossy"}));
  EXPECT_TRUE(s.peer_said("recv control from-us-control"));
  EXPECT_TRUE(s.peer_said("recv control-lossy from-us-control-lossy"));
  EXPECT_TRUE(s.rtc->is_alive());
}

// A program that cannot be started counts the same as one that exits with an error.
bool program_succeeds(std::vector<std::string> argv) {
  ChildProcess p(std::move(argv));
  return p.started() && p.wait() == 0;
}

// Whether an RTP payload of the codec starts a keyframe.
bool is_keyframe(Codec codec, const std::vector<std::uint8_t>& p) {
  if (p.empty()) return false;
  if (codec == Codec::H264) {
    // The low five bits of the first byte are the NAL unit type: 5 is an IDR slice and 7 a
    // sequence parameter set, which is sent ahead of a keyframe.
    const int type = p[0] & 0x1f;
    if (type == 5 || type == 7) return true;
    // 28 is FU-A, one unit split over several packets. The second byte carries the start flag and
    // the real type, so only the first fragment counts: 0x85 is a start with type 5.
    if (type == 28 && p.size() > 1) return (p[1] & 0x80) && ((p[1] & 0x1f) == 5 || (p[1] & 0x1f) == 7);
    if (type == 24) {  // STAP-A: 16-bit sizes before each unit
      // i stands on a size field, and the loop condition keeps the unit's first byte in range.
      // Sizes 0x00 0x04 give n = 4, so the next size field is 6 bytes further on; even a zero size
      // moves i by 2, so the loop ends.
      for (std::size_t i = 1; i + 2 < p.size();) {
        const std::size_t n = std::size_t(p[i]) << 8 | p[i + 1];
        const int t = p[i + 2] & 0x1f;
        if (t == 5 || t == 7) return true;
        i += 2 + n;
      }
    }
    return false;
  }
  if (codec == Codec::Vp8) {  // RFC 7741 descriptor, then the frame header's P bit
    std::size_t i = 1;
    // Only the packet that begins partition 0 holds the frame header, so both the start bit and
    // index 0 are required.
    const bool start = (p[0] & 0x10) && (p[0] & 0x07) == 0;
    if (p[0] & 0x80) {
      if (p.size() < 2) return false;
      const std::uint8_t x = p[1];
      i = 2;
      // The picture ID takes two bytes when its own top bit is set, otherwise one: with x = 0x80
      // and p[2] = 0x81, i goes from 2 to 4.
      if (x & 0x80) i += (i < p.size() && (p[i] & 0x80)) ? 2 : 1;
      if (x & 0x40) ++i;
      // The two flags in 0x30 share a single byte, so it is skipped once even if both are set.
      if (x & 0x30) ++i;
    }
    // The P bit is inverted: 0 means a keyframe.
    return start && i < p.size() && (p[i] & 0x01) == 0;
  }
  return false;
}

struct GstRtp {
  bool marker = false;
  std::uint32_t time = 0;
  std::vector<std::uint8_t> payload;
};

// Reads only what is sent on: marker, timestamp and payload. Sequence number and SSRC are left
// out, as the packets get new ones on our stream.
std::optional<GstRtp> parse_plain_rtp(const std::vector<std::uint8_t>& d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  // The fixed header is 12 bytes, plus 4 for each contributing source counted in the low four
  // bits.
  std::size_t off = 12 + 4u * (d[0] & 0x0f);
  if (d[0] & 0x10) {
    if (off + 4 > d.size()) return std::nullopt;
    // The extension has a 4-byte head and a length in 32-bit words: with no sources and a length
    // of 1, the payload starts at 12 + 4 + 4 = 20.
    off += 4 + 4u * (std::size_t(d[off + 2]) << 8 | d[off + 3]);
  }
  std::size_t end = d.size();
  // The last byte tells how many padding bytes there are, itself included. The min keeps end from
  // wrapping below zero on a bad count, and the next check then rejects the packet.
  if (d[0] & 0x20) end -= std::min<std::size_t>(d.back(), end);
  if (off >= end) return std::nullopt;
  GstRtp r;
  r.marker = d[1] & 0x80;
  r.time = std::uint32_t(d[4]) << 24 | std::uint32_t(d[5]) << 16 | std::uint32_t(d[6]) << 8 | d[7];
  r.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(off), d.begin() + static_cast<std::ptrdiff_t>(end));
  return r;
}

TEST_P(FacadeWithAiortc, VideoBothWaysWithNackAndPli) {
  TAVIMO_REQUIRE_COMPONENT(python_has("aiortc"), "/usr/bin/python3 with aiortc (python3-aiortc)");
  TAVIMO_REQUIRE_COMPONENT(program_succeeds({"/usr/bin/gst-inspect-1.0", "--exists", "x264enc"}) &&
                               program_succeeds({"/usr/bin/gst-inspect-1.0", "--exists", "rtph264pay"}),
                           "gst-launch-1.0 with x264enc and rtph264pay (gstreamer1.0-tools, -plugins-ugly, -good)");
  const bool we_offer = GetParam();
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.start(we_offer, true));

  const MediaLine* video = nullptr;
  for (const auto& m : s.rtc->negotiation().media())
    if (m.kind == MediaKind::Video && !m.rejected) video = &m;
  ASSERT_TRUE(video);
  const Mid mid = video->mid;
  EXPECT_EQ(video->direction, Direction::SendRecv);
  std::optional<std::uint8_t> h264;
  // Takes the first match. Mode 1 is required because rtph264pay splits large units into FU-A
  // fragments, which mode 0 does not allow.
  for (const auto& p : video->payloads)
    if (p.codec == Codec::H264 && p.format.packetization_mode == 1 && !h264) h264 = p.pt;
  ASSERT_TRUE(h264) << "no H.264 packetization-mode 1 negotiated";

  bool connected = false;
  std::uint64_t received = 0;
  std::set<std::uint8_t> payload_types;
  std::optional<std::uint32_t> remote_ssrc;
  std::optional<std::uint16_t> first_seq, dropped;
  bool dropped_arrived = false;
  std::optional<core::Instant> pli_at;
  bool keyframe_after_pli = false;
  s.driver->on_event = [&](Event& e) {
    if (std::holds_alternative<events::Connected>(e)) connected = true;
    auto* p = std::get_if<MediaRtpPacket>(&e);
    if (!p || p->mid != mid) return;
    ++received;
    payload_types.insert(p->payload_type);
    remote_ssrc = p->ssrc;
    if (!first_seq) first_seq = p->sequence;
    // A repaired packet arrives as an ordinary event with the lost sequence number, so this is the
    // proof of recovery.
    if (dropped && p->sequence == *dropped) dropped_arrived = true;
    auto codec = s.rtc->codec_params(p->payload_type);
    // Keyframes count only once the PLI is out; the one that opens the stream says nothing about
    // our request.
    if (pli_at && codec && is_keyframe(codec->codec, p->payload)) keyframe_after_pli = true;
  };
  // The 40th packet of aiortc's video after the first is lost once on its way in.
  s.driver->drop_in = [&](std::span<const std::uint8_t> d) {
    // Once dropped is set everything passes, so exactly one packet is lost and its retransmission
    // gets through. Other kinds of datagram, such as DTLS, are never held back.
    if (dropped || !first_seq || !remote_ssrc || d.size() < 12 || classify_datagram(d) != DatagramKind::Rtp) return false;
    const std::uint32_t ssrc = std::uint32_t(d[8]) << 24 | std::uint32_t(d[9]) << 16 | std::uint32_t(d[10]) << 8 | d[11];
    const std::uint16_t seq = std::uint16_t(d[2] << 8 | d[3]);
    // The 16-bit subtraction survives wrap-around: with a first number of 65530, packet 34 is 40
    // further on.
    if (ssrc != *remote_ssrc || std::uint16_t(seq - *first_seq) < 40) return false;
    dropped = seq;
    return true;
  };
  // GStreamer starts only after this, so its first frames, beginning with a keyframe, are not made
  // before there is a connection to carry them.
  ASSERT_TRUE(s.driver->run_until([&] { return connected; }, 20s)) << s.driver->error;

  // Live H.264 from GStreamer over a loopback socket of the test; each packet goes out on our stream.
  LoopbackSocket gst_in;
  // 600 frames at 30 per second give 20 s of video with a keyframe at least every second, so the
  // decoder soon finds a starting point. mtu=1100 keeps the packets well inside the 2048-byte
  // receive buffer.
  ChildProcess gst({"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "num-buffers=600", "!",
                    "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "tune=zerolatency",
                    "speed-preset=ultrafast", "key-int-max=30", "bframes=0", "!", "video/x-h264,profile=constrained-baseline",
                    "!", "rtph264pay", "mtu=1100", "config-interval=-1", "!", "udpsink", "host=127.0.0.1",
                    "port=" + std::to_string(gst_in.local.port)});
  ASSERT_TRUE(gst.started());
  std::uint64_t seq = 0, written = 0;
  s.driver->on_step = [&] {
    // The driver's poll does not watch this socket, so each round empties it completely; a packet
    // waits for about one round at most.
    while (auto d = gst_in.receive()) {
      auto r = parse_plain_rtp(d->second);
      if (!r) continue;
      RtpWrite w;
      w.payload_type = *h264;
      // Our own numbering from 0 replaces GStreamer's, while its timestamp and marker are kept so
      // the receiver can still tell where frames end.
      w.seq = seq++;
      w.rtp_time = r->time;
      w.marker = r->marker;
      w.wallclock = testing::real_now();
      w.payload = std::move(r->payload);
      auto tx = s.rtc->stream_tx(mid);
      if (tx && tx->write_rtp(std::move(w))) ++written;
    }
    // The PLI waits until the lost packet is back, so the two recoveries are tested one after the
    // other. pli_at makes it a single request; if no receive stream exists yet, the next round
    // tries again.
    if (!pli_at && dropped_arrived && received > 80) {
      auto rx = s.rtc->stream_rx(mid);
      if (rx) {
        rx->request_keyframe(KeyframeKind::Pli);
        pli_at = testing::real_now();
      }
    }
  };
  const bool done = s.driver->run_until(
      [&] { return s.peer_said("frame 320x240") && dropped_arrived && keyframe_after_pli; }, 40s);
  EXPECT_TRUE(s.driver->error.empty()) << s.driver->error;
  EXPECT_TRUE(done);
  EXPECT_GT(written, 0u);
  EXPECT_TRUE(s.peer_said("frame 320x240")) << "aiortc decoded no frame of our H.264";
  EXPECT_GT(received, 30u);
  for (auto pt : payload_types) {
    auto codec = s.rtc->codec_params(pt);
    ASSERT_TRUE(codec) << "payload type " << int(pt) << " was not negotiated";
    EXPECT_TRUE(is_video(codec->codec));
  }
  EXPECT_TRUE(dropped) << "no packet was dropped";
  EXPECT_TRUE(dropped_arrived) << "the dropped packet did not come back";
  // Shows that we did ask for the missing packet, and that it was not merely late.
  EXPECT_GT(s.rtc->stream_rx(mid)->counters().nacks, 0u);
  EXPECT_TRUE(keyframe_after_pli) << "no keyframe after our PLI";
}

// Each test runs twice, once per role; true becomes "WeOffer" in the test's name.
INSTANTIATE_TEST_SUITE_P(BothRoles, FacadeWithAiortc, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WeOffer" : "AiortcOffers"; });

}  // namespace
}  // namespace tavimo::rtc

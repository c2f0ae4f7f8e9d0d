// Our offer (simulcast video, audio, two data channels) set as aiortc's remote description; its answer
// accepted for our pending offer.
#include <gtest/gtest.h>

#include "ice_process.hpp"
#include "rtc/change/negotiation.hpp"
#include "tests/support/component.hpp"

namespace tavimo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::python_has;

// Clears the codec list first, so the offer holds just the three enabled here and the checks on
// the answer can name them.
PeerConfig media_config() {
  PeerConfig c;
  c.clear_codecs();
  c.enable_h264();
  c.enable_vp8();
  c.enable_opus();
  return c;
}

// Runs one offer and answer round as text: the offer goes to the peer's stdin, and its stdout is
// parsed as the answer.
TEST(SdpWithAiortc, AcceptsOurOfferAndWeAcceptItsAnswer) {
  TAVIMO_REQUIRE_COMPONENT(python_has("aiortc"), "/usr/bin/python3 with aiortc (python3-aiortc)");
  LocalTransport local;
  local.fingerprint = {"sha-256",
                       "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89"};
  local.candidates.push_back(*ice::Candidate::host(*SocketAddress::parse("127.0.0.1:40000"), "udp"));
  Negotiation n(media_config(), local);
  auto change = n.change();
  auto video = change.add_media(MediaKind::Video, Direction::SendOnly, SimulcastSend{{"0", "1", "2"}});
  auto audio = change.add_media(MediaKind::Audio, Direction::SendOnly);
  change.add_channel({"control", true, std::nullopt, "", false});
  change.add_channel({"control-lossy", false, 0, "", false});
  // Yields a pair: the offer to send, and the pending change that accept_answer needs later.
  auto applied = change.apply();
  ASSERT_TRUE(applied);

  ChildProcess peer({"/usr/bin/python3", std::string(TAVIMO_INTEROP_PEERS_DIR) + "/ice_sdp_aiortc.py"});
  ASSERT_TRUE(peer.started());
  peer.write(applied->first.to_sdp_string());
  // End of input marks the end of the offer, as the text carries no closing line of its own.
  peer.close_stdin();
  auto text = peer.read_all(20s);
  // Comes after read_all, so the output has been drained and the child is not stuck on a full pipe
  // when we wait. A non-zero exit is taken as a refusal.
  ASSERT_EQ(peer.wait(), 0) << "aiortc refused the offer";
  auto answer = SdpAnswer::from_sdp_string(text);
  ASSERT_TRUE(answer) << answer.error() << "\n" << text;
  // The pending change is moved in, so it can be used for one answer only.
  auto done = n.accept_answer(std::move(applied->second), *answer);
  ASSERT_TRUE(done) << done.error().message << "\n" << text;

  const auto* v = n.media(video);
  const auto* a = n.media(audio);
  ASSERT_TRUE(v && a);
  // Directions are seen from our side: the peer receives, and we still only send.
  EXPECT_EQ(v->direction, Direction::SendOnly);
  EXPECT_EQ(a->direction, Direction::SendOnly);
  ASSERT_FALSE(v->payloads.empty());
  for (const auto& p : v->payloads) {
    EXPECT_TRUE(p.codec == Codec::Vp8 || p.codec == Codec::H264) << int(p.pt);
    EXPECT_TRUE(p.resend) << int(p.pt);  // aiortc pairs RTX with every video codec
  }
  ASSERT_FALSE(a->payloads.empty());
  EXPECT_EQ(a->payloads[0].codec, Codec::Opus);
  // The answer has to keep the payload number under which Opus was offered.
  EXPECT_EQ(a->payloads[0].pt, 111);
  ASSERT_TRUE(n.application());
  ASSERT_TRUE(n.remote());
  EXPECT_FALSE(n.remote()->candidates.empty());
  // The answer must have settled which side starts the DTLS handshake.
  EXPECT_TRUE(n.dtls_client().has_value());
}

}  // namespace
}  // namespace tavimo::rtc

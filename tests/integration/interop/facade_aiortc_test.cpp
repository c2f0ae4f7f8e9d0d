// Our facade against aiortc (an independent implementation) over loopback UDP, as offerer and as
// answerer: ICE, DTLS and both data channels, messages both ways.
#include <gtest/gtest.h>

#include <set>

#include "facade_driver.hpp"
#include "tests/support/component.hpp"

namespace tavimo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FacadeDriver;
using testing::LoopbackSocket;

bool python_has(const char* module) {
  ChildProcess p({"/usr/bin/python3", "-c", std::string("import ") + module});
  return p.started() && p.wait() == 0;
}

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

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sets up the connection with the peer in the given role; returns our facade.
struct Session {
  LoopbackSocket sock;
  std::optional<Rtc> rtc;
  std::optional<ChildProcess> peer;
  std::optional<FacadeDriver> driver;
  std::vector<std::string> lines;

  void start(bool we_offer, bool media) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(TAVIMO_INTEROP_PEERS_DIR) + "/facade_aiortc.py",
                                     we_offer ? "answer" : "offer"};
    if (media) argv.emplace_back("media");
    peer.emplace(argv);
    ASSERT_TRUE(peer->started());
    auto r = Rtc::create(interop_config(), testing::real_now());
    ASSERT_TRUE(r) << r.error().message;
    rtc.emplace(std::move(*r));
    ASSERT_TRUE(rtc->add_local_candidate(*ice::Candidate::host(sock.local, "udp")));
    if (we_offer) {
      auto api = rtc->sdp_api();
      if (media) api.add_media(MediaKind::Video, Direction::SendRecv);
      api.add_channel({"control", true, std::nullopt, "", false});
      api.add_channel({"control-lossy", false, 0, "", false});
      auto applied = api.apply();
      ASSERT_TRUE(applied);
      testing::send_sdp(*peer, applied->first.to_sdp_string());
      auto text = testing::read_sdp(*peer, 20s);
      ASSERT_TRUE(text) << "aiortc gave no answer";
      auto answer = SdpAnswer::from_sdp_string(*text);
      ASSERT_TRUE(answer) << answer.error() << "\n" << *text;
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
    driver.emplace(*rtc, sock, *peer);
    driver->on_line = [this](const std::string& l) { lines.push_back(l); };
  }
  bool peer_said(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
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
      labels[o->id] = o->label;
      auto ch = s.rtc->channel(o->id);
      ASSERT_TRUE(ch);
      EXPECT_EQ(ch->write(true, bytes_of("from-us-" + o->label)), true);
    }
    if (auto* d = std::get_if<events::ChannelData>(&e)) {
      received.insert(labels[d->id] + " " + std::string(d->data.begin(), d->data.end()));
    }
  };
  const bool done = s.driver->run_until(
      [&] {
        return received.size() == 2 && s.peer_said("recv control from-us-control") &&
               s.peer_said("recv control-lossy from-us-control-lossy");
      },
      30s);
  EXPECT_TRUE(s.driver->error.empty()) << s.driver->error;
  EXPECT_TRUE(connected);
  EXPECT_TRUE(done);
  EXPECT_EQ(received, (std::set<std::string>{"control ping-control", "control-lossy ping-control-lossy"}));
  EXPECT_TRUE(s.peer_said("recv control from-us-control"));
  EXPECT_TRUE(s.peer_said("recv control-lossy from-us-control-lossy"));
  EXPECT_TRUE(s.rtc->is_alive());
}

INSTANTIATE_TEST_SUITE_P(BothRoles, FacadeWithAiortc, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WeOffer" : "AiortcOffers"; });

}  // namespace
}  // namespace tavimo::rtc

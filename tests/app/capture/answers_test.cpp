/*
 * Runs offer and answer between two in-process peers and checks what the capture side makes of the
 * viewer's answer: payload numbers, a piece of status text, or a leg error. The leg has to create
 * its offer first, since an answer is only accepted against a pending one. The io_context is never
 * run, so only the negotiation is covered, not media or connectivity. The last test filters
 * candidate lines as plain text and needs no peer.
 */
#include "app/capture/answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/peer/peer_config.hpp"

namespace tavimo::capture {
namespace {

struct AnswerFixture : ::testing::Test {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, so two peers on one host do not collide.
  rtc::SocketAddress local = *rtc::SocketAddress::parse("127.0.0.1:0");

  client::Peer peer(rtc::PeerConfig config) {
    auto p = client::Peer::create(io.get_executor(), std::move(config), local, true);
    EXPECT_TRUE(p) << p.error().to_string();
    return std::move(*p);
  }
  // A helper that returns a value cannot use the ASSERT macros, so a refused offer is recorded
  // here and an empty answer goes on to the caller, whose own check then fails too.
  std::string answer_of(client::Peer& answerer, std::string_view offer) {
    auto answer = answerer.accept_offer(offer);
    EXPECT_TRUE(answer) << answer.error().to_string();
    return answer.value_or("");
  }
};

TEST_F(AnswerFixture, VideoAndOpus) {
  auto leg = peer(session::rtc_media_config(settings::VideoCodec::Vp9, true, false));
  auto viewer = peer(client::peer_config(true));
  auto offer = leg.create_offer(rtc::Direction::SendOnly, true, {});
  ASSERT_TRUE(offer);
  auto payloads = apply_answer(leg, answer_of(viewer, *offer), settings::VideoCodec::Vp9, false, true);
  ASSERT_TRUE(payloads) << payloads.error().to_string();
  // The payload number is looked up in the leg's own table, so the test holds whatever number the
  // codec was given.
  EXPECT_EQ(leg.codec_of_payload(payloads->video), rtc::Codec::Vp9);
  EXPECT_EQ(payloads->audio, std::optional<std::uint8_t>(111));
  EXPECT_EQ(payloads->audio_text, ", áudio 111");
}

TEST_F(AnswerFixture, AnswerWithoutOpusKeepsVideo) {
  auto leg = peer(session::rtc_media_config(settings::VideoCodec::H264, true, false));
  auto config = client::peer_config(true);
  // Without Opus the viewer cannot take the audio, but the answer must still count. The video
  // payload stays, audio is empty, and the text gives the reason in brackets in place of the
  // payload number.
  config.remove_codec(rtc::Codec::Opus);
  auto viewer = peer(std::move(config));
  auto offer = leg.create_offer(rtc::Direction::SendOnly, true, {});
  ASSERT_TRUE(offer);
  auto payloads = apply_answer(leg, answer_of(viewer, *offer), settings::VideoCodec::H264, false, true);
  ASSERT_TRUE(payloads) << payloads.error().to_string();
  EXPECT_EQ(leg.codec_of_payload(payloads->video), rtc::Codec::H264);
  EXPECT_FALSE(payloads->audio);
  EXPECT_TRUE(payloads->audio_text.starts_with(" (sem áudio: ")) << payloads->audio_text;
  EXPECT_TRUE(payloads->audio_text.ends_with(")"));
}

TEST_F(AnswerFixture, BadAnswersAreLegErrors) {
  auto leg = peer(session::rtc_media_config(settings::VideoCodec::Vp9, false, false));
  // No pending offer.
  auto none = apply_answer(leg, "v=0\r\n", settings::VideoCodec::Vp9, false, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, session::SessionError::Kind::Leg);

  // With a real offer pending, the next failure can only come from the answer text and not from a
  // missing offer.
  auto offer = leg.create_offer(rtc::Direction::SendOnly, false, {});
  ASSERT_TRUE(offer);
  auto garbage = apply_answer(leg, "not an answer", settings::VideoCodec::Vp9, false, false);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, session::SessionError::Kind::Leg);
}

TEST_F(AnswerFixture, DirectAnswerWithAndWithoutTheLightCodec) {
  for (const bool viewer_has_h265 : {true, false}) {
    SCOPED_TRACE(viewer_has_h265 ? "viewer takes H.265" : "viewer without H.265");
    // The leg offers H.264 as the main codec and H.265 as the light one in the same video section.
    // A viewer without H.265 is still accepted, just with no light payload.
    auto config = session::rtc_media_config(settings::VideoCodec::H264, true, false);
    config.enable_h265();
    auto leg = peer(std::move(config));
    auto viewer_config = client::peer_config(true);
    if (!viewer_has_h265) viewer_config.remove_codec(rtc::Codec::H265);
    auto viewer = peer(std::move(viewer_config));
    auto offer = leg.create_offer(rtc::Direction::SendOnly, true, {});
    ASSERT_TRUE(offer);
    auto answer = direct_answer_accepted(leg, 7, answer_of(viewer, *offer), settings::VideoCodec::H264,
                                         protocol::ColorSpec{}, settings::VideoCodec::H265, true);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(leg.codec_of_payload(answer->payloads.video), rtc::Codec::H264);
    EXPECT_EQ(answer->light.has_value(), viewer_has_h265);
    if (answer->light) {
      EXPECT_EQ(leg.codec_of_payload(*answer->light), rtc::Codec::H265);
    }
    // The epoch passed in, 7, appears in the line. The light payload is not mentioned, so the line
    // has the same form for both viewers.
    EXPECT_EQ(answer->line, "answer aceita (época 7), payload " + std::to_string(answer->payloads.video) + ", áudio 111");
  }
}

TEST(Answers, RelayCandidatesRemoved) {
  const std::string sdp =
      "v=0\r\n"
      "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n"
      "a=candidate:2 1 udp 16777215 10.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0\r\n"
      "a=candidate:3 1 udp 1694498815 192.0.2.1 6000 typ srflx raddr 127.0.0.1 rport 5000\r\n"
      "a=ice-ufrag:relay\r\n";
  // Only candidate lines of type relay go. The ufrag line contains the word "relay" and must stay,
  // and the other lines keep their order and line ends.
  EXPECT_EQ(without_relay_candidates(sdp),
            "v=0\r\n"
            "a=candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host\r\n"
            "a=candidate:3 1 udp 1694498815 192.0.2.1 6000 typ srflx raddr 127.0.0.1 rport 5000\r\n"
            "a=ice-ufrag:relay\r\n");
}

}  // namespace
}  // namespace tavimo::capture

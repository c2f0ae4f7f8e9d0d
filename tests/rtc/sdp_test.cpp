/*
 * Tests that session descriptions are parsed, written back and negotiated into agreed media,
 * transport and codec state. The parser tests feed it short malformed texts and recorded offers
 * from two other implementations. The negotiation tests build a Negotiation from the same codec
 * table and a one-candidate transport, give it an offer, then check both the state it holds and
 * the answer after a trip through text. Own offers come from OfferResult, whose pending half has
 * to be handed back to the same offerer together with the answer. The last tests cover H.264
 * matching and the configuration record, on which the expected payload numbers depend.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rtc/change/negotiation.hpp"
#include "rtc/sdp/sdp.hpp"

#ifndef TAVIMO_RTC_FIXTURES_DIR
// A relative fallback, so it resolves only when the tests run from a directory that contains
// tests/rtc/fixtures; a build can define the macro to override it.
#define TAVIMO_RTC_FIXTURES_DIR "tests/rtc/fixtures"
#endif

namespace tavimo::rtc {
namespace {

// Reads the whole file into a string. A file that cannot be opened gives an empty string and not
// an error, so a wrong directory shows up later as a failed emptiness check or parse.
std::string fixture(const char* name) {
  std::ifstream in(std::string(TAVIMO_RTC_FIXTURES_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A configuration as the client library makes it: the full video set, then Opus.
PeerConfig full_config() {
  PeerConfig c;
  c.rtp_mode = true;
  c.clear_codecs();
  c.enable_h264();
  c.enable_h265();
  c.enable_vp9();
  c.enable_av1();
  c.enable_vp8();
  // Id 5 is looked up again on the negotiated video line in the test between two of our own, which
  // shows that a configured mapping survives offer and answer.
  c.extensions.set(5, Extension::AbsoluteCaptureTime);
  FormatParams main10;
  main10.profile_id = 2;
  main10.tier_flag = 0;
  main10.level_id = 180;
  // A further H.265 entry, payload 106 with RTX on 110, told apart by its format parameters.
  // Adding it before Opus keeps it among the video entries, and the order is checked in
  // StandardEntriesAndFeedback.
  c.add_codec(106, 110, Codec::H265, 90000, std::nullopt, main10);
  c.enable_opus();
  // Relies on enable_opus having just appended its entry at the back; adding another codec in
  // between would give RTX 112 and NACK to the wrong one.
  c.codecs.back().resend = 112;
  c.codecs.back().fb_nack = true;
  return c;
}

// The host must be a valid address with port, because the parse result and the candidate are
// dereferenced without a check. The single candidate made here is the one counted later in answers
// and in the offerer's remote transport.
LocalTransport local_transport(const char* host = "10.0.0.1:5000") {
  LocalTransport t;
  t.fingerprint = {"sha-256", "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89"};
  t.candidates.push_back(*ice::Candidate::host(*SocketAddress::parse(host), "udp"));
  return t;
}

// One expected row of a negotiated payload table; an empty resend means the entry must have no RTX
// partner.
struct Expected {
  std::uint8_t pt;
  Codec codec;
  std::optional<std::uint8_t> resend;
};

// Compares in order, so a table with the right entries in another order fails. The size assertion
// protects the indexing below, but in a helper it returns only from the helper and the calling
// test carries on.
void expect_payloads(const MediaLine& line, std::initializer_list<Expected> expected) {
  ASSERT_EQ(line.payloads.size(), expected.size()) << line.mid;
  std::size_t i = 0;
  for (const auto& e : expected) {
    EXPECT_EQ(line.payloads[i].pt, e.pt) << line.mid << " #" << i;
    EXPECT_EQ(line.payloads[i].codec, e.codec) << line.mid << " #" << i;
    EXPECT_EQ(line.payloads[i].resend, e.resend) << line.mid << " #" << i;
    ++i;
  }
}

TEST(SdpParse, MalformedDescriptionsAreErrorValues) {
  // Each text breaks one rule, and line is the 1-based line the error must point to. For example,
  // "v=0" followed by "x" fails at 2, and a text that starts with "o=" fails at 1 because the
  // version is missing. Empty input has no line to blame and reports 0.
  struct Case {
    const char* text;
    std::size_t line;
  } cases[] = {
      {"", 0},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", 1},
      {"v=0\r\nx\r\n", 2},
      {"v=0\r\no=- x 1 IN IP4 0.0.0.0\r\n", 2},
      {"v=0\r\nm=video 70000 UDP/TLS/RTP/SAVPF 96\r\n", 2},
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 200\r\n", 2},
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8\r\n", 3},
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:sha-256\r\n", 3},
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=setup:sometimes\r\n", 3},
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=ssrc-group:FID 1 x\r\n", 3},
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rid:1 sideways\r\n", 3},
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:0 urn:x\r\n", 3},
  };
  for (const auto& c : cases) {
    auto sd = sdp::parse(c.text);
    ASSERT_FALSE(sd) << c.text;
    EXPECT_EQ(sd.error().line, c.line) << c.text << ": " << sd.error().message;
  }
}

TEST(SdpParse, IndependentOffersParseAndWriteBackEqual) {
  for (const char* name : {"aiortc_offer.sdp", "webrtcbin_offer.sdp"}) {
    auto text = fixture(name);
    ASSERT_FALSE(text.empty()) << name;
    auto sd = sdp::parse(text);
    ASSERT_TRUE(sd) << name << ": " << sd.error().to_string();
    // Compares parsed structures and not text, so the writer may order or format attributes
    // differently from the recorded offer as long as nothing is lost.
    auto again = sdp::parse(sdp::write(*sd));
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(*again, *sd) << name;
    EXPECT_TRUE(sd->bundle()) << name;
  }
  auto sd = *sdp::parse(fixture("webrtcbin_offer.sdp"));
  ASSERT_EQ(sd.media.size(), 4u);
  EXPECT_EQ(sd.media[1].port, 0);
  // Port 0 normally marks a rejected line, but with bundle-only it means the line is usable over
  // the bundled transport. Treating port 0 alone as a rejection would drop this video line.
  EXPECT_TRUE(sd.media[1].bundle_only);
  EXPECT_FALSE(sd.media[1].rejected());
  EXPECT_EQ(sd.media[0].format(102)->fmtp, "packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(sd.media[3].sctp_port, 5000);
}

TEST(SdpNegotiation, AnswersAnAiortcOffer) {
  Negotiation n(full_config(), local_transport());
  auto offer = SdpOffer::from_sdp_string(fixture("aiortc_offer.sdp"));
  ASSERT_TRUE(offer) << offer.error();
  auto answer = n.accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error().message;

  // The offer has three lines, yet two are counted here: the data channel line is kept apart and
  // read through application().
  ASSERT_EQ(n.media().size(), 2u);
  const auto& video = n.media()[0];
  EXPECT_EQ(video.mid, "0");
  EXPECT_EQ(video.direction, Direction::SendRecv);
  // The numbers are the offerer's. 97, 99 and 101 do not occur among our own configured payload
  // types, so the answer has to match by codec and format and then adopt the offered numbering.
  expect_payloads(video, {{97, Codec::Vp8, 98}, {99, Codec::H264, 100}, {101, Codec::H264, 102}});
  EXPECT_EQ(video.payloads[1].format.profile_level_id, 0x42001fu);
  EXPECT_TRUE(video.payloads[0].fb_nack && video.payloads[0].fb_pli && video.payloads[0].fb_remb);
  EXPECT_FALSE(video.payloads[0].fb_transport_cc);  // not offered
  EXPECT_EQ(video.extensions.lookup(1), Extension::RtpMid);
  EXPECT_EQ(video.extensions.lookup(2), Extension::AbsoluteSendTime);
  ASSERT_EQ(video.remote_ssrcs.size(), 1u);
  EXPECT_EQ(video.remote_ssrcs[0].first, 3198207134u);
  EXPECT_EQ(video.remote_ssrcs[0].second, 2564103013u);

  const auto& audio = n.media()[1];
  EXPECT_EQ(audio.mid, "1");
  expect_payloads(audio, {{96, Codec::Opus, std::nullopt}});  // aiortc offers no audio RTX
  // Id 2 meant AbsoluteSendTime on the video line above. Extension ids are therefore kept per
  // media line, and one shared map would misread one of the two.
  EXPECT_EQ(audio.extensions.lookup(2), Extension::AudioLevel);
  ASSERT_TRUE(n.application());
  EXPECT_TRUE(n.application()->legacy);
  EXPECT_EQ(n.application()->mid, "2");

  // The answerer takes the DTLS client role, which the written answer must state as setup active,
  // as checked below.
  EXPECT_EQ(n.dtls_client(), true);
  ASSERT_TRUE(n.remote());
  EXPECT_EQ(n.remote()->credentials.ufrag, "Ufco");  // the transport of the first bundled line
  EXPECT_EQ(n.remote()->candidates.size(), 2u);
  EXPECT_EQ(n.payload(99)->codec, Codec::H264);
  EXPECT_FALSE(n.payload(0));  // PCMU is not in the codec table

  auto written = sdp::parse(answer->to_sdp_string());
  ASSERT_TRUE(written);
  ASSERT_EQ(written->media.size(), 3u);
  EXPECT_EQ(written->bundle()->mids, (std::vector<std::string>{"0", "1", "2"}));
  // Each primary payload is followed directly by its RTX payload, and the RTX entry points back
  // through apt: 98 repeats 97.
  EXPECT_EQ(written->media[0].fmt, (std::vector<std::string>{"97", "98", "99", "100", "101", "102"}));
  EXPECT_EQ(written->media[0].format(98)->fmtp, "apt=97");
  EXPECT_EQ(written->media[0].setup, sdp::Setup::Active);
  // An offer in the older data channel form is answered in that same form, so the legacy flag has
  // to reach the writer.
  EXPECT_EQ(written->media[2].proto, "DTLS/SCTP");
  EXPECT_EQ(written->media[0].candidates.size(), 1u);
  EXPECT_TRUE(written->media[0].end_of_candidates);
  EXPECT_FALSE(written->media[0].rtcp_rsize) << "aiortc does not offer reduced-size RTCP";
}

TEST(SdpNegotiation, AnswersAWebrtcbinOffer) {
  Negotiation n(full_config(), local_transport());
  auto offer = SdpOffer::from_sdp_string(fixture("webrtcbin_offer.sdp"));
  ASSERT_TRUE(offer) << offer.error();
  auto answer = n.accept_offer(*offer);
  ASSERT_TRUE(answer) << answer.error().message;
  // Three lines count here although the second was offered with port 0, because it is bundle-only
  // and not rejected.
  ASSERT_EQ(n.media().size(), 3u);
  EXPECT_EQ(n.media()[0].mid, "video0");
  expect_payloads(n.media()[0], {{102, Codec::H264, 97}});
  EXPECT_EQ(n.media()[0].payloads[0].format.packetization_mode, 1);
  EXPECT_TRUE(n.media()[0].payloads[0].fb_fir);
  EXPECT_TRUE(n.media()[0].payloads[0].fb_transport_cc);
  EXPECT_FALSE(n.media()[0].payloads[0].fb_remb);
  EXPECT_EQ(n.media()[0].extensions.lookup(3), Extension::TransportSequenceNumber);
  EXPECT_EQ(n.media()[0].extensions.lookup(4), Extension::RtpMid);
  EXPECT_EQ(n.media()[1].mid, "video1");
  expect_payloads(n.media()[1], {{96, Codec::Vp8, 98}});
  EXPECT_EQ(n.media()[2].mid, "audio2");
  expect_payloads(n.media()[2], {{111, Codec::Opus, std::nullopt}});
  EXPECT_EQ(n.media()[2].extensions.lookup(1), Extension::AudioLevel);
  ASSERT_TRUE(n.application());
  EXPECT_EQ(n.application()->mid, "application3");
  EXPECT_FALSE(n.application()->legacy);
  EXPECT_TRUE(n.remote()->candidates.empty());  // webrtcbin trickles its candidates

  auto written = sdp::parse(answer->to_sdp_string());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->bundle()->mids, (std::vector<std::string>{"video0", "video1", "audio2", "application3"}));
  EXPECT_EQ(written->media[3].sctp_port, 5000);
  // RTX follows its primary even when its number is lower, so the list must not be sorted.
  EXPECT_EQ(written->media[0].fmt, (std::vector<std::string>{"102", "97"}));
}

TEST(SdpNegotiation, ReadsALiteRemoteAndLeavesOutCandidatesItCannotUse) {
  // The ICE credentials, fingerprint and setup role stand before the first media line, so the
  // audio line must inherit them from the session part. Of the four candidates, one is TCP, one
  // has an mDNS name and one is for component 2.
  const char* offer_text =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-lite\r\na=group:BUNDLE a\r\n"
      "a=ice-ufrag:lite\r\na=ice-pwd:litepasswordlitepassword\r\n"
      "a=fingerprint:sha-256 AB:CD\r\na=setup:passive\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=candidate:1 1 udp 2130706431 192.0.2.7 4000 typ host\r\n"
      "a=candidate:2 1 tcp 1518280447 192.0.2.7 9 typ host tcptype active\r\n"
      "a=candidate:3 1 udp 2130706431 0f3a.local 4001 typ host\r\n"
      "a=candidate:4 2 udp 2130706430 192.0.2.7 4002 typ host\r\n";
  Negotiation n(full_config(), local_transport());
  auto answer = n.accept_offer(*SdpOffer::from_sdp_string(offer_text));
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(n.remote());
  EXPECT_TRUE(n.remote()->ice_lite);
  EXPECT_EQ(n.remote()->credentials.ufrag, "lite");
  std::vector<std::string> kept;
  for (const auto& c : n.remote()->candidates) kept.push_back(c.address.to_string());
  // TCP and mDNS are left out; the component-2 line parses and the ICE agent ignores it.
  EXPECT_EQ(kept, (std::vector<std::string>{"192.0.2.7:4000", "192.0.2.7:4002"}));
  EXPECT_EQ(n.dtls_client(), true);  // the offer is passive
  // The direction is mirrored: a remote that only receives makes us send only. Sending needs a
  // stream id, hence the non-zero ssrc checked next.
  EXPECT_EQ(n.media()[0].direction, Direction::SendOnly);
  EXPECT_NE(n.media()[0].ssrc, 0u);
}

// Reduced-size RTCP is answered line by line only where offered; a usable line without rtcp-mux makes the
// offer unanswerable, a rejected one does not matter.
TEST(SdpNegotiation, AnswersRtcpRsizeOnlyWhenOfferedAndNeedsRtcpMux) {
  // The session part shared by the cases. It bundles mids a and v, so each case has to append the
  // audio line first and then the video line.
  const std::string head =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE a v\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:passwordpasswordpassword\r\n"
      "a=fingerprint:sha-256 AB:CD\r\na=setup:actpass\r\n";
  // The attributes are spliced in as they are, so each one passed must end with its own line break
  // or it would run into the rtpmap line.
  auto audio = [](std::string attributes) {
    return "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\n" + attributes +
           "a=rtpmap:111 opus/48000/2\r\n";
  };
  // Passing port 0 without bundle-only turns this into a rejected line.
  auto video = [](std::string attributes, int port = 9) {
    return "m=video " + std::to_string(port) + " UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:v\r\n" +
           attributes + "a=rtpmap:96 VP8/90000\r\n";
  };
  const struct {
    const char* name;
    std::string offer;
    std::optional<std::vector<bool>> rsize;  // per answered line; nothing: refused
  } cases[] = {
      {"both offered", head + audio("a=rtcp-mux\r\na=rtcp-rsize\r\n") + video("a=rtcp-mux\r\na=rtcp-rsize\r\n"),
       std::vector<bool>{true, true}},
      {"none offered", head + audio("a=rtcp-mux\r\n") + video("a=rtcp-mux\r\n"), std::vector<bool>{false, false}},
      {"one line offers it", head + audio("a=rtcp-mux\r\n") + video("a=rtcp-mux\r\na=rtcp-rsize\r\n"),
       std::vector<bool>{false, true}},
      {"a line without rtcp-mux", head + audio("a=rtcp-mux\r\n") + video("a=rtcp-rsize\r\n"), std::nullopt},
      {"a rejected line without rtcp-mux", head + audio("a=rtcp-mux\r\n") + video("", 0),
       std::vector<bool>{false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = SdpOffer::from_sdp_string(c.offer);
    ASSERT_TRUE(offer) << offer.error();
    // A new Negotiation for each case, so that state from an accepted offer cannot hide what a
    // refused one leaves behind.
    Negotiation n(full_config(), local_transport());
    auto answer = n.accept_offer(*offer);
    if (!c.rsize) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, "media line v is offered without rtcp-mux");
      EXPECT_TRUE(n.media().empty()) << "a refused offer changes nothing";
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().message;
    auto written = sdp::parse(answer->to_sdp_string());
    ASSERT_TRUE(written);
    ASSERT_EQ(written->media.size(), c.rsize->size());
    for (std::size_t i = 0; i < c.rsize->size(); ++i) {
      // A rejected line keeps its place in the answer, so the sizes still agree, but its RTCP
      // flags carry no meaning. The false listed for it in the table is only a filler that keeps
      // the indices aligned.
      if (written->media[i].rejected()) continue;
      EXPECT_EQ(written->media[i].rtcp_rsize, (*c.rsize)[i]) << i;
      EXPECT_TRUE(written->media[i].rtcp_mux) << i;
    }
  }
}

// An offerer with one video line, one audio line and two channels, stopped after the offer is
// made. The result holds the offer to send and the pending state to keep until the answer arrives;
// tests should check applied before using either.
struct OfferResult {
  Negotiation offerer{full_config(), local_transport("10.0.0.1:5000")};
  Mid video, audio;
  ChannelId control = 0, lossy = 0;
  std::optional<std::pair<SdpOffer, SdpPendingOffer>> applied;

  explicit OfferResult(Direction direction) {
    auto change = offerer.change();
    // The three rids make this a simulcast line when sending; the order given here is the order
    // expected in the offer and in send_rids.
    video = change.add_media(MediaKind::Video, direction, SimulcastSend{{"0", "1", "2"}});
    audio = change.add_media(MediaKind::Audio, direction);
    control = change.add_channel({"control", true, std::nullopt, "", false});
    // The 0 is max_retransmits, which differs from the empty value of the channel above: zero
    // forbids retransmission, while empty sets no such limit.
    lossy = change.add_channel({"control-lossy", false, 0, "", false});
    applied = change.apply();
  }
};

TEST(SdpNegotiation, OwnOfferParsesBackEqual) {
  OfferResult r(Direction::SendOnly);
  ASSERT_TRUE(r.applied);
  const auto& offer = r.applied->first;
  auto text = offer.to_sdp_string();
  auto parsed = SdpOffer::from_sdp_string(text);
  ASSERT_TRUE(parsed) << parsed.error();
  // Compares the whole description, so a field that the writer drops or the parser misreads fails
  // here even if no check below names it.
  EXPECT_EQ(parsed->description, offer.description);
  const auto& sd = parsed->description;
  ASSERT_EQ(sd.media.size(), 3u);
  EXPECT_EQ(sd.bundle()->mids, (std::vector<std::string>{"0", "1", "2"}));
  const auto& v = sd.media[0];
  EXPECT_EQ(v.direction, Direction::SendOnly);
  ASSERT_TRUE(v.simulcast);
  EXPECT_EQ(v.simulcast->send, (std::vector<std::vector<std::string>>{{"0"}, {"1"}, {"2"}}));
  EXPECT_EQ(v.rids.size(), 3u);
  EXPECT_TRUE(v.ssrcs.empty());  // simulcast streams are told apart by rid
  // The configuration has 14 entries; without Opus 13 remain, and each takes two formats, its own
  // and its RTX: 13 * 2 = 26.
  EXPECT_EQ(v.fmt.size(), 26u);  // 13 video entries, each with RTX
  EXPECT_EQ(v.format(127)->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
  EXPECT_EQ(v.format(121)->fmtp, "apt=127");
  const auto& a = sd.media[1];
  EXPECT_EQ(a.fmt, (std::vector<std::string>{"111", "112"}));
  EXPECT_EQ(a.format(111)->fmtp, "minptime=10;useinbandfec=1");
  ASSERT_EQ(a.ssrc_groups.size(), 1u);  // a single stream with its repair stream
  EXPECT_EQ(a.ssrc_groups[0].semantics, "FID");
  EXPECT_EQ(sd.media[2].kind, MediaKind::Application);
  EXPECT_EQ(sd.media[2].sctp_port, 5000);
  EXPECT_EQ(r.control, 0);
  EXPECT_EQ(r.lossy, 1);
  EXPECT_EQ(r.offerer.channels().size(), 2u);
  // Checks that a limit of zero is stored as a value and not mistaken for an unset one.
  EXPECT_EQ(r.offerer.channels()[1].second.max_retransmits, 0);
}

TEST(SdpNegotiation, OfferAndAnswerBetweenTwoOfOurOwn) {
  OfferResult r(Direction::SendOnly);
  ASSERT_TRUE(r.applied);
  Negotiation answerer(full_config(), local_transport("10.0.0.2:6000"));
  auto answer = answerer.accept_offer(r.applied->first);
  ASSERT_TRUE(answer) << answer.error().message;
  // The offerer only sends, so the answerer only receives, and the rids offered for sending become
  // the ones it expects to receive.
  EXPECT_EQ(answerer.media()[0].direction, Direction::RecvOnly);
  EXPECT_EQ(answerer.media()[0].recv_rids, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(answerer.media()[0].ssrc, 0u);  // nothing to send

  auto parsed_answer = SdpAnswer::from_sdp_string(answer->to_sdp_string());
  ASSERT_TRUE(parsed_answer);
  // The pending half is moved in because this exchange is finished with it; the offer half stays
  // readable.
  auto done = r.offerer.accept_answer(std::move(r.applied->second), *parsed_answer);
  ASSERT_TRUE(done) << done.error().message;
  // The offerer's media appears only once the answer is accepted, so the lines are reported as
  // added here and not when the offer was made.
  EXPECT_EQ(done->media_added, (std::vector<Mid>{"0", "1"}));
  EXPECT_TRUE(done->application_added);
  EXPECT_EQ(r.offerer.media()[0].send_rids, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(r.offerer.media()[0].direction, Direction::SendOnly);
  // The two sides must end up with opposite DTLS roles; with equal roles both would wait or both
  // would start the handshake.
  EXPECT_EQ(r.offerer.dtls_client(), false);
  EXPECT_EQ(answerer.dtls_client(), true);
  EXPECT_EQ(r.offerer.remote()->credentials, answerer.local_transport().credentials);
  ASSERT_EQ(r.offerer.remote()->candidates.size(), 1u);

  // Both sides hold the same payload table: every offered entry, with its RTX partner.
  auto ours = r.offerer.payload_table(), theirs = answerer.payload_table();
  // 13 video entries plus Opus. RTX payloads are not rows of their own but sit in the resend field
  // of the entry they repair.
  ASSERT_EQ(ours.size(), 14u);
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(r.offerer.payload(106)->format.profile_id, 2);
  EXPECT_EQ(r.offerer.payload(106)->resend, 110);
  EXPECT_EQ(r.offerer.payload(111)->resend, 112);
  EXPECT_EQ(r.offerer.media()[0].extensions.lookup(5), Extension::AbsoluteCaptureTime);
}

// Each case spoils a good answer in one way and expects a refusal that leaves the offerer
// unchanged, so that the same pending offer can still be completed afterwards.
TEST(SdpNegotiation, AnswersThatDoNotFitThePendingOfferAreRefused) {
  OfferResult r(Direction::SendOnly);
  Negotiation answerer(full_config(), local_transport("10.0.0.2:6000"));
  auto answer = *answerer.accept_offer(r.applied->first);
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Those that
    // remove transport data do so on every line, since otherwise another bundled line could still
    // supply it.
    void (*mutate)(sdp::SessionDescription&);
  } cases[] = {
      {"missing line", [](sdp::SessionDescription& sd) { sd.media.pop_back(); }},
      {"other mid", [](sdp::SessionDescription& sd) { sd.media[0].mid = std::string(1, 'x'); }},
      {"no credentials", [](sdp::SessionDescription& sd) { for (auto& m : sd.media) m.ice_pwd.reset(); }},
      {"no fingerprint", [](sdp::SessionDescription& sd) { for (auto& m : sd.media) m.fingerprint.reset(); }},
      {"actpass", [](sdp::SessionDescription& sd) { for (auto& m : sd.media) m.setup = sdp::Setup::ActPass; }},
  };
  for (const auto& c : cases) {
    auto bad = answer;
    c.mutate(bad.description);
    // Passes the pending offer without moving it, because the following cases and the final accept
    // need it again.
    EXPECT_FALSE(r.offerer.accept_answer(r.applied->second, bad)) << c.name;
  }
  EXPECT_TRUE(r.offerer.media().empty());
  // The untouched answer is accepted, which shows that the refusals above came from the mutations
  // and not from the setup.
  EXPECT_TRUE(r.offerer.accept_answer(r.applied->second, answer));
}

TEST(SdpNegotiation, H264MatchesProfileAndPacketizationMode) {
  // The local entry is constrained baseline, packetization mode 1. In 0x42e01f the bytes are the
  // profile (42), the constraint flags (e0) and the level (1f, which is 31 for level 3.1).
  PayloadParams cb;
  cb.codec = Codec::H264;
  cb.clock_rate = 90000;
  cb.format.packetization_mode = 1;
  cb.format.profile_level_id = 0x42e01f;
  // One offered format and whether it fits the entry above. 0x42e034 differs only in the level
  // byte and matches, while 0x42001f lacks the constraint flags and does not. An absent mode
  // counts as mode 0, so it does not match mode 1.
  struct Case {
    std::optional<std::uint32_t> plid;
    std::optional<std::uint8_t> mode;
    bool matches;
  } cases[] = {
      {0x42e01f, 1, true},
      {0x42e034, 1, true},   // another level of the same profile
      {0x4d801f, 1, true},   // constrained baseline written as main with constraint_set0
      {0x42e01f, 0, false},  // packetization mode differs
      {0x42e01f, std::nullopt, false},
      {0x42001f, 1, false},  // baseline without the constraint
      {0x64001f, 1, false},
      {std::nullopt, 1, false},  // the default is baseline
  };
  for (const auto& c : cases) {
    FormatParams f;
    f.profile_level_id = c.plid;
    f.packetization_mode = c.mode;
    // The fallbacks 0 and 255 serve only the failure message, marking an unset field; the
    // comparison itself receives the optionals.
    EXPECT_EQ(codec_matches(cb, Codec::H264, 90000, std::nullopt, f), c.matches)
        << std::hex << c.plid.value_or(0) << " mode " << int(c.mode.value_or(255));
  }
  // The format is the matching one and only the clock rate differs, so 8000 against 90000 alone
  // must cause the mismatch.
  EXPECT_FALSE(codec_matches(cb, Codec::H264, 8000, std::nullopt, FormatParams::parse("packetization-mode=1;profile-level-id=42e01f")));
}

TEST(PeerConfigRecord, StandardEntriesAndFeedback) {
  auto c = full_config();
  std::vector<int> pts;
  for (const auto& p : c.codecs) pts.push_back(p.pt);
  // Follows the order in which full_config enables the codecs, with the added 106 after the
  // standard video entries and Opus last. RTX numbers are absent because they belong to their
  // primaries.
  EXPECT_EQ(pts, (std::vector<int>{127, 125, 108, 124, 123, 35, 114, 102, 98, 100, 45, 96, 106, 111}));
  for (const auto& p : c.codecs) {
    EXPECT_TRUE(p.fb_transport_cc) << int(p.pt);
    bool video = is_video(p.codec);
    // For video all three feedback kinds must be set. For audio the check is weaker: it passes as
    // soon as one of the three is missing.
    EXPECT_EQ(p.fb_pli && p.fb_fir && p.fb_remb, video) << int(p.pt);
    if (video) {
      // These two parameters belong to Opus, so a video entry that carries either would write a
      // wrong fmtp line.
      EXPECT_FALSE(p.format.min_ptime || p.format.use_inband_fec) << int(p.pt);
    }
  }
  // Opus is already in the table from full_config; enabling it again must not add a second entry.
  c.enable_opus();
  EXPECT_EQ(std::count_if(c.codecs.begin(), c.codecs.end(), [](const auto& p) { return p.codec == Codec::Opus; }), 1);
  // Zero is refused and the buffer size keeps its earlier value of 50.
  EXPECT_FALSE(c.set_audio_send_buffer(0));
  EXPECT_EQ(c.audio_send_buffer, 50u);
  // Unlike the setter above, a low count is raised and not refused: 10 reads back as 100.
  c.set_stream_packet_count(10);
  EXPECT_EQ(c.stream_packet_count, 100u);
  EXPECT_EQ(ExtensionMap::standard().id_of(Extension::VideoOrientation), 13);
  EXPECT_EQ(FormatParams::parse("minptime=10;useinbandfec=1").to_string(), "minptime=10;useinbandfec=1");
}

}  // namespace
}  // namespace tavimo::rtc

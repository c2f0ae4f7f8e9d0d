#pragma once
// Applying the answers to a transmission's offer: the media server's and each direct viewer's. The
// answer sets the payload types the payloaders write, and the first media-server answer starts the
// publish pipeline.
#include <gst/gst.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/publish_pipeline.hpp"
#include "app/session/payload_lookup.hpp"
#include "app/session/session_error.hpp"
#include "client/peer/peer.hpp"
#include "protocol/color.hpp"
#include "rtc/rtc.hpp"

namespace tavimo::capture {

inline constexpr std::string_view kNoRelayVariable = "TAVIMO_TEST_P2P_NO_RELAY";
inline constexpr std::string_view kRelayVariable = "TAVIMO_TEST_P2P_RELAY";

// H.265 Main 10 is wanted when the published transfer is PQ or HLG.
bool wants_main10(const protocol::ColorSpec& color);

// What one answer negotiated.
struct AnswerPayloads {
  std::uint8_t video = 0;
  std::optional<std::uint8_t> audio;  // with audio asked for and Opus negotiated
  std::string audio_text;             // ", áudio 111", " (sem áudio: …)" or empty
};

// Applies the answer to the peer's pending offer and looks up the payload types; the peer's and the
// lookup's errors as the session's media error.
std::expected<AnswerPayloads, session::SessionError> apply_answer(client::Peer& peer, std::string_view sdp,
                                                                  settings::VideoCodec codec, bool main10,
                                                                  bool audio);

// Logs the payload type the answer gave the video, and warns when Main 10 was wanted but not negotiated.
void negotiated_payload_note(client::Peer& peer, std::optional<std::uint8_t> pt, bool main10_wanted);

// The answer without its relay candidate lines.
std::string without_relay_candidates(std::string_view sdp);
// Whether direct answers lose their relay candidates (the test switches, read once per process).
bool direct_relay_suppressed();

// The media-server side of a leg that an answer writes.
struct SfuAnswerTarget {
  client::Peer& peer;
  PublishPipeline& pipeline;
  settings::VideoCodec codec;
  protocol::ColorSpec color;
  const std::vector<std::string>& rids;  // the ladder's, with two or more layers
  bool& audio;                           // cleared when the answer has no Opus
  std::optional<std::uint8_t>& video_payload_type;
  std::optional<std::uint8_t>& audio_payload_type;
  bool& started;
  std::function<void()> wake;  // for the pipeline's bus
};

// The media server's answer: payload types onto the payloaders, and on the first answer PLAYING and the
// bus. Returns the session line.
std::expected<std::string, session::SessionError> answer_accepted(SfuAnswerTarget target, std::string_view sdp);

// What a direct viewer's answer negotiated, and its session line. The light payload is none when the
// answer has no payload of the light layer's codec; the leg's audio flag stays as it is.
struct DirectAnswer {
  AnswerPayloads payloads;
  std::optional<std::uint8_t> light;
  std::string line;
};
// A direct viewer's answer (relay candidates dropped under the test switches); touches no pipeline.
std::expected<DirectAnswer, session::SessionError> direct_answer_accepted(client::Peer& peer, std::uint64_t epoch,
                                                                          std::string_view sdp,
                                                                          settings::VideoCodec codec,
                                                                          protocol::ColorSpec color,
                                                                          std::optional<settings::VideoCodec> light_codec,
                                                                          bool audio);

// Sets "pt" on the payloaders: "pay", or "pay_" and each rid; missing elements are skipped.
void set_payloader_types(GstElement* pipeline, const std::vector<std::string>& rids, std::uint8_t pt);

}  // namespace tavimo::capture

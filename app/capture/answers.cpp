/*
 * Applies the remote side's SDP answer to a peer and carries the negotiated payload types into the
 * sending side. Both entry points share one path: the peer accepts the answer, its negotiated
 * media is read, and the video payload is looked up for the codec and bit depth. The direct path
 * may first filter relay candidates and only returns the payloads; the SFU path also writes them
 * into the running or waiting pipeline and, on the first answer, starts it. Missing video is an
 * error, missing audio is not.
 */
#include "app/capture/answers.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/capture/texts.hpp"
#include "app/capture/transmit_leg.hpp"

namespace tavimo::capture {

namespace {

// An element that is not in the pipeline is skipped silently. The lookup returns a new reference,
// hence the unref.
void set_pt(GstElement* pipeline, const std::string& name, std::uint8_t pt) {
  GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name.c_str());
  if (element == nullptr) return;
  // g_object_set is variadic and reads this property as a guint, so the cast states the type it
  // expects.
  g_object_set(element, "pt", static_cast<guint>(pt), nullptr);
  gst_object_unref(element);
}

// Looks at the word after "typ", not for "relay" anywhere in the line: "... typ relay ..." is
// true, "... typ host ..." is false, and a line that ends at "typ" is false.
bool is_relay_candidate(std::string_view line) {
  if (!line.starts_with("a=candidate:")) return false;
  std::size_t pos = 0;
  bool after_typ = false;
  while (pos < line.size()) {
    const auto end = line.find(' ', pos);
    const auto token = line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (after_typ) return token == "relay";
    after_typ = token == "typ";
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

}  // namespace

// PQ and HLG are the HDR transfers, and they call for 10-bit video; other transfers stay with 8
// bits.
bool wants_main10(const protocol::ColorSpec& color) {
  return color.transfer == protocol::ColorTransfer::Pq || color.transfer == protocol::ColorTransfer::Hlg;
}

std::expected<AnswerPayloads, session::SessionError> apply_answer(client::Peer& peer, std::string_view sdp,
                                                                  settings::VideoCodec codec, bool main10,
                                                                  bool audio) {
  // Must come first: the negotiated media read below exists only once the peer has taken the
  // answer.
  if (auto applied = peer.accept_answer(sdp); !applied) return std::unexpected(session::SessionError::from_leg(applied.error()));
  const auto media = session::negotiated_media(peer);
  auto video = session::find_entries_for_kind(media, codec, main10);
  if (!video) return std::unexpected(session::SessionError::from_leg(video.error()));
  AnswerPayloads payloads;
  payloads.video = *video;
  if (audio) {
    auto opus = session::find_entry_by_code(media, session::MediaSide::Audio, rtc::Codec::Opus);
    // Without Opus the call still succeeds, with audio left empty and the reason put into the
    // text, so video can go on alone.
    if (opus) {
      payloads.audio = *opus;
      payloads.audio_text = fmt::format(fmt::runtime(texts::kAnswerAudio), *opus);
    } else {
      payloads.audio_text = fmt::format(fmt::runtime(texts::kAnswerNoAudio), opus.error().to_string());
    }
  }
  return payloads;
}

// Only logs. A fallback from Main 10 to Main is a warning, not an error, and sending continues
// with that payload.
void negotiated_payload_note(client::Peer& peer, std::optional<std::uint8_t> pt, bool main10_wanted) {
  if (!pt) return;
  const auto params = peer.codec_params(*pt);
  // Profile 2 is Main 10 in H.265.
  const bool main10 = params && params->codec == rtc::Codec::H265 && params->format.profile_id == 2;
  spdlog::info("payload do vídeo negociado pt={} main10={}", *pt, main10);
  if (main10_wanted && !main10) spdlog::warn("H.265 Main 10 não negociado pelo outro lado: enviando no payload Main pt={}", *pt);
}

std::string without_relay_candidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    const auto next = end == std::string_view::npos ? sdp.size() : end + 1;
    auto line = sdp.substr(pos, next - pos);
    // The line end is stripped just for the test, otherwise a final "relay" followed by a carriage
    // return would not match. Kept lines are copied with their original ending, and a last line
    // without a newline is handled too.
    auto bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (!is_relay_candidate(bare)) out += line;
    pos = next;
  }
  return out;
}

bool direct_relay_suppressed() {
  // Read once and kept for the life of the process, so later changes of the environment have no
  // effect. Relays are suppressed when the first variable is "1", unless the second one is "1" as
  // well, which wins.
  static const bool suppressed = environment_value(kNoRelayVariable) == std::optional<std::string_view>("1") &&
                                 environment_value(kRelayVariable) != std::optional<std::string_view>("1");
  return suppressed;
}

std::expected<DirectAnswer, session::SessionError> direct_answer_accepted(client::Peer& peer, std::uint64_t epoch,
                                                                          std::string_view sdp,
                                                                          settings::VideoCodec codec,
                                                                          protocol::ColorSpec color,
                                                                          std::optional<settings::VideoCodec> light_codec,
                                                                          bool audio) {
  const bool main10 = wants_main10(color);
  // Filtering happens before the peer sees the answer, so it never learns of the removed
  // candidates.
  const std::string filtered = direct_relay_suppressed() ? without_relay_candidates(sdp) : std::string(sdp);
  auto payloads = apply_answer(peer, filtered, codec, main10, audio);
  if (!payloads) return std::unexpected(payloads.error());
  negotiated_payload_note(peer, payloads->video, main10);
  DirectAnswer answer{*payloads, std::nullopt, {}};
  if (light_codec) {
    // The light stream is optional: if its codec was not negotiated, the answer is still accepted
    // and light stays empty. It is looked up without Main 10, whatever the main video uses.
    if (auto light = session::find_entries_for_kind(session::negotiated_media(peer), *light_codec, false)) {
      answer.light = *light;
    }
  }
  answer.line = fmt::format(fmt::runtime(texts::kDirectAnswerAccepted), epoch, payloads->video, payloads->audio_text);
  return answer;
}

// With fewer than two rids there is one payloader, "pay"; with more, each layer has its own, so
// rids "h" and "l" set "pay_h" and "pay_l" to the same payload type.
void set_payloader_types(GstElement* pipeline, const std::vector<std::string>& rids, std::uint8_t pt) {
  if (pipeline == nullptr) return;
  if (rids.size() < 2) {
    set_pt(pipeline, "pay", pt);
    return;
  }
  for (const auto& rid : rids) set_pt(pipeline, "pay_" + rid, pt);
}

std::expected<std::string, session::SessionError> answer_accepted(SfuAnswerTarget target, std::string_view sdp) {
  const bool main10 = wants_main10(target.color);
  auto payloads = apply_answer(target.peer, sdp, target.codec, main10, target.audio);
  if (!payloads) return std::unexpected(payloads.error());
  negotiated_payload_note(target.peer, payloads->video, main10);
  target.video_payload_type = payloads->video;
  // Set before the pipeline starts playing below, so the first packets already carry the
  // negotiated number.
  set_payloader_types(target.pipeline.pipeline, target.rids, payloads->video);
  if (target.audio) {
    if (payloads->audio) {
      target.audio_payload_type = payloads->audio;
      if (target.pipeline.pipeline != nullptr) set_pt(target.pipeline.pipeline, "apay", *payloads->audio);
    } else {
      // The other side took no Opus, so audio is switched off for this target.
      target.audio = false;
    }
  }
  // Later answers only update the payload types. The flag is set after both the state change and
  // the bus succeed, so a failure in either leaves it unset.
  if (!target.started) {
    if (auto playing = set_pipeline_state(target.pipeline.pipeline, GST_STATE_PLAYING); !playing) {
      return std::unexpected(session::SessionError::with_text(session::SessionError::Kind::Gst, playing.error()));
    }
    if (auto bus = attach_pipeline_bus(target.pipeline, target.wake); !bus) return std::unexpected(bus.error());
    target.started = true;
  }
  return fmt::format(fmt::runtime(texts::kAnswerAccepted), payloads->video, payloads->audio_text);
}

}  // namespace tavimo::capture

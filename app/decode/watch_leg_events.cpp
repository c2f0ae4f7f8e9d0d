/*
 * Applies one event of a stream's peer to its leg and tells the caller, through DriveOutcome, what
 * changed. handle_peer_event dispatches by event type: media packets go by codec to the audio or
 * video path, channel data is decoded and goes to control_message, and statistics land in the
 * status entry. Both media paths keep the payload for clips before they push the rebuilt packet to
 * a pipeline. Measured round trips also set how long the reorder buffer waits. Input latency
 * depends on an earlier pong, since only a pong yields the clock offset that turns host times into
 * local ones.
 */
#include "app/decode/watch_leg_events.hpp"

// g++ 12 at -O2 takes the engaged flag of the packet's codec for maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gst/gst.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "app/decode/audio_arrival.hpp"
#include "app/decode/common/av1_obu.hpp"
#include "app/decode/common/keyframe.hpp"
#include "app/decode/common/rtp_packet.hpp"
#include "app/decode/playout.hpp"
#include "app/decode/texts.hpp"
#include "app/decode/watch_recovery.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/overloaded.hpp"

namespace tavimo::decode {

namespace {

using Message = protocol::ControlMessage;

// Brings a 128-bit result back into 64 bits by clamping it to the nearest limit, so an extreme
// timestamp from the host cannot wrap round to the opposite sign.
std::int64_t saturate(__int128 v) {
  constexpr __int128 lo = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

// A negative duration counts as 0; cast to unsigned as it is, it would become a huge number.
std::uint64_t micros(core::Duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
}

// The fixed RTP header, added to the payload size in the byte counters; header extensions are not
// counted.
constexpr std::uint32_t kRtpHeaderBytes = 12;

// Video RTP: counted always, then (unless the decoder gave up) the decoder checked, the packet stamped,
// kept for clips, reordered and pushed.
void video_packet(LegContext& c, rtc::MediaRtpPacket& p, std::optional<rtc::Codec> codec, DriveOutcome& out) {
  WatchLeg& leg = c.leg;
  auto& media = leg.media;
  auto& counters = leg.tick.counters;
  // The signed difference keeps the order across the 32-bit wrap: after 0xFFFFFFF0, a timestamp of
  // 0x10 is 32 ahead and counts as newer, while a late packet gives a negative difference and
  // leaves the value alone.
  if (!counters.newest_video_rtp || static_cast<std::int32_t>(p.timestamp - *counters.newest_video_rtp) >= 1)
    counters.newest_video_rtp = p.timestamp;
  ++leg.core.status.packets;
  if (p.marker) ++counters.marker_frames;
  counters.video_bytes += p.payload.size() + kRtpHeaderBytes;
  // The counters above run first, so traffic still shows for a stream that cannot be decoded.
  if (leg.decoder_given_up) return;

  const auto video_codec = codec ? video_codec_of(*codec) : std::nullopt;
  // A new payload type needs a new pipeline, which can only begin at a keyframe. Until a packet
  // starts one, or while the codec is unknown, packets of the new type are dropped and the old
  // pipeline stays. Once it does, the old pipeline is destroyed here and the block below starts
  // its successor with this same packet.
  if (media.video && media.video->payload_type != p.payload_type) {
    if (!video_codec || !payload_starts_keyframe(*video_codec, p.payload)) return;
    core::log::info(texts::kNewPayload, {{"stream", leg.stream()}, {"pt", p.payload_type}});
    media.video.reset();
  }
  if (!media.video) {
    // The starter is expected to fill `media.video` itself, so success without a pipeline is
    // treated as a failure too. Either way the leg gives up for good as far as this path goes:
    // later packets return right after the counters.
    auto started = c.start_decoder(p.payload_type, c.now);
    if (!started || !media.video) {
      core::log::warn(texts::kDecoderStartFailed,
                      {{"stream", leg.stream()}, {"err", started ? std::string("sem pipeline") : started.error()}});
      leg.decoder_given_up = true;
      media.watchdog.exhausted = true;
      // An unsupported-codec state already says more than the general error, so it is kept.
      if (!std::holds_alternative<session::ViewerState::UnsupportedCodec>(media.status.state.value)) {
        media.status.state.value = session::ViewerState::Error{texts::kCannotDecode};
        media.status.failure_reason = "decoder_start_failed";
      }
      out.status_changed = true;
      return;
    }
    // Reported for the first pipeline only; a restart after a payload change or a failure does not
    // raise it again.
    if (!leg.decoded_once) {
      leg.decoded_once = true;
      out.first_decoder_start = true;
    }
    out.status_changed = true;
  }

  VideoReceivePipeline& video = *media.video;
  // Taken before the payload is moved out below, after which `p.payload` no longer holds the data.
  const auto size = static_cast<std::uint32_t>(p.payload.size() + kRtpHeaderBytes);
  if (video.trace && video.trace->active()) {
    std::optional<core::WallTime> capture;
    if (p.abs_capture_time) capture = ntp_wall_time(p.abs_capture_time->ntp);
    video.trace->stamp_packet(p.timestamp, p.marker, size, capture, c.now, c.host.clock().wall_now());
  }
  // The clip buffer shares this payload instead of copying it. It is const, so the AV1 rewrite
  // below goes into a separate vector and clips keep the bytes as they arrived.
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(p.payload));
  watch_packet_buffer_push(leg.core.clip, c.now, p.sequence, p.timestamp, p.marker, payload, c.host.clip_length());
  std::optional<std::vector<std::uint8_t>> rewritten;
  // An unknown codec is handled as H264, meaning no rewrite. If the AV1 rewrite yields nothing,
  // the original payload is sent on.
  if (video_codec.value_or(VideoCodec::H264) == VideoCodec::Av1) rewritten = av1_obu_elements(*payload);
  auto bytes = build_rtp_packet(p.payload_type, p.marker, p.sequence, p.timestamp, p.ssrc,
                                rewritten ? std::span<const std::uint8_t>(*rewritten) : std::span<const std::uint8_t>(*payload));

  // Reads and clears the flag in one atomic step, so one loss is acted on once and a loss flagged
  // right afterwards is still there for the next packet.
  const bool loss = video.gate && video.gate->loss_seen.exchange(false, std::memory_order_acq_rel);
  const bool awaiting = video.gate && video.awaiting_keyframe();
  leg.released.clear();
  // One push may release no packet, or several when this one fills a gap. The vector belongs to
  // the leg so that its capacity is reused, and it has to be empty on entry.
  media.reorder.push(std::move(bytes), c.now, leg.released);
  if (!push_video_packets(media, c.options.push, leg.released, c.now)) {
    record_watch_failure(media, c.peer, "decoder_flow_failed", true, c.now);
    out.status_changed = true;
  }
  leg.released.clear();
  // Frames left out as late leave a gap the decoder waits on: the keyframe is asked for at once, not once
  // the jitter buffer has given up on the missing packets.
  const bool late = media.late.dropped() != media.late_answered;
  // Waiting for a keyframe asks for one only in low-latency mode; a loss or late frames ask in
  // both modes. The late count is marked as answered only when the request reports success, so
  // otherwise the next packet tries again.
  if ((loss || late || (awaiting && leg.low_latency())) && watch_keyframe_request(media, c.peer, c.now))
    media.late_answered = media.late.dropped();
}

void audio_packet(LegContext& c, rtc::MediaRtpPacket& p, DriveOutcome& out) {
  WatchLeg& leg = c.leg;
  auto& media = leg.media;
  // A missing pipeline is started by the packet that finds it missing, unless audio is disabled or
  // the backoff still has time to run.
  if (!media.audio && !leg.audio_disabled && media.audio_backoff.due(c.now)) {
    // A starter given in the options takes the place of the standard one.
    auto started = c.options.audio_starter ? c.options.audio_starter(p.payload_type, media.clock)
                                           : start_audio_receive_pipeline(p.payload_type, media.clock);
    if (started) {
      media.audio = std::move(*started);
      // A fresh pipeline knows nothing of the viewer's settings, so mute and volume are applied at
      // once, with the volume held to 0 to 1.
      if (media.audio->volume)
        g_object_set(media.audio->volume, "mute", leg.core.muted ? TRUE : FALSE, "volume",
                     static_cast<double>(std::clamp(leg.core.volume, 0.0f, 1.0f)), nullptr);
      media.audio_backoff.last_start = c.now;
      media.audio_backoff.next_attempt.reset();
      // Arrival errors noted so far were measured on an earlier pipeline, so the anchor starts
      // over.
      leg.tick.anchor.restart();
      leg.core.status.audio_started = true;
      out.status_changed = true;
    } else if (started.error().kind == PipelineError::Kind::StartFailed) {
      // Only a failed start is worth repeating, after a growing or fixed delay set by the backoff.
      // The other error kinds disable audio in the branch below and report no retry time.
      const auto delay = media.audio_backoff.next(c.now);
      out.audio_message = started.error().text();
      out.audio_retry = std::chrono::duration_cast<std::chrono::seconds>(delay);
    } else {
      leg.audio_disabled = true;
      out.audio_message = started.error().text();
      out.audio_retry.reset();
    }
  }

  // Read before the move, because the byte counter at the end still needs it.
  const std::size_t length = p.payload.size();
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(p.payload));
  BufferedPacket kept;
  kept.arrival = c.now;
  kept.payload = payload;
  kept.length = length;
  kept.rtp_timestamp = p.timestamp;
  kept.sequence = p.sequence;
  kept.marker = p.marker;
  // Kept whether or not a pipeline runs, so clips have sound even while playback is disabled or
  // waiting to retry.
  packet_buffer_push_audio(leg.core.clip, std::move(kept), c.now, c.host.clip_length());

  if (media.audio) {
    auto bytes = build_rtp_packet(p.payload_type, p.marker, p.sequence, p.timestamp, p.ssrc, *payload);
    // A refused packet stops the pipeline and reports when the next start is due. The clock offset
    // is read only after an accepted push, while the pipeline is still there.
    if (!c.options.push(media.audio->source, std::move(bytes))) {
      const auto delay = stop_watch_decoder(media, c.now);
      out.audio_message = texts::kAudioRefused;
      out.audio_retry = std::chrono::duration_cast<std::chrono::seconds>(delay);
      out.status_changed = true;
    } else if (auto error = audio_clock_offset_ms(*media.audio, p.timestamp, media.clock.running_time_now())) {
      leg.tick.anchor.note_error(*error);
    }
  }
  leg.tick.counters.audio_bytes += length + kRtpHeaderBytes;
  leg.tick.counters.newest_audio_rtp = p.timestamp;
}

void media_packet(LegContext& c, rtc::MediaRtpPacket& p, DriveOutcome& out) {
  const auto codec = c.peer.codec_of_payload(p.payload_type);
  // Everything but Opus takes the video path, including payload types the peer does not know.
  const bool audio = codec == rtc::Codec::Opus;
  if (p.sender_clock) store_clock_mapping(audio ? c.leg.tick.audio_mapping : c.leg.tick.video_mapping, *p.sender_clock);
  if (audio) audio_packet(c, p, out);
  else video_packet(c, p, codec, out);
}

void control_message(LegContext& c, const Message& message, DriveOutcome& out) {
  WatchLeg& leg = c.leg;
  auto& control = leg.core.status.control_status;
  auto& readings = leg.tick.control;
  // Tells whether the leg has ever had remote control. Most of the control status is written only
  // then, while the cursor is tracked for plain viewers too.
  const bool controlled = readings.ever;
  std::visit(
      core::Overloaded{
          [](const Message::Ping&) {},
          [&](const Message::Pong& pong) {
            auto& pings = readings.pings;
            // A pong counts only if its ping is still listed. The ping is removed on the match, so
            // a duplicate or very late pong is ignored.
            auto it = std::find_if(pings.begin(), pings.end(), [&](const TickPing& p) { return p.seq == pong.seq; });
            if (it == pings.end()) return;
            const TickPing ping = *it;
            pings.erase(it);
            const core::Duration round_trip = c.now - ping.at;
            control.ping_rtt_ms =
                static_cast<float>(std::chrono::duration<double>(round_trip).count() * 1000.0);
            if (!controlled) return;
            control.clock_offset_us = control_clock_offset_us(pong.host_us, ping.sent_us, round_trip);
            ++control.pongs_received;
            out.status_changed = true;
          },
          [&](const Message::Injected& injected) {
            if (!leg.core.control) return;
            auto& sent = leg.core.control->sent_inputs;
            // Matched by sequence number and removed, as with pings, so each sent input is
            // measured at most once.
            auto it = std::find_if(sent.begin(), sent.end(),
                                   [&](const session::SentInput& s) { return s.seq == injected.seq; });
            if (it == sent.end()) return;
            const session::SentInput input = *it;
            sent.erase(it);
            if (!controlled) return;
            // Without an offset the host's time cannot be compared with ours, so the input is
            // counted but not timed. With an offset of 500,000, an injection at host time
            // 1,520,000 is 1,020,000 here; sent at 1,000,000, it took 20 ms.
            if (control.clock_offset_us) {
              const std::int64_t local = local_injection_us(injected.host_us, *control.clock_offset_us);
              const float latency_ms = static_cast<float>(
                  static_cast<double>(static_cast<__int128>(local) - static_cast<__int128>(input.sent_us)) / 1000.0);
              readings.input_latency_ms.push_back(latency_ms);
              core::JsonWriter w;
              w.begin_object();
              w.key("kind").string("input_injected");
              w.key("ms").begin_object().key("guest_to_inject").number_f32(latency_ms).end_object();
              w.key("seq").integer(injected.seq);
              w.key("stream").integer(leg.stream());
              w.key("t_inject_host_us").integer(injected.host_us);
              w.key("t_inject_us").integer(local);
              w.key("t_sent_us").integer(input.sent_us);
              w.end_object();
              c.host.record_telemetry(w.take());
            }
            ++control.inputs_injected;
            out.status_changed = true;
          },
          [&](const Message::Rumble& rumble) {
            if (leg.core.control && c.options.vibration)
              c.options.vibration->set_pad_vibration(rumble.pad, rumble.left, rumble.right);
          },
          [&](const Message::GamepadUnavailable& m) {
            if (!controlled) return;
            // Only the first fault is passed on as a message; while one is recorded, later ones
            // just replace the stored reason.
            if (!control.controller_fault) out.controller_faults.emplace_back(controller_fault_text(m.reason));
            control.controller_fault = std::string(protocol::debug_text(m.reason));
            out.status_changed = true;
          },
          [&](const Message::InputBlocked& m) {
            if (!controlled) return;
            control.input_blocked = m.blocked;
            out.status_changed = true;
          },
          [&](const Message::InputRefused& m) {
            if (controlled) {
              control.last_refusal = std::string(protocol::debug_text(m.reason));
              control.last_refusal_at = c.now;
              ++control.input_refusals;
              out.status_changed = true;
            }
            core::log::info(texts::kInputRefused, {{"stream", leg.stream()}, {"reason", protocol::debug_text(m.reason)}});
          },
          [&](const Message::HostStats& m) {
            if (!controlled) return;
            control.host_stats = m.stats;
            control.host_stats_at = c.now;
            out.status_changed = true;
          },
          [&](const Message::CursorPos& m) {
            // Position and shape may arrive in either order, so whichever comes first creates the
            // cursor. `cursor_known` records that x and y are real and not the initial zeros.
            if (!leg.cursor) leg.cursor.emplace();
            readings.cursor_known = true;
            leg.cursor->x = m.x;
            leg.cursor->y = m.y;
            leg.cursor->visible = m.inside;
            leg.cursor->showing = m.shown;
            if (controlled) {
              control.cursor_visible = m.inside;
              control.cursor_showing = m.shown;
            }
            out.status_changed = true;
          },
          [&](const Message::CursorShape& m) {
            if (!leg.cursor) leg.cursor.emplace();
            // A new object replaces the old one instead of changing it, so a reader still holding
            // the previous shape sees it intact.
            leg.cursor->shape = std::make_shared<const Message::CursorShape>(m);
            readings.cursor_shape_known = true;
            if (controlled) control.cursor_shape_id = m.serial;
            out.status_changed = true;
          },
          [&](const auto&) {
            core::log::debug(texts::kControlIgnored, {{"stream", leg.stream()}, {"kind", message.kind_name()}});
          },
      },
      message.body);
}

// A measured round trip: shown, and the reorder buffer waits that long for a retransmission.
void note_round_trip(WatchLeg& leg, core::Duration rtt) {
  leg.core.status.rtt_ms = static_cast<float>(std::chrono::duration<double, std::milli>(rtt).count());
  leg.media.round_trip = rtt;
  leg.media.reorder.set_round_trip(rtt);
}

}  // namespace

// Assumes the host stamped its time halfway through the round trip. A ping sent at 1,000,000 with
// a 20 ms round trip reached it at about 1,010,000 of our time; a host stamp of 1,510,000 then
// gives an offset of 500,000. Positive means the host's clock is ahead.
std::int64_t control_clock_offset_us(std::uint64_t host_us, std::uint64_t sent_us, core::Duration round_trip) {
  const __int128 half = static_cast<__int128>(micros(round_trip)) / 2;
  return saturate(static_cast<__int128>(host_us) - (static_cast<__int128>(sent_us) + half));
}

// The inverse step: taking the offset off a host time gives the viewer's time.
std::int64_t local_injection_us(std::uint64_t host_us, std::int64_t offset_us) {
  return saturate(static_cast<__int128>(host_us) - static_cast<__int128>(offset_us));
}

// An NTP time holds seconds since 1900 in its upper 32 bits and a binary fraction in the lower 32.
// Times before 1970 give nothing, which also covers an unset 0. A fraction of 0x80000000 becomes
// 500,000 microseconds; the product stays below 2^52, so it fits in 64 bits.
std::optional<core::WallTime> ntp_wall_time(std::uint64_t ntp) {
  constexpr std::uint64_t kUnixEpochInNtp = 2'208'988'800;
  const std::uint64_t seconds = ntp >> 32;
  if (seconds < kUnixEpochInNtp) return std::nullopt;
  const std::uint64_t fraction_us = ((ntp & 0xFFFF'FFFFull) * 1'000'000) >> 32;
  const auto since = std::chrono::seconds{seconds - kUnixEpochInNtp} + std::chrono::microseconds{fraction_us};
  return core::WallTime{std::chrono::duration_cast<core::WallTime::duration>(since)};
}

const char* controller_fault_text(protocol::GamepadUnavailableReason reason) {
  switch (reason) {
    case protocol::GamepadUnavailableReason::NoDriver: return texts::kFaultNoDriver;
    case protocol::GamepadUnavailableReason::Failed: return texts::kFaultFailed;
    case protocol::GamepadUnavailableReason::NoSlot: return texts::kFaultNoSlot;
  }
  // Reached only by a value outside the three enumerators, which is reported as a general failure.
  return texts::kFaultFailed;
}

// Takes the event by value because the packet handlers move the payload out of it. `out` is only
// added to, so the caller must pass one whose earlier contents it still wants or has reset.
void handle_peer_event(LegContext c, rtc::Event event, DriveOutcome& out) {
  WatchLeg& leg = c.leg;
  auto& status = leg.core.status;
  std::visit(
      core::Overloaded{
          [&](rtc::events::Connected&) {
            out.connected = true;
            leg.connected = true;
          },
          [&](rtc::events::IceConnectionStateChange& e) {
            // A dropped connection asks for the fallback only on a direct route, pending or
            // already up, that has started a decoder. `fallback_asked` limits this to one request,
            // since the state can be reported repeatedly.
            if (e.state != rtc::IceState::Disconnected) return;
            const bool direct = leg.core.pending_direct || leg.core.direct_up;
            if (!leg.decoded_once || !direct || leg.fallback_asked) return;
            leg.fallback_asked = true;
            // The epoch names the route that was lost: the pending one if there is one, else the
            // leg's own, or 0 when it has none.
            out.direct_lost = leg.core.pending_direct ? leg.core.pending_direct->epoch : leg.core.epoch.value_or(0);
          },
          [&](rtc::events::ChannelOpen&) {
            if (!leg.tick.control.ever) return;
            status.control_status.channels_open = c.peer.control_channels_open();
            out.status_changed = true;
          },
          [&](rtc::events::ChannelClose&) {
            if (!leg.tick.control.ever) return;
            status.control_status.channels_open = c.peer.control_channels_open();
            out.status_changed = true;
          },
          [&](rtc::events::ChannelData& e) {
            // Data on channels that do not carry control messages is dropped before any decoding.
            if (c.peer.channel_kind(e.id) == client::ChannelKind::Other) return;
            auto message = protocol::ControlMessage::decode(e.data);
            if (!message) {
              core::log::debug(texts::kControlIgnored, {{"stream", leg.stream()}, {"err", message.error().message()}});
              return;
            }
            control_message(c, *message, out);
          },
          [&](rtc::events::PeerStats& e) {
            if (e.rtt) note_round_trip(leg, *e.rtt);
            out.status_changed = true;
          },
          [&](rtc::MediaIngressStats& e) {
            const auto audio_mid = c.peer.audio_mid();
            const float loss = e.loss.value_or(0.0f) * 100.0f;
            // The media id tells audio from video. While the audio id is unknown, the statistics
            // are booked as video.
            if (audio_mid && *audio_mid == e.mid) {
              status.audio_loss_pct = loss;
              status.audio_lost_packets = e.lost;
              status.audio_expected_packets = e.expected;
              // Jitter comes in RTP clock ticks. Audio runs at 48 kHz, 48 ticks to the
              // millisecond, so 480 becomes 10 ms; video below runs at 90 kHz, so 900 becomes 10
              // ms.
              status.audio_jitter_ms = static_cast<float>(e.jitter) / 48.0f;
            } else {
              status.video_loss_pct = loss;
              status.video_lost_packets = e.lost;
              status.video_expected_packets = e.expected;
              status.video_jitter_ms = static_cast<float>(e.jitter) / 90.0f;
              status.nacks = e.nacks;
              status.plis = e.plis;
            }
            if (e.rtt) note_round_trip(leg, *e.rtt);
            out.status_changed = true;
          },
          [&](rtc::MediaRtpPacket& p) { media_packet(c, p, out); },
          [](auto&) {},
      },
      event);
}

// Pushes the packets in order and stops with false at the first refusal or when there is no
// pipeline; an empty list gives true. Packets are moved out as they go, so the caller should clear
// the list afterwards.
bool push_video_packets(VideoDecoderLeg& media, const SourcePush& push, std::vector<RtpBytes>& packets,
                        core::Instant now) {
  // What the synchronised sink waits beyond a frame's time.
  const auto latency = std::chrono::milliseconds{playout_ms(media.clock.jitter_ms, false)};
  for (auto& packet : packets) {
    if (!media.video) return false;
    // In low-latency mode nothing is held back for lateness. Otherwise a packet that comes too
    // late to be shown is skipped, which is not a failure, and one whose timestamp cannot be read
    // is pushed anyway.
    if (!media.clock.low_latency()) {
      if (const auto timestamp = rtp_timestamp(packet); timestamp && !media.late.admit(*timestamp, now, latency)) continue;
    }
    if (!push(media.video->source, std::move(packet))) return false;
  }
  return true;
}

}  // namespace tavimo::decode

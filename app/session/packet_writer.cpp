// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/packet_writer.hpp"

#include <numeric>

#include "app/decode/common/keyframe.hpp"
#include "app/session/connect.hpp"
#include "app/session/session_state.hpp"
#include "app/session/session_updates.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using Result = std::expected<void, SessionError>;

namespace {

decode::VideoCodec decode_codec(settings::VideoCodec codec) {
  switch (codec) {
    case settings::VideoCodec::H264: return decode::VideoCodec::H264;
    case settings::VideoCodec::H265: return decode::VideoCodec::H265;
    case settings::VideoCodec::Vp9: return decode::VideoCodec::Vp9;
    case settings::VideoCodec::Av1: return decode::VideoCodec::Av1;
    case settings::VideoCodec::Vp8: return decode::VideoCodec::Vp8;
  }
  return decode::VideoCodec::H264;
}

std::uint64_t sent_total(const TransmissionCore& tx) {
  return std::accumulate(tx.video_packets.begin(), tx.video_packets.end(), std::uint64_t{0}) + tx.light_packets;
}

std::uint64_t payload_bytes(const OutgoingPacket& p) { return (p.payload ? p.payload->size() : 0) + kRtpHeaderBytes; }

void clear_clip(decode::WatchPacketBuffer& clip) {
  auto layer = clip.layer;
  clip = decode::WatchPacketBuffer{};
  clip.layer = layer;
}

// The report step of a video packet that was handled (written, dropped or taken by no destination).
void report_video(TransmissionCore& tx, const PacketWriterEnv& env, PacketWriteReport& report) {
  ++tx.video_handled;
  const auto total = sent_total(tx);
  if (tx.direct.empty() && total > 0 && !tx.first_media) {
    tx.first_media = true;
    report.first_media = true;
  }
  if ((tx.video_handled % kStatusPacketStride == 0 || report.first_media) && env.refresh_status)
    env.refresh_status(total, tx.dropped->load());
}

}  // namespace

std::uint64_t ntp_time(core::WallTime time) {
  constexpr std::uint64_t kUnixToNtp = 2'208'988'800;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000) + kUnixToNtp;
  const auto frac = static_cast<std::uint64_t>(ns % 1'000'000'000);
  return (secs << 32) | ((frac << 32) / 1'000'000'000);
}

PacketWriteReport write_outgoing_packet(TransmissionCore& tx, MediaWriteTarget* server, const PacketWriterEnv& env,
                                        OutgoingPacket p) {
  PacketWriteReport report;
  const auto now = env.clock.now();
  const bool audio = p.kind == OutgoingPacket::Kind::Audio;
  const auto capture = p.capture_time.value_or(now);

  // A video packet of a pipeline that was replaced goes nowhere.
  if (!audio && p.generation != tx.pipeline_generation) return report;

  if (!tx.rtp_clocks) tx.rtp_clocks.emplace(now);
  const auto time = tx.rtp_clocks->map(audio, p.layer, capture, p.generation, p.rtp_time).timestamp;

  // Clip history: audio always, video of ladder layer 0; both share the payload.
  if (audio) {
    decode::BufferedPacket b;
    b.arrival = capture;
    b.payload = p.payload;
    b.rtp_timestamp = time;
    b.sequence = tx.audio_seq++;
    b.marker = p.marker;
    decode::packet_buffer_push_audio(tx.clip, std::move(b), capture, env.clip_length);
  } else if (p.layer == 0) {
    if (tx.clip_generation != p.generation) {
      if (!tx.clip.video.empty() || !tx.clip.audio.empty()) clear_clip(tx.clip);
      tx.clip_generation = p.generation;
    }
    tx.clip.layer = 0;
    const bool keyframe =
        p.payload && decode::payload_starts_keyframe(decode_codec(tx.codec.value_or(tx.request.preset.codec)), std::span<const std::uint8_t>(*p.payload));
    decode::BufferedPacket b;
    b.arrival = capture;
    b.payload = p.payload;
    b.rtp_timestamp = time;
    b.sequence = static_cast<std::uint16_t>(tx.video_packets[0] - tx.seq_bases[0]);
    b.marker = p.marker;
    decode::packet_buffer_push_video(tx.clip, std::move(b), keyframe, env.clip_length);
  }

  if (audio) {
    if (!tx.direct.empty()) return report;  // the direct viewers' audio is not written here
    if (server && tx.audio_negotiated && tx.audio_pt && server->connected()) {
      client::MediaPacket m{p.payload, tx.audio_packets - tx.audio_seq_base, time, *tx.audio_pt, p.marker, std::nullopt};
      if (server->write(false, m, std::nullopt)) {
        ++tx.audio_packets;
        tx.audio_bytes += payload_bytes(p);
      }
    }
    return report;
  }

  const bool light = p.layer == kLightLayer;
  if (light && tx.direct.empty()) return report;
  if (!light && p.layer >= tx.video_packets.size()) return report;

  const bool writable = server && tx.video_negotiated && tx.video_pt && server->connected();
  if (!writable && tx.direct.empty()) {
    tx.dropped->fetch_add(1);
    report_video(tx, env, report);
    return report;
  }

  // The frame's capture time, recorded at its first packet.
  std::optional<std::uint64_t> abs;
  if (p.layer == 0 && p.frame_time) {
    if (tx.abs_frame_time != p.frame_time) {
      tx.abs_frame_time = p.frame_time;
      tx.abs_capture_ntp = ntp_time(env.clock.wall_now() - (now - capture));
    }
    abs = tx.abs_capture_ntp;
  }

  if (!tx.direct.empty()) {
    // The direct viewers take the video; the media server gets none.
    report_video(tx, env, report);
    return report;
  }

  std::optional<std::string> rid;
  if (p.layer < tx.rids.size()) rid = tx.rids[p.layer];
  client::MediaPacket m{p.payload, tx.video_packets[p.layer] - tx.seq_bases[p.layer], time, *tx.video_pt, p.marker,
                        std::move(rid)};
  if (server->write(true, m, abs)) {
    ++tx.video_packets[p.layer];
    tx.video_bytes += payload_bytes(p);
    if (p.marker && p.layer == 0) ++tx.frames;
    if (p.layer == 0 && p.frame_time && tx.latency_trace) {
      auto done = tx.latency_trace->stamp_sent(*p.frame_time, static_cast<std::uint32_t>(payload_bytes(p)), p.marker,
                                               now, env.clock.wall_now());
      if (done && decode::latency_trace_enabled() && env.telemetry) env.telemetry(decode::frame_tx_record(*done));
    }
  }
  report_video(tx, env, report);
  return report;
}

asio::awaitable<Result> handle_direct_leg_event(SessionState& state, OutgoingPacket packet) {
  auto* tx = state.transmit ? state.transmit->core() : nullptr;
  if (!tx) co_return Result{};
  std::optional<PeerWriteTarget> server;
  if (tx->peer) server.emplace(*tx->peer);
  PacketWriterEnv env{state.clock, state.clip_length,
                      [&state](std::uint64_t sent, std::uint64_t dropped) {
                        status_set_packet_counts(state.status, sent, dropped);
                        state.repaint();
                      },
                      [&state](std::string record) {
                        if (state.start.telemetry) state.start.telemetry(record);
                      }};
  auto report = write_outgoing_packet(*tx, server ? &*server : nullptr, env, std::move(packet));
  if (!state.room) co_return Result{};
  if (report.first_media && tx->route == RouteKind::MediaServer) {
    using CM = protocol::ClientMessage;
    // Named: g++ 12 destroys a temporary in a co_await's arguments twice.
    CM message{CM::RouteConnected{state.room->own_session, tx->route_epoch, std::nullopt}};
    auto sent = co_await send_to_server(state, std::move(message));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return Result{};
}

}  // namespace tavimo::session

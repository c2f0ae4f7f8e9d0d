// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/packet_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "app/decode/common/keyframe.hpp"
#include "app/session/connect.hpp"
#include "app/session/direct_preparation.hpp"
#include "app/session/media_texts.hpp"
#include "app/session/session_state.hpp"
#include "app/session/session_updates.hpp"
#include "core/log.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using Result = std::expected<void, SessionError>;

namespace {

// Counts packets, not deliveries: one that went to the media server and two viewers adds one.
std::uint64_t sent_total(const TransmissionCore& tx) {
  return std::accumulate(tx.video_packets.begin(), tx.video_packets.end(), std::uint64_t{0}) + tx.light_packets;
}

// A null payload still counts its 12 header bytes; 1200 bytes of payload count as 1212.
std::uint64_t payload_bytes(const OutgoingPacket& p) { return (p.payload ? p.payload->size() : 0) + kRtpHeaderBytes; }

// Resets the whole buffer but carries the layer over.
void clear_clip(decode::WatchPacketBuffer& clip) {
  auto layer = clip.layer;
  clip = decode::WatchPacketBuffer{};
  clip.layer = layer;
}

// The report step of a video packet that was handled (written, dropped or taken by no destination).
void report_video(TransmissionCore& tx, const PacketWriterEnv& env, bool server_wrote, PacketWriteReport& report) {
  // Counts dropped packets too, so the periodic status refresh goes on while nothing can be
  // written.
  ++tx.video_handled;
  const auto total = sent_total(tx);
  // First media follows the first write to the media server.
  if (server_wrote && !tx.first_media) {
    tx.first_media = true;
    report.first_media = true;
  }
  // video_seq moves only on an accepted write, so above zero means this viewer has received video.
  // The reported flag keeps the epoch from being listed again.
  for (auto& c : tx.direct) {
    if (c.video_seq > 0 && !c.reported) {
      c.reported = true;
      report.newly_active.push_back(c.epoch);
    }
  }
  if ((tx.video_handled % kStatusPacketStride == 0 || report.first_media || !report.newly_active.empty()) &&
      env.refresh_status)
    env.refresh_status(total, tx.dropped->load());
}

bool is_connected(MediaWriteTarget* t) { return t && t->connected(); }

}  // namespace

std::uint64_t ntp_time(core::WallTime time) {
  constexpr std::uint64_t kNtpUnixOffset = 2'208'988'800;  // seconds from 1900 to 1970
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // A negative count cast to unsigned would become a huge time, so it is clamped first.
  if (ns < 0) return kNtpUnixOffset << 32;
  const auto unsigned_ns = static_cast<std::uint64_t>(ns);
  const std::uint64_t seconds = unsigned_ns / 1'000'000'000 + kNtpUnixOffset;
  // The remainder is below 2^30, so the shift by 32 fits in 64 bits. Half a second gives 2^31, the
  // middle of the fraction's range.
  const std::uint64_t fraction = ((unsigned_ns % 1'000'000'000) << 32) / 1'000'000'000;
  return (seconds << 32) | fraction;
}

// Works in a fixed order: discard stale video, map the RTP time, store in the clip, write to
// direct viewers, write to the media server, then count and report. The clip and the destinations
// share one timestamp, but direct connections number their packets with counters of their own.
PacketWriteReport write_outgoing_packet(TransmissionCore& tx, MediaWriteTarget* server,
                                        std::span<MediaWriteTarget* const> direct, const PacketWriterEnv& env,
                                        OutgoingPacket p) {
  PacketWriteReport report;
  const auto now = env.clock.now();
  const bool audio = p.kind == OutgoingPacket::Kind::Audio;
  const auto capture = p.capture_time.value_or(now);
  const bool has_direct = !tx.direct.empty();
  // A span shorter than tx.direct yields null, which is handled as a connection without a peer.
  auto target = [&](std::size_t i) { return i < direct.size() ? direct[i] : nullptr; };

  // A video packet of a pipeline that was replaced goes nowhere.
  if (!audio && p.generation != tx.pipeline_generation) return report;

  if (!tx.rtp_clocks) tx.rtp_clocks.emplace(now);
  const auto time = tx.rtp_clocks->map(audio, p.layer, capture, p.generation, p.rtp_time).timestamp;
  const auto codec = tx.codec.value_or(tx.request.preset.codec);

  // Clip history: audio always, video of ladder layer 0; both share the payload.
  if (audio) {
    decode::BufferedPacket b;
    b.arrival = capture;
    b.payload = p.payload;
    b.rtp_timestamp = time;
    // The clip's audio has its own counter, which moves even when no destination takes the packet.
    b.sequence = tx.audio_seq++;
    b.marker = p.marker;
    decode::packet_buffer_push_audio(tx.clip, std::move(b), capture, env.clip_length);
  } else if (p.layer == 0) {
    // The first layer 0 packet of a new pipeline empties the clip, audio included, before it is
    // stored, so video of two pipelines never shares one clip.
    if (tx.clip_generation != p.generation) {
      if (!tx.clip.video.empty() || !tx.clip.audio.empty()) clear_clip(tx.clip);
      tx.clip_generation = p.generation;
    }
    tx.clip.layer = 0;
    const bool keyframe =
        p.payload && decode::payload_starts_keyframe(decode_codec(codec), std::span<const std::uint8_t>(*p.payload));
    decode::BufferedPacket b;
    b.arrival = capture;
    b.payload = p.payload;
    b.rtp_timestamp = time;
    // Read before the packet is counted below, so it matches the number used for the media server,
    // cut to 16 bits.
    b.sequence = static_cast<std::uint16_t>(tx.video_packets[0] - tx.seq_bases[0]);
    b.marker = p.marker;
    decode::packet_buffer_push_video(tx.clip, std::move(b), keyframe, env.clip_length);
  }

  // The media server keeps its viewers fed while its route is in force, direct viewers or not.
  const bool server_route = !has_direct || tx.route == RouteKind::MediaServer;

  if (audio) {
    bool wrote = false;
    for (std::size_t i = 0; i < tx.direct.size(); ++i) {
      auto& c = tx.direct[i];
      auto* t = target(i);
      if (!c.audio_pt || !is_connected(t)) continue;
      client::MediaPacket m{p.payload, c.audio_seq, time, *c.audio_pt, p.marker, std::nullopt};
      // A refused write leaves the number unused, so the next packet takes it and this viewer sees
      // no gap.
      if (t->write(false, m, std::nullopt)) {
        ++c.audio_seq;
        wrote = true;
      }
    }
    if (server_route && tx.audio_negotiated && tx.audio_pt && is_connected(server)) {
      // The number is the running count less the base: 120 packets with base 100 give 20. The
      // count also moves when only a direct viewer took the packet, so the server's numbers can
      // skip.
      client::MediaPacket m{p.payload, tx.audio_packets - tx.audio_seq_base, time, *tx.audio_pt, p.marker, std::nullopt};
      if (server->write(false, m, std::nullopt)) wrote = true;
    }
    // Counted once, however many destinations took it.
    if (wrote) {
      ++tx.audio_packets;
      tx.audio_bytes += payload_bytes(p);
    }
    return report;
  }

  // The light layer is only for direct viewers; without any, its packets leave here uncounted.
  const bool light = p.layer == kLightLayer;
  if (light && !has_direct) return report;
  // Guards the indexing of the per-layer counters further down.
  if (!light && p.layer >= tx.video_packets.size()) return report;

  const bool writable = server_route && !light && server && tx.video_negotiated && tx.video_pt && server->connected();
  // With no possible destination the packet counts as dropped, and the handled count still
  // advances.
  if (!writable && !has_direct) {
    tx.dropped->fetch_add(1);
    report_video(tx, env, false, report);
    return report;
  }

  // The frame's capture time, recorded at its first packet.
  std::optional<std::uint64_t> abs;
  if (p.layer == 0 && p.frame_time) {
    if (tx.abs_frame_time != p.frame_time) {
      tx.abs_frame_time = p.frame_time;
      // The packet's age is taken off the wall time: a frame captured 40 ms ago gets the wall time
      // of 40 ms ago. Later packets of the same frame reuse the value.
      tx.abs_capture_ntp = ntp_time(env.clock.wall_now() - (now - capture));
    }
    abs = tx.abs_capture_ntp;
  }

  bool wrote_any = false;
  // Direct viewers: each gets the packets of its current layer; a wanted layer takes over at its keyframe.
  const ViewerLayer layer{p.layer};
  std::optional<bool> keyframe;  // read once per packet
  bool taken = false, direct_wrote = false;
  for (std::size_t i = 0; i < tx.direct.size(); ++i) {
    auto& c = tx.direct[i];
    auto* t = target(i);
    if (!is_connected(t)) continue;
    // Runs before the layer check below, so the keyframe packet that completes the switch is
    // itself sent. A viewer on layer 1 that wants layer 0 keeps getting layer 1 until a layer 0
    // packet starts a keyframe.
    if (c.wanted_layer && *c.wanted_layer != c.layer && *c.wanted_layer == layer) {
      if (!keyframe) {
        // The light layer may be encoded with another codec, and keyframe detection depends on the
        // codec.
        auto packet_codec = light ? tx.light_codec.value_or(codec) : codec;
        keyframe = p.payload &&
                   decode::payload_starts_keyframe(decode_codec(packet_codec), std::span<const std::uint8_t>(*p.payload));
      }
      if (*keyframe) {
        c.layer = *c.wanted_layer;
        core::log::info("conexão direta trocou de camada", {{"layer", c.layer.layer}, {"epoch", c.epoch}});
      }
    }
    if (c.layer != layer) continue;
    // Set before the payload type check, so a packet whose only viewers have no payload type for
    // it counts as dropped.
    taken = true;
    const auto& pt = light ? c.light_pt : c.ladder_pt;
    if (!pt) continue;
    client::MediaPacket m{p.payload, c.video_seq, time, *pt, p.marker, std::nullopt};
    if (t->write(true, m, abs)) {
      // One counter serves the connection across layer switches, so its numbering stays
      // continuous.
      ++c.video_seq;
      direct_wrote = true;
    }
  }
  // One drop per packet, not per viewer, and it stands even if the media server takes the packet
  // next.
  if (taken && !direct_wrote) tx.dropped->fetch_add(1);
  wrote_any = direct_wrote;

  bool server_wrote = false;
  if (writable) {
    std::optional<std::string> rid;
    // A layer past the end of the list is sent without a rid.
    if (p.layer < tx.rids.size()) rid = tx.rids[p.layer];
    client::MediaPacket m{p.payload, tx.video_packets[p.layer] - tx.seq_bases[p.layer], time, *tx.video_pt, p.marker,
                          std::move(rid)};
    server_wrote = server->write(true, m, abs);
    wrote_any = wrote_any || server_wrote;
  }

  // The layer's count moves only after the writes, since the clip and the server number were both
  // derived from its old value.
  if (wrote_any) {
    if (light) ++tx.light_packets;
    else ++tx.video_packets[p.layer];
    tx.video_bytes += payload_bytes(p);
    // A frame counts at its marker packet. Light markers count only while no direct viewer is on
    // layer 0; otherwise one frame sent in both layers to different viewers would count twice.
    const bool direct_on_zero =
        std::ranges::any_of(tx.direct, [](const DirectConnection& c) { return c.layer == ViewerLayer{0}; });
    if (p.marker && ((p.layer == 0) || (light && !direct_on_zero))) ++tx.frames;
    if (p.layer == 0 && p.frame_time && tx.latency_trace) {
      auto done = tx.latency_trace->stamp_sent(*p.frame_time, static_cast<std::uint32_t>(payload_bytes(p)), p.marker,
                                               now, env.clock.wall_now());
      if (done && decode::latency_trace_enabled() && env.telemetry) env.telemetry(decode::frame_tx_record(*done));
    }
  }
  // Comes after the counters, so a refreshed total includes this packet.
  report_video(tx, env, server_wrote, report);
  return report;
}

// Wraps the current peers as write targets, writes the packet without suspending, then announces
// new routes to the server. Without a running transmission the packet is discarded as a success; a
// failed send is returned as the error.
asio::awaitable<Result> handle_direct_leg_event(SessionState& state, OutgoingPacket packet) {
  auto* tx = state.transmit ? state.transmit->core() : nullptr;
  if (!tx) co_return Result{};
  std::optional<PeerWriteTarget> server;
  if (tx->peer) server.emplace(*tx->peer);
  // Sized up front and never resized, because the pointers in direct point into it. Indexes follow
  // tx->direct, and a connection without a peer stays null.
  std::vector<std::optional<PeerWriteTarget>> direct_peers(tx->direct.size());
  std::vector<MediaWriteTarget*> direct(tx->direct.size(), nullptr);
  for (std::size_t i = 0; i < tx->direct.size(); ++i) {
    if (!tx->direct[i].peer) continue;
    direct_peers[i].emplace(*tx->direct[i].peer);
    direct[i] = &*direct_peers[i];
  }
  PacketWriterEnv env{state.clock, state.clip_length,
                      [&state](std::uint64_t sent, std::uint64_t dropped) {
                        status_set_packet_counts(state.status, sent, dropped);
                        state.repaint();
                      },
                      [&state](std::string record) {
                        if (state.start.telemetry) state.start.telemetry(record);
                      }};
  auto report = write_outgoing_packet(*tx, server ? &*server : nullptr, direct, env, std::move(packet));
  // Writing needs no room, but the announcements below carry its session.
  if (!state.room) co_return Result{};
  // With no direct connections the writer also feeds the server under other route kinds; those are
  // not announced here.
  if (report.first_media && tx->route == RouteKind::MediaServer) {
    // Named: g++ 12 destroys a temporary in a co_await's arguments twice.
    CM message{CM::RouteConnected{state.room->own_session, tx->route_epoch, std::nullopt}};
    auto sent = co_await send_to_server(state, std::move(message));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  const bool relay_reported = state.switches.reports_relay();
  for (auto epoch : report.newly_active) {
    // The send below suspends, and the transmission or its connections may change meanwhile. Both
    // are therefore looked up again by epoch on each pass, and an epoch that has gone is skipped.
    tx = state.transmit ? state.transmit->core() : nullptr;
    if (!tx) break;
    auto it = std::ranges::find_if(tx->direct, [&](const DirectConnection& c) { return c.epoch == epoch; });
    if (it == tx->direct.end() || !it->peer) continue;
    const bool relayed = relay_reported && (it->peer->state().via_own_relay || it->peer->is_relayed());
    // Copied before the send, since the iterator must not be used after it.
    const auto viewer = it->viewer;
    const auto max_height = it->max_height;
    it->relay_path = relayed;
    CM message{CM::RouteConnected{state.room->own_session, epoch,
                                  relayed ? protocol::ConnectedPath::Relay : protocol::ConnectedPath::Direct}};
    auto sent = co_await send_to_server(state, std::move(message));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    state.post_line(fmt::format(fmt::runtime(texts::kDirectActive), member_label(state.status, viewer), epoch,
                                relayed ? texts::kViaRelay : std::string_view{}));
    // The transmission is checked once more after the suspension; the epoch, not a pointer,
    // identifies the viewer.
    if (state.transmit) state.transmit->select_viewer_layer(epoch, max_height);
  }
  co_return Result{};
}

decode::VideoCodec decode_codec(settings::VideoCodec codec) {
  switch (codec) {
    case settings::VideoCodec::H264: return decode::VideoCodec::H264;
    case settings::VideoCodec::H265: return decode::VideoCodec::H265;
    case settings::VideoCodec::Vp9: return decode::VideoCodec::Vp9;
    case settings::VideoCodec::Av1: return decode::VideoCodec::Av1;
    case settings::VideoCodec::Vp8: return decode::VideoCodec::Vp8;
  }
  // Reached only by a value outside the enumerators above.
  return decode::VideoCodec::H264;
}

}  // namespace tavimo::session

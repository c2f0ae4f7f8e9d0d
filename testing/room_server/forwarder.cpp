/*
 * Turns one publisher's RTP packets into writes for each viewer, upstream keyframe requests and
 * switch notices, all collected in `actions_` for the caller to drain and clear. A packet is
 * matched by payload type, line and rid; a video packet first updates its layer's measured rate,
 * and then every viewer's layer is chosen again from those rates, its height limit and its
 * estimates. A viewer stays on its current layer until a keyframe of the wanted one arrives, and
 * that packet fixes the new number and timestamp offsets. Time comes only from packet arrivals and
 * the `now` arguments, so both must be read from the same clock.
 */
#include "testing/room_server/forwarder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "app/decode/common/keyframe.hpp"

namespace tavimo::room_server {
namespace {

using namespace std::chrono_literals;
// Ten of these slots span the rate window; changing this, kSlots or kRateWindow alone would make
// the computed rate wrong.
constexpr Duration kRateSlot = 100ms;

std::optional<decode::VideoCodec> video_codec(rtc::Codec codec) {
  switch (codec) {
    case rtc::Codec::H264: return decode::VideoCodec::H264;
    case rtc::Codec::H265: return decode::VideoCodec::H265;
    case rtc::Codec::Vp9: return decode::VideoCodec::Vp9;
    case rtc::Codec::Av1: return decode::VideoCodec::Av1;
    case rtc::Codec::Vp8: return decode::VideoCodec::Vp8;
    default: return std::nullopt;
  }
}

// The whole text must be a number that fits 32 bits: "720" gives 720, while "720p" and an empty
// text give none. A layer without a height passes every height limit.
std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<ForwardLayer> ladder_of_rids(const std::vector<std::string>& rids) {
  std::vector<ForwardLayer> out;
  for (const auto& rid : rids) out.push_back({rid, decimal(rid)});
  // A packet without a rid matches this layer, since layer_of finds two empty optionals equal.
  if (out.empty()) out.push_back({});
  return out;
}

// The slots form a ring indexed by the period number modulo 10. Period 57 uses slot 7 and clears
// what period 47 left there, so old bytes need no timer to expire.
void Forwarder::Rate::add(Instant at, std::size_t size) {
  const std::int64_t period = at.time_since_epoch() / kRateSlot;
  const std::size_t index = static_cast<std::size_t>(period % static_cast<std::int64_t>(kSlots));
  if (slot[index] != period) {
    slot[index] = period;
    bytes[index] = 0;
  }
  bytes[index] += size;
  std::uint64_t sum = 0;
  // Slots not touched lately still hold old bytes; the period test skips them. At period 57 only
  // periods 48 to 57 count.
  for (std::size_t i = 0; i < kSlots; ++i)
    if (slot[i] > period - static_cast<std::int64_t>(kSlots)) sum += bytes[i];
  // 125,000 bytes in the window give 1,000,000 bit/s. Only a new packet updates this, so a silent
  // layer keeps its last rate and flowing() has to be asked as well.
  bps = static_cast<double>(sum) * 8.0 / std::chrono::duration<double>(kRateWindow).count();
  last = at;
}

// The sizes are read from `source_`, not from the moved argument, so `source_` must stay declared
// before the other two members.
Forwarder::Forwarder(ForwardSource source)
    : source_(std::move(source)), rates_(source_.layers.size()), last_pli_(source_.layers.size()) {}

// Adding a known viewer replaces it: its layer, limits, offsets and counters start afresh.
void Forwarder::add_viewer(LegId viewer, ForwardTarget target) {
  remove_viewer(viewer);
  Viewer v;
  v.id = viewer;
  v.target = std::move(target);
  // Matching is done once here, so forwarding is a lookup by index. An empty entry makes packets
  // of that payload count as dropped for this viewer.
  for (std::size_t i = 0; i < source_.payloads.size(); ++i) v.pt_map.push_back(map_payload(v.target, i));
  v.next_video_seq = v.target.video_base;
  v.next_audio_seq = v.target.audio_base;
  viewers_.push_back(std::move(v));
}

void Forwarder::remove_viewer(LegId viewer) {
  std::erase_if(viewers_, [&](const Viewer& v) { return v.id == viewer; });
}

void Forwarder::set_max_height(LegId viewer, std::optional<std::uint32_t> height) {
  if (auto* v = find(viewer)) v->max_height = height;
}

void Forwarder::set_estimate(LegId viewer, double bitrate_bps) {
  if (auto* v = find(viewer)) v->estimate = bitrate_bps;
}

// Once the limit is gone, every call with `asked` set returns the lift, so the caller has to clear
// `asked` after sending it.
std::optional<double> publisher_request(std::optional<double> limit, std::optional<double> asked,
                                        std::optional<Instant> asked_at, Instant now) {
  if (!limit) return asked ? std::optional(kNoPublisherLimit) : std::nullopt;
  // With 1,000,000 asked last, a limit of 940,000 goes out at once, while 970,000 waits until a
  // second has passed.
  const bool moved = !asked || std::abs(*limit - *asked) >= 0.05 * *asked;
  if (!moved && asked_at && now - *asked_at < std::chrono::seconds(1)) return std::nullopt;
  return limit;
}

// Each estimate is compared with the one before it, so the first can't start a hold. On a layer
// measured at 2,000,000, a fall from 1,700,000 to 1,500,000 is below the 1,600,000 margin and
// counts as congestion; a fall from 1,900,000 to 1,700,000 does not.
void Forwarder::set_send_side_estimate(LegId viewer, double bitrate_bps, Instant now) {
  auto* v = find(viewer);
  if (!v) return;
  const auto previous = std::exchange(v->last_send_side, bitrate_bps);
  if (!v->current) return;
  // Congestion is an estimate that falls, well below what the layer sends: the start value and its climb
  // measure nothing, and one back-off step of a busy machine's delay stays above the margin.
  const bool congested = previous && bitrate_bps < *previous && bitrate_bps < kCongestedShare * rates_[*v->current].bps;
  const bool holding = v->congested_bps && now < v->congested_until;
  // During a hold the bound follows the estimate up and down, but only renewed congestion moves
  // the end.
  if (holding) {
    v->congested_bps = bitrate_bps;
    if (congested) v->congested_until = now + v->hold;
    return;
  }
  if (!congested) return;
  // The gap since the last hold is compared with twice its length. After a 4 s hold that ended at
  // 10 s, congestion at 15 s holds for 8 s, while at 18 s it starts again with 4 s.
  const bool soon_after = v->congested_bps && now - v->congested_until < 2 * v->hold;
  v->hold = soon_after ? std::min<Duration>(2 * v->hold, kLongestCongestionHold) : kCongestionHold;
  v->congested_bps = bitrate_bps;
  v->congested_until = now + v->hold;
}

// An expired hold leaves `congested_bps` set, so the time check is what ends it. None means no
// bound at all, not a bound of zero.
std::optional<double> Forwarder::bound(const Viewer& v, Instant now) const {
  std::optional<double> b = v.estimate;
  if (v.congested_bps && now < v.congested_until) b = b ? std::min(*b, *v.congested_bps) : *v.congested_bps;
  return b;
}

// Layers are ordered top first, so the last match is the lowest and the loop must not stop early.
std::optional<std::size_t> Forwarder::lowest_flowing(Instant now) const {
  std::optional<std::size_t> lowest;
  for (std::size_t i = 0; i < rates_.size(); ++i)
    if (rates_[i].flowing(now)) lowest = i;
  return lowest;
}

std::optional<double> Forwarder::publisher_limit(Instant now) const {
  const auto lowest = lowest_flowing(now);
  if (!lowest) return std::nullopt;
  std::optional<double> limit;
  for (const auto& v : viewers_) {
    const auto b = bound(v, now);
    if (!b) continue;
    // Once the publisher sends less, the lowest layer fits the estimate: the hold keeps the limit.
    const bool holding_lowest = v.current == lowest && v.congested_bps && now < v.congested_until;
    // With the lowest layer at 600,000, a viewer bound to 800,000 can step down by itself and sets
    // no limit, while one bound to 400,000 does. The smallest such bound wins.
    if ((*b < rates_[*lowest].bps || holding_lowest) && (!limit || *b < *limit)) limit = b;
  }
  return limit;
}

void Forwarder::request_keyframe(LegId viewer, Instant now) {
  auto* v = find(viewer);
  if (!v) return;
  ++v->counters.keyframe_requests;
  // A viewer waiting for a switch is still fed from its current layer, so that one is asked first.
  // With neither layer set, the request is only counted.
  auto layer = v->current ? v->current : v->wanted;
  if (layer) ask_keyframe(*layer, now);
}

// The last request is kept per layer, so several viewers waiting on one layer share it. A request
// that comes too soon is discarded, not queued; on_video asks again with each video packet while a
// viewer waits.
void Forwarder::ask_keyframe(std::size_t layer, Instant now) {
  auto& last = last_pli_[layer];
  if (last && now - *last < kKeyframeRequestSpacing) return;
  last = now;
  ++counters_.plis;
  actions_.keyframe_requests.push_back(source_.layers[layer].rid);
}

void Forwarder::on_packet(rtc::MediaRtpPacket packet) {
  now_ = std::max(now_, packet.arrival);
  auto payload = payload_index(packet.payload_type);
  // A packet on the video line with an unknown rid is not tried as audio; it ends in the dropped
  // count.
  if (payload && packet.mid == source_.video_mid) {
    if (auto layer = layer_of(packet.rid)) {
      on_video(packet, *layer, *payload);
      return;
    }
  } else if (payload && source_.audio_mid && packet.mid == *source_.audio_mid && !packet.rid) {
    on_audio(packet, *payload);
    return;
  }
  ++counters_.dropped;
}

void Forwarder::on_video(rtc::MediaRtpPacket& packet, std::size_t layer, std::size_t payload) {
  ++counters_.video_packets;
  if (!first_video_) first_video_ = packet.arrival;
  const auto& params = source_.payloads[payload];
  rates_[layer].add(packet.arrival, packet.payload.size() + 12);

  std::optional<bool> keyframe;  // tested once per packet, only when a viewer waits on this layer
  std::shared_ptr<const std::vector<std::uint8_t>> shared;
  for (auto& v : viewers_) {
    auto wanted = choose_layer(v, packet.arrival);
    if (wanted != v.wanted) v.wanted = wanted;
    if (v.wanted && v.wanted != v.current) {
      ask_keyframe(*v.wanted, packet.arrival);
      if (*v.wanted == layer) {
        if (!keyframe) {
          auto codec = video_codec(params.codec);
          // If an earlier viewer in this loop took the packet, its payload has been moved into
          // `shared` and must be read from there.
          std::span<const std::uint8_t> bytes = shared ? *shared : packet.payload;
          keyframe = codec && decode::payload_starts_keyframe(*codec, bytes);
        }
        if (*keyframe) {
          Rebase rebase;
          rebase.in_start = packet.extended_sequence;
          // The subtraction may wrap, and adding the offset wraps back. With 500 due next and a
          // keyframe numbered 2000, packet 2000 goes out as 500 and 2001 as 501.
          rebase.offset = v.next_video_seq.value_or(0) - packet.extended_sequence;
          if (v.last_ts) {
            std::uint32_t step = 1;
            // The viewer's timestamp advances by the time since its last written packet, and by
            // one tick at least. With a clock rate of 90,000 and 50 ms gone, the step is 4,500, so
            // after 10,000 the keyframe goes out as 14,500 whatever its own timestamp.
            if (v.last_arrival && packet.arrival > *v.last_arrival) {
              auto elapsed = std::chrono::duration<double>(packet.arrival - *v.last_arrival).count();
              step = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(elapsed * params.clock_rate));
            }
            rebase.ts_offset = *v.last_ts + step - packet.timestamp;
          }
          v.video = rebase;
          v.current = layer;
          ++v.counters.switches;
          actions_.switches.push_back({v.id, layer, source_.layers[layer].rid});
        }
      }
    }
    // A packet older than the keyframe that began the run would be given a number the viewer's
    // stream has already passed.
    if (v.current != layer || !v.video || packet.extended_sequence < v.video->in_start) continue;
    auto pt = v.pt_map[payload];
    if (!pt) {
      ++v.counters.dropped;
      continue;
    }
    // The payload is moved out once, for the first viewer that takes it; all writes then share
    // that buffer.
    if (!shared) shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(packet.payload));
    ForwardedPacket out;
    out.viewer = v.id;
    out.video = true;
    out.payload_type = *pt;
    out.sequence = packet.extended_sequence + v.video->offset;
    out.timestamp = packet.timestamp + v.video->ts_offset;
    out.marker = packet.marker;
    if (packet.abs_capture_time) out.abs_capture_time = packet.abs_capture_time->ntp;
    out.payload = shared;
    out.arrival = packet.arrival;
    // A late packet goes out under its earlier number but must not move these values back, because
    // the next switch continues from them.
    if (!v.next_video_seq || out.sequence >= *v.next_video_seq) {
      v.next_video_seq = out.sequence + 1;
      v.last_ts = out.timestamp;
      v.last_arrival = packet.arrival;
    }
    ++v.counters.video_packets;
    actions_.writes.push_back(std::move(out));
  }
}

void Forwarder::on_audio(rtc::MediaRtpPacket& packet, std::size_t payload) {
  ++counters_.audio_packets;
  std::shared_ptr<const std::vector<std::uint8_t>> shared;
  for (auto& v : viewers_) {
    auto pt = v.pt_map[payload];
    if (!pt) {
      ++v.counters.dropped;
      continue;
    }
    // Audio is rebased once per viewer, at the first packet it can take; its timestamps pass
    // unchanged.
    if (!v.audio) v.audio = Rebase{packet.extended_sequence, v.next_audio_seq.value_or(0) - packet.extended_sequence, 0};
    if (packet.extended_sequence < v.audio->in_start) continue;
    if (!shared) shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(packet.payload));
    ForwardedPacket out;
    out.viewer = v.id;
    out.video = false;
    out.payload_type = *pt;
    out.sequence = packet.extended_sequence + v.audio->offset;
    out.timestamp = packet.timestamp;
    out.marker = packet.marker;
    if (packet.abs_capture_time) out.abs_capture_time = packet.abs_capture_time->ntp;
    out.payload = shared;
    out.arrival = packet.arrival;
    if (!v.next_audio_seq || out.sequence >= *v.next_audio_seq) v.next_audio_seq = out.sequence + 1;
    ++v.counters.audio_packets;
    actions_.writes.push_back(std::move(out));
  }
}

// Takes the first flowing layer from the top that meets both limits, or else the lowest flowing
// one, so a tight bound never stops the video. With rates of 3,000,000, 1,000,000 and 200,000, a
// bound of 1,500,000 gives index 1 and a bound of 100,000 gives index 2.
std::optional<std::size_t> Forwarder::choose_layer(const Viewer& v, Instant now) const {
  // At the stream's start the first layer seen is not yet the choice: the others come within a frame.
  if (!v.current && first_video_ && now - *first_video_ < kLadderSettle &&
      std::any_of(rates_.begin(), rates_.end(), [](const Rate& r) { return !r.last; }))
    return std::nullopt;
  std::optional<std::size_t> lowest;
  const auto b = bound(v, now);
  for (std::size_t i = 0; i < source_.layers.size(); ++i) {
    if (!rates_[i].flowing(now)) continue;
    lowest = i;
    const auto& height = source_.layers[i].height;
    if (v.max_height && height && *height > *v.max_height) continue;
    if (b && rates_[i].bps > *b) continue;
    return i;
  }
  return lowest;
}

std::optional<std::uint8_t> Forwarder::map_payload(const ForwardTarget& target, std::size_t payload) const {
  const auto& p = source_.payloads[payload];
  for (const auto& ours : target.payloads)
    if (rtc::codec_matches(ours, p.codec, p.clock_rate, p.channels, p.format)) return ours.pt;
  return std::nullopt;
}

std::optional<std::size_t> Forwarder::layer_of(const std::optional<std::string>& rid) const {
  for (std::size_t i = 0; i < source_.layers.size(); ++i)
    if (source_.layers[i].rid == rid) return i;
  return std::nullopt;
}

std::optional<std::size_t> Forwarder::payload_index(std::uint8_t pt) const {
  for (std::size_t i = 0; i < source_.payloads.size(); ++i)
    if (source_.payloads[i].pt == pt) return i;
  return std::nullopt;
}

Forwarder::Viewer* Forwarder::find(LegId viewer) {
  for (auto& v : viewers_)
    if (v.id == viewer) return &v;
  return nullptr;
}

const Forwarder::Viewer* Forwarder::find(LegId viewer) const {
  for (const auto& v : viewers_)
    if (v.id == viewer) return &v;
  return nullptr;
}

std::optional<std::size_t> Forwarder::current_layer(LegId viewer) const {
  auto* v = find(viewer);
  return v ? v->current : std::nullopt;
}

std::optional<std::size_t> Forwarder::wanted_layer(LegId viewer) const {
  auto* v = find(viewer);
  return v ? v->wanted : std::nullopt;
}

// The pointer leads into `viewers_`, so it must not be kept across add_viewer or remove_viewer.
const ViewerCounters* Forwarder::counters(LegId viewer) const {
  auto* v = find(viewer);
  return v ? &v->counters : nullptr;
}

double Forwarder::layer_rate(std::size_t layer) const { return layer < rates_.size() ? rates_[layer].bps : 0; }

std::vector<LegId> Forwarder::viewers() const {
  std::vector<LegId> out;
  for (const auto& v : viewers_) out.push_back(v.id);
  return out;
}

}  // namespace tavimo::room_server

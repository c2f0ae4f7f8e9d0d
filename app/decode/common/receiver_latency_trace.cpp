#include <chrono>

#include "app/decode/common/latency_record_json.hpp"
#include "app/decode/common/latency_trace.hpp"

namespace tavimo::decode {
namespace {

using namespace std::chrono_literals;
using detail::ms_of;

constexpr std::size_t kSpareNodes = 16;

// Whether `a` is ahead of `b` in RTP timestamp (mod 2^32) order.
bool rtp_ahead(std::uint32_t a, std::uint32_t b) {
  std::uint32_t d = a - b;
  return d != 0 && d < 0x8000'0000u;
}

}  // namespace

ReceiverLatencyTrace::ReceiverLatencyTrace(TelemetryEmit emit, bool active)
    : active_(active), emit_(std::move(emit)) {
  spare_.reserve(kSpareNodes);  // recycling then never allocates under the lock
}

void ReceiverLatencyTrace::emit(const FrameMap::node_type& evicted) const {
  if (!evicted.empty() && emit_) emit_(frame_rx_record(evicted.mapped(), stream.load(std::memory_order_relaxed)));
}

// The open frame furthest behind the newest timestamp, counting mod 2^32 so that frames from
// before a wrap go before those after it. The newest is the frame being opened or, when that one
// arrived late, the frame opened before it.
ReceiverLatencyTrace::FrameMap::iterator ReceiverLatencyTrace::stalest_by_rtp(std::uint32_t incoming) {
  std::uint32_t newest = incoming;
  if (last_opened_rtp_ && rtp_ahead(*last_opened_rtp_, incoming)) newest = *last_opened_rtp_;
  // Going up from newest + 1 (wrapping), the first key met is the one furthest behind.
  auto it = by_rtp_.lower_bound(std::uint32_t(newest + 1u));
  return it == by_rtp_.end() ? by_rtp_.begin() : it;
}

ReceiverLatencyTrace::FrameMap::iterator ReceiverLatencyTrace::open_by_rtp(std::uint32_t rtp) {
  last_opened_rtp_ = rtp;
  if (spare_.empty()) {
    auto it = by_rtp_.try_emplace(rtp).first;
    it->second.rtp = rtp;
    return it;
  }
  FrameMap::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = rtp;
  node.mapped() = ReceivedFrameRecord{};
  node.mapped().rtp = rtp;
  return by_rtp_.insert(std::move(node)).position;
}

ReceiverLatencyTrace::FrameMap::node_type ReceiverLatencyTrace::extract_by_rtp(FrameMap::iterator it) {
  if (it == last_packet_frame_) last_packet_frame_ = by_rtp_.end();
  return by_rtp_.extract(it);
}

void ReceiverLatencyTrace::trim_finished(core::Instant now) {
  while (!finished_.empty() && now - finished_.front().first > 1s) recycle(finished_.take_front().second);
}

// Keeps a node that left its map for a later frame.
void ReceiverLatencyTrace::recycle(FrameMap::node_type node) {
  if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
}

void ReceiverLatencyTrace::stamp_packet(std::uint32_t rtp, bool marker, std::uint32_t bytes,
                                        std::optional<core::WallTime> capture_wall, core::Instant now,
                                        core::WallTime wall_now) {
  if (!active_) return;
  FrameMap::node_type evicted;
  {
    std::lock_guard lock(mutex_);
    auto it = last_packet_frame_ != by_rtp_.end() && last_packet_frame_->first == rtp ? last_packet_frame_
                                                                                      : by_rtp_.find(rtp);
    if (it == by_rtp_.end()) {
      if (by_rtp_.size() >= kMaxOpenFrames) evicted = extract_by_rtp(stalest_by_rtp(rtp));
      it = open_by_rtp(rtp);
    }
    last_packet_frame_ = it;
    ReceivedFrameRecord& r = it->second;
    r.packets += 1;
    r.bytes += bytes;
    if (!r.first_arrival) {
      r.first_arrival = now;
      r.first_arrival_wall = wall_now;
    }
    if (capture_wall) r.capture_wall = capture_wall;
    if (marker) {
      r.last_arrival = now;
      r.last_arrival_wall = wall_now;
    }
  }
  emit(evicted);
}

void ReceiverLatencyTrace::stamp_jitter_output(std::uint32_t rtp, std::uint64_t pts, bool complete,
                                               core::Instant now) {
  if (!active_ || !complete) return;
  FrameMap::node_type evicted;
  {
    std::lock_guard lock(mutex_);
    auto it = by_rtp_.find(rtp);
    if (it == by_rtp_.end()) return;
    auto node = extract_by_rtp(it);
    node.key() = pts;
    node.mapped().pts = pts;
    node.mapped().jitter_out = now;
    // PTS mostly grow: the end is the usual place.
    auto placed = by_pts_.insert(by_pts_.end(), std::move(node));
    if (!node.empty()) {
      placed->second = std::move(node.mapped());
      recycle(std::move(node));
    }
    if (by_pts_.size() > kMaxOpenFrames) evicted = by_pts_.extract(by_pts_.begin());
  }
  emit(evicted);
}

void ReceiverLatencyTrace::stamp_pts_field(std::uint64_t pts,
                                           std::optional<core::Instant> ReceivedFrameRecord::*field,
                                           core::Instant now) {
  if (!active_) return;
  std::lock_guard lock(mutex_);
  auto it = by_pts_.find(pts);
  if (it != by_pts_.end() && !(it->second.*field)) it->second.*field = now;
}

void ReceiverLatencyTrace::stamp_decoder_input(std::uint64_t pts, core::Instant now) {
  stamp_pts_field(pts, &ReceivedFrameRecord::decoder_in, now);
}

void ReceiverLatencyTrace::stamp_decoder_output(std::uint64_t pts, core::Instant now) {
  stamp_pts_field(pts, &ReceivedFrameRecord::decoder_out, now);
}

void ReceiverLatencyTrace::stamp_sink(std::uint64_t pts, core::Instant now) {
  stamp_pts_field(pts, &ReceivedFrameRecord::sink_in, now);
}

void ReceiverLatencyTrace::stamp_slot(std::uint64_t pts, core::Instant now, bool on_gpu) {
  if (!active_) return;
  std::lock_guard lock(mutex_);
  auto it = by_pts_.find(pts);
  if (it == by_pts_.end()) return;
  if (!it->second.slot_at) it->second.slot_at = now;
  it->second.gpu = on_gpu;
}

std::optional<ReceivedFrameRecord> ReceiverLatencyTrace::stamp_texture(std::uint64_t pts, core::Instant now,
                                                                       core::WallTime wall_now) {
  if (!active_) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto node = by_pts_.extract(pts);
  if (node.empty()) return std::nullopt;
  node.mapped().texture_at = now;
  node.mapped().texture_wall = wall_now;
  std::optional<ReceivedFrameRecord> done(node.mapped());
  // Trimming here as well bounds the list when no summary runs.
  trim_finished(now);
  finished_.push_back({now, std::move(node)});
  return done;
}

std::optional<LatencySummary> receive_stage_summary(ReceiverLatencyTrace& trace, core::Instant now,
                                                    std::optional<std::int64_t> clock_offset_us) {
  if (!trace.active_) return std::nullopt;
  std::array<std::vector<float>, kReceiveStages.size()> samples;
  std::uint32_t frames = 0;
  {
    std::lock_guard lock(trace.mutex_);
    trace.trim_finished(now);
    for (const auto& [at, node] : trace.finished_) {
      const ReceivedFrameRecord& r = node.mapped();
      auto add = [&](std::size_t stage, std::optional<float> ms) {
        if (ms) samples[stage].push_back(*ms);
      };
      add(0, ms_of(r.first_arrival, r.last_arrival));
      add(1, ms_of(r.last_arrival, r.jitter_out));
      add(2, ms_of(r.jitter_out, r.decoder_in));
      add(3, ms_of(r.decoder_in, r.decoder_out));
      add(4, ms_of(r.decoder_out, r.sink_in));
      add(5, ms_of(r.sink_in, r.slot_at));
      add(6, ms_of(r.slot_at, r.texture_at));
      add(7, ms_of(r.first_arrival, r.texture_at));
      if (clock_offset_us) {
        // Moves the host's capture time onto this machine's clock.
        auto shift = static_cast<float>(static_cast<double>(*clock_offset_us) / 1000.0);
        auto shifted = [shift](std::optional<float> ms) -> std::optional<float> {
          if (!ms) return std::nullopt;
          return *ms + shift;
        };
        add(8, shifted(ms_of(r.capture_wall, r.first_arrival_wall)));
        add(9, shifted(ms_of(r.capture_wall, r.texture_wall)));
      }
    }
    frames = static_cast<std::uint32_t>(trace.finished_.size());
  }
  return summarize_stages(kReceiveStages, samples, frames);
}

std::string frame_rx_record(const ReceivedFrameRecord& r, std::uint64_t stream) {
  core::JsonWriter out;
  out.begin_object();
  out.key("bytes").integer(r.bytes);
  out.key("complete").boolean(r.texture_at.has_value());
  out.key("gpu").boolean(r.gpu);
  out.key("kind").string("frame_rx");
  out.key("ms").begin_object();
  detail::write_ms(out, "arrival", ms_of(r.first_arrival, r.last_arrival));
  detail::write_ms(out, "decode", ms_of(r.decoder_in, r.decoder_out));
  detail::write_ms(out, "download", ms_of(r.decoder_out, r.sink_in));
  detail::write_ms(out, "end_to_end", ms_of(r.capture_wall, r.texture_wall));
  detail::write_ms(out, "host_to_arrival", ms_of(r.capture_wall, r.first_arrival_wall));
  detail::write_ms(out, "jitter", ms_of(r.last_arrival, r.jitter_out));
  detail::write_ms(out, "sink", ms_of(r.sink_in, r.slot_at));
  detail::write_ms(out, "texture", ms_of(r.slot_at, r.texture_at));
  detail::write_ms(out, "to_decoder", ms_of(r.jitter_out, r.decoder_in));
  out.end_object();
  out.key("packets").integer(r.packets);
  out.key("pts_ns");
  if (r.pts) {
    out.integer(*r.pts);
  } else {
    out.null();
  }
  out.key("rtp").integer(r.rtp);
  out.key("stream").integer(stream);
  detail::write_wall_micros(out, "t_arrival_us", r.first_arrival_wall);
  detail::write_wall_micros(out, "t_capture_us", r.capture_wall);
  detail::write_wall_micros(out, "t_last_arrival_us", r.last_arrival_wall);
  detail::write_wall_micros(out, "t_texture_us", r.texture_wall);
  out.end_object();
  return out.take();
}

}  // namespace tavimo::decode

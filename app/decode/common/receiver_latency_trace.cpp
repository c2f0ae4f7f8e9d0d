/*
 * Follows each received frame through a pool of records and reports its stage times. A packet
 * opens a record under its RTP timestamp, the jitter buffer's output moves it to its PTS, and the
 * decoder, sink and slot stamps find it there until the texture stamp finishes it. Finished frames
 * keep their slots for about a second so that receive_stage_summary can read them, then
 * trim_finished frees the slots. One mutex guards the pool, both indexes and the finished list,
 * while telemetry records are emitted after it is released.
 */
#include <chrono>

#include "app/decode/common/latency_record_json.hpp"
#include "app/decode/common/latency_trace.hpp"

namespace tavimo::decode {
namespace {

using namespace std::chrono_literals;
using detail::ms_of;

// A frame opened this far behind the newest timestamp (about three minutes at 90 kHz) starts a new count.
constexpr std::uint32_t kRtpRestartDistance = 1u << 24;

// Whether `a` is ahead of `b` in RTP timestamp (mod 2^32) order.
bool rtp_ahead(std::uint32_t a, std::uint32_t b) {
  // With a = 5 and b = 4294967290, d is 11, so 5 counts as ahead across the wrap. At a distance of
  // exactly 2^31 neither value is ahead of the other.
  std::uint32_t d = a - b;
  return d != 0 && d < 0x8000'0000u;
}

}  // namespace

ReceiverLatencyTrace::ReceiverLatencyTrace(TelemetryEmit emit, bool active)
    : active_(active), emit_(std::move(emit)) {}

void ReceiverLatencyTrace::emit(const std::unique_ptr<ReceivedFrameRecord>& evicted) const {
  if (evicted && emit_) emit_(frame_rx_record(*evicted, stream.load(std::memory_order_relaxed)));
}

// Needs the lock. Growing the pool can move its records, so callers keep slot numbers and take
// references only after this call. A reused slot is cleared here, not when it is freed, which lets
// evict still read it.
std::uint32_t ReceiverLatencyTrace::take_slot() {
  if (free_slots_.empty()) {
    records_.emplace_back();
    return static_cast<std::uint32_t>(records_.size() - 1);
  }
  std::uint32_t slot = free_slots_.back();
  free_slots_.pop_back();
  records_[slot] = ReceivedFrameRecord{};
  return slot;
}

// The caller has already taken the frame out of its index. The slot is freed before the copy is
// made, but its contents last until take_slot hands it out again, and the lock prevents that in
// between.
std::unique_ptr<ReceivedFrameRecord> ReceiverLatencyTrace::evict(std::uint32_t slot) {
  free_slots_.push_back(slot);
  if (!emit_) return nullptr;
  return std::make_unique<ReceivedFrameRecord>(records_[slot]);
}

// The open frame furthest behind the newest timestamp, counting mod 2^32 so that frames from
// before a wrap go before those after it. The newest is the frame being opened or, when that one
// arrived late, the frame opened before it.
std::size_t ReceiverLatencyTrace::stalest_by_rtp(std::uint32_t incoming) const {
  std::uint32_t newest = incoming;
  if (last_opened_rtp_ && rtp_ahead(*last_opened_rtp_, incoming)) newest = *last_opened_rtp_;
  // Going up from newest + 1 (wrapping), the first key met is the one furthest behind.
  std::size_t i = by_rtp_.lower_bound(std::uint32_t(newest + 1u));
  // With newest = 10 and open frames 3, 10 and 4294967000, the search from 11 finds 4294967000,
  // which predates the wrap. With only 3 and 10 open it runs off the end, and index 0 gives 3.
  return i == by_rtp_.size() ? 0 : i;
}

// The caller has checked that `rtp` has no open frame and has made room for it. It must pick the
// frame to evict before this call, which may move the newest timestamp.
std::uint32_t ReceiverLatencyTrace::open_by_rtp(std::uint32_t rtp) {
  // Late frames leave the newest timestamp where it is; one far behind is a restart of the numbering.
  if (!last_opened_rtp_ || rtp_ahead(rtp, *last_opened_rtp_) || *last_opened_rtp_ - rtp > kRtpRestartDistance) {
    last_opened_rtp_ = rtp;
  }
  std::uint32_t slot = take_slot();
  records_[slot].rtp = rtp;
  by_rtp_.insert(rtp, slot);
  return slot;
}

std::uint32_t ReceiverLatencyTrace::remove_by_rtp(std::size_t index) {
  detail::KeyRing::Entry e = by_rtp_[index];
  // The slot is about to go to a PTS or back to the free list; a remembered entry would let a
  // further packet with this timestamp write into it.
  if (last_packet_frame_ && last_packet_frame_->key == e.key) last_packet_frame_.reset();
  by_rtp_.erase(index);
  return e.slot;
}

// The pointer holds only under the lock and until the pool grows or the slot is reused; null means
// no open frame has this PTS.
ReceivedFrameRecord* ReceiverLatencyTrace::open_by_pts(std::uint64_t pts) {
  auto i = by_pts_.find(pts);
  return i ? &records_[by_pts_[*i].slot] : nullptr;
}

void ReceiverLatencyTrace::trim_finished(core::Instant now) {
  // The strict comparison keeps a frame that is exactly one second old.
  while (!finished_.empty() && now - finished_.front().first > 1s) {
    free_slots_.push_back(finished_.take_front().second);
  }
}

void ReceiverLatencyTrace::stamp_packet(std::uint32_t rtp, bool marker, std::uint32_t bytes,
                                        std::optional<core::WallTime> capture_wall, core::Instant now,
                                        core::WallTime wall_now) {
  if (!active_) return;
  // Declared outside the locked block so that the record outlives it and emit runs unlocked: a
  // slow callback then does not hold up other stamps.
  std::unique_ptr<ReceivedFrameRecord> evicted;
  {
    std::lock_guard lock(mutex_);
    std::uint32_t slot;
    if (last_packet_frame_ && last_packet_frame_->key == rtp) {
      slot = last_packet_frame_->slot;
    } else if (auto i = by_rtp_.find(rtp)) {
      slot = by_rtp_[*i].slot;
    } else {
      // Evicting first keeps the index at no more than 256 frames and lets the new frame reuse the
      // freed slot.
      if (by_rtp_.size() >= kMaxOpenFrames) evicted = evict(remove_by_rtp(stalest_by_rtp(rtp)));
      slot = open_by_rtp(rtp);
    }
    last_packet_frame_ = detail::KeyRing::Entry{rtp, slot};
    ReceivedFrameRecord& r = records_[slot];
    r.packets += 1;
    r.bytes += bytes;
    if (!r.first_arrival) {
      r.first_arrival = now;
      r.first_arrival_wall = wall_now;
    }
    // A packet without a capture time leaves the one already stored in place.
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
  // An incomplete frame stays under its RTP timestamp, where it can be evicted later.
  if (!active_ || !complete) return;
  std::unique_ptr<ReceivedFrameRecord> evicted;
  {
    std::lock_guard lock(mutex_);
    auto i = by_rtp_.find(rtp);
    if (!i) return;
    std::uint32_t slot = remove_by_rtp(*i);
    records_[slot].pts = pts;
    records_[slot].jitter_out = now;
    auto [at, added] = by_pts_.insert(pts, slot);
    if (!added) {
      // A second frame with this PTS takes the place of the first.
      std::uint32_t kept = by_pts_[at].slot;
      // The index already points at the kept slot, so the newer record moves there and its own
      // slot is returned. Freeing the kept slot instead would leave the index pointing at a free
      // record.
      records_[kept] = std::move(records_[slot]);
      free_slots_.push_back(slot);
    }
    // The insert comes first, so the count can briefly reach 257, and a single eviction restores
    // the limit.
    if (by_pts_.size() > kMaxOpenFrames) {
      std::uint32_t oldest = by_pts_.front().slot;
      by_pts_.erase(0);
      evicted = evict(oldest);
    }
  }
  emit(evicted);
}

void ReceiverLatencyTrace::stamp_pts_field(std::uint64_t pts,
                                           std::optional<core::Instant> ReceivedFrameRecord::*field,
                                           core::Instant now) {
  if (!active_) return;
  std::lock_guard lock(mutex_);
  // The first stamp of a stage wins, and a PTS with no open frame is ignored.
  if (ReceivedFrameRecord* r = open_by_pts(pts); r && !(r->*field)) r->*field = now;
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
  ReceivedFrameRecord* r = open_by_pts(pts);
  if (!r) return;
  if (!r->slot_at) r->slot_at = now;
  // Unlike slot_at, this follows the latest call.
  r->gpu = on_gpu;
}

void ReceiverLatencyTrace::stamp_painted(std::uint64_t pts, std::uint32_t painted, core::WallTime wall_now) {
  // Takes no lock, as it reads only constant members and the atomic stream id.
  if (!active_ || !emit_) return;
  emit_(frame_painted_record(pts, painted, wall_now, stream.load(std::memory_order_relaxed)));
}

std::optional<ReceivedFrameRecord> ReceiverLatencyTrace::stamp_texture(std::uint64_t pts, core::Instant now,
                                                                       core::WallTime wall_now) {
  if (!active_) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto i = by_pts_.find(pts);
  if (!i) return std::nullopt;
  // Read before the erase, which removes the entry holding the slot number.
  std::uint32_t slot = by_pts_[*i].slot;
  by_pts_.erase(*i);
  ReceivedFrameRecord& r = records_[slot];
  r.texture_at = now;
  r.texture_wall = wall_now;
  // The caller gets a copy because the record itself stays in the pool for the summary. With the
  // PTS erased, later stamps for it find nothing, and a second texture stamp returns none.
  std::optional<ReceivedFrameRecord> done(r);
  // Trimming here as well bounds the list when no summary runs.
  trim_finished(now);
  finished_.push_back({now, slot});
  return done;
}

std::optional<LatencySummary> receive_stage_summary(ReceiverLatencyTrace& trace, core::Instant now,
                                                    std::optional<std::int64_t> clock_offset_us) {
  if (!trace.active_) return std::nullopt;
  // Samples are copied out under the lock, while the sorting in summarize_stages happens after it
  // is released.
  std::array<std::vector<float>, kReceiveStages.size()> samples;
  std::uint32_t frames = 0;
  {
    std::lock_guard lock(trace.mutex_);
    trace.trim_finished(now);
    for (auto& stage : samples) stage.reserve(trace.finished_.size());
    for (std::size_t i = 0; i < trace.finished_.size(); ++i) {
      const ReceivedFrameRecord& r = trace.records_[trace.finished_[i].second];
      // The stage numbers below are positions in kReceiveStages, so the two must change together.
      // A stage lacking either stamp adds no sample, though its frame still counts in `frames`.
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
        // With the host 250 ms ahead, a capture stamped 1000 on its clock and an arrival at 800 on
        // ours differ by -200; adding 250 gives the real 50 ms.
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

std::string frame_painted_record(std::uint64_t pts, std::uint32_t painted, core::WallTime slot_wall, std::uint64_t stream) {
  core::JsonWriter out;
  out.begin_object();
  out.key("kind").string("frame_painted");
  out.key("painted").integer(painted);
  out.key("pts_ns").integer(pts);
  out.key("stream").integer(stream);
  out.key("t_slot_us").integer(wall_micros(slot_wall));
  out.end_object();
  return out.take();
}

// Keys are written by hand in byte-wise order, inside "ms" as well, so a new key has to go in its
// sorted place.
std::string frame_rx_record(const ReceivedFrameRecord& r, std::uint64_t stream) {
  core::JsonWriter out;
  out.begin_object();
  out.key("bytes").integer(r.bytes);
  // Only the texture stamp sets this, so a frame evicted earlier is recorded as false.
  out.key("complete").boolean(r.texture_at.has_value());
  out.key("gpu").boolean(r.gpu);
  out.key("kind").string("frame_rx");
  out.key("ms").begin_object();
  detail::write_ms(out, "arrival", ms_of(r.first_arrival, r.last_arrival));
  detail::write_ms(out, "decode", ms_of(r.decoder_in, r.decoder_out));
  detail::write_ms(out, "download", ms_of(r.decoder_out, r.sink_in));
  // This and host_to_arrival are raw differences between two machines' clocks; no offset is
  // applied here, unlike in the summary, so they can be negative.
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

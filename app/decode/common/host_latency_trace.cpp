/*
 * Follows outgoing frames from capture to network write and turns the time stamps into telemetry.
 * A compositor or encoder stamp opens a record keyed by pts, packetizing and sending fill it in,
 * and the last sent packet moves it from the open map to a list of recently finished frames, which
 * feeds the stage summary. Frames pushed out of the full map are emitted as incomplete. One mutex
 * guards the map, the list and the last capture time; an inactive trace ignores all stamps.
 */
#include <chrono>

#include "app/decode/common/latency_trace.hpp"
#include "app/decode/common/latency_record_json.hpp"

namespace tavimo::decode {
namespace {

using namespace std::chrono_literals;
using detail::ms_of;

// Entries are appended as frames finish, so the oldest is in front. One that is exactly 1 s old
// stays.
void trim_finished(core::RingQueue<std::pair<core::Instant, HostFrameRecord>>& finished, core::Instant now) {
  while (!finished.empty() && now - finished.front().first > 1s) finished.pop_front();
}

// wall_now - age, absent when it leaves the wall clock's range.
std::optional<core::WallTime> wall_minus(core::WallTime wall_now, core::Duration age) {
  using ns = std::chrono::nanoseconds;
  std::int64_t result = 0;
  if (__builtin_sub_overflow(std::chrono::duration_cast<ns>(wall_now.time_since_epoch()).count(),
                             std::chrono::duration_cast<ns>(age).count(), &result)) {
    return std::nullopt;
  }
  return core::WallTime{std::chrono::duration_cast<core::WallTime::duration>(ns{result})};
}

}  // namespace

HostLatencyTrace::HostLatencyTrace(TelemetryEmit emit, bool active) : active_(active), emit_(std::move(emit)) {}

// Call with the mutex held. Stamps with the same key share one record, whichever comes first, and
// the reference must not be used once the frame has been extracted.
HostFrameRecord& HostLatencyTrace::open_frame(std::uint64_t key) {
  auto [it, inserted] = frames_.try_emplace(key);
  if (inserted) it->second.pts = key;
  return it->second;
}

// Call with the mutex held and only after writing to the opened record, since that record may be
// the one evicted. The node is handed out so that it can be emitted after unlocking; it is empty
// while the map is within its cap.
HostLatencyTrace::FrameMap::node_type HostLatencyTrace::evict_excess() {
  // One insertion at a time keeps the map at most one over its cap.
  if (frames_.size() <= kMaxOpenFrames) return {};
  return frames_.extract(frames_.begin());
}

// Runs without the lock, so a slow receiver does not hold up the threads that stamp frames.
void HostLatencyTrace::emit(const FrameMap::node_type& evicted) const {
  if (!evicted.empty() && emit_) emit_(frame_tx_record(evicted.mapped()));
}

void HostLatencyTrace::stamp_capture(core::Instant now) {
  if (!active_) return;
  std::lock_guard lock(mutex_);
  last_capture_ = now;
}

void HostLatencyTrace::stamp_compositor(std::uint64_t pts, core::Instant now) {
  if (!active_) return;
  FrameMap::node_type evicted;
  {
    std::lock_guard lock(mutex_);
    std::optional<core::Duration> hold;
    // Clamped at zero because a capture may be stamped after the caller read `now` but before the
    // lock was taken. Without any capture the hold stays absent.
    if (last_capture_) hold = std::max(now - *last_capture_, core::Duration::zero());
    open_frame(pts).comp_hold = hold;
    evicted = evict_excess();
  }
  emit(evicted);
}

void HostLatencyTrace::stamp_encoded(std::uint64_t pts, core::Duration encode_age, std::uint32_t encoded_bytes,
                                     bool keyframe, core::Instant now, core::WallTime wall_now) {
  if (!active_) return;
  FrameMap::node_type evicted;
  {
    std::lock_guard lock(mutex_);
    // The pts is normalized here and in the later stages, while the compositor's pts is used as
    // the key directly; the stamps share a record only when the two values agree.
    HostFrameRecord& r = open_frame(normalize_host_pts(pts));
    r.encode_age = encode_age;
    r.encoded_at = now;
    r.encoded_bytes = encoded_bytes;
    r.keyframe = keyframe;
    // Capture time is derived, not observed: a frame encoded at 10.000 s with an age of 12 ms was
    // captured at 9.988 s.
    r.capture_wall = wall_minus(wall_now, encode_age);
    evicted = evict_excess();
  }
  emit(evicted);
}

// Each packet is counted, but only the first sets the time and returns the capture time, so the
// caller gets it at most once per frame. An unknown pts opens no record and gives none.
std::optional<core::WallTime> HostLatencyTrace::stamp_packetized(std::uint64_t pts, core::Instant at) {
  if (!active_) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = frames_.find(normalize_host_pts(pts));
  if (it == frames_.end()) return std::nullopt;
  HostFrameRecord& r = it->second;
  r.packets += 1;
  if (r.appsink_at) return std::nullopt;
  r.appsink_at = at;
  return r.capture_wall;
}

std::optional<HostFrameRecord> HostLatencyTrace::stamp_sent(std::uint64_t pts, std::uint32_t size, bool last,
                                                            core::Instant now, core::WallTime wall_now) {
  if (!active_) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = frames_.find(normalize_host_pts(pts));
  if (it == frames_.end()) return std::nullopt;
  // Bytes add up over the packets of the frame until the one flagged `last` closes it.
  it->second.rtp_bytes += size;
  if (!last) return std::nullopt;
  it->second.written_at = now;
  it->second.written_wall = wall_now;
  // Taking the record out of the open map means that further packets with this pts are ignored
  // unless a new stamp opens it again.
  HostFrameRecord done = std::move(frames_.extract(it).mapped());
  // Trimming here as well bounds the list when no summary runs.
  trim_finished(finished_, now);
  finished_.push_back({now, done});
  return done;
}

// Samples are gathered under the lock and summarized after it is released. A frame lacking a stamp
// adds nothing to the stages that need it, so a stage can have fewer samples than `frames`.
std::optional<LatencySummary> host_stage_summary(HostLatencyTrace& trace, core::Instant now) {
  if (!trace.active_) return std::nullopt;
  std::array<std::vector<float>, kHostStages.size()> samples;
  std::uint32_t frames = 0;
  {
    std::lock_guard lock(trace.mutex_);
    trim_finished(trace.finished_, now);
    for (std::size_t i = 0; i < trace.finished_.size(); ++i) {
      const HostFrameRecord& r = trace.finished_[i].second;
      auto add = [&](std::size_t stage, std::optional<float> ms) {
        if (ms) samples[stage].push_back(*ms);
      };
      // The stage numbers are positions in kHostStages and must follow its order. Stage 4 spans
      // the whole way from capture to write.
      add(0, ms_of(r.comp_hold));
      add(1, ms_of(r.encode_age));
      add(2, ms_of(r.encoded_at, r.appsink_at));
      add(3, ms_of(r.appsink_at, r.written_at));
      add(4, ms_of(r.capture_wall, r.written_wall));
    }
    frames = static_cast<std::uint32_t>(trace.finished_.size());
  }
  return summarize_stages(kHostStages, samples, frames);
}

// Serves finished and evicted frames alike: "complete" follows from the written time, which is set
// only when the last packet is sent. Keys are written in alphabetical order.
std::string frame_tx_record(const HostFrameRecord& r) {
  core::JsonWriter out;
  out.begin_object();
  out.key("complete").boolean(r.written_at.has_value());
  out.key("encoded_bytes").integer(r.encoded_bytes);
  out.key("keyframe").boolean(r.keyframe);
  out.key("kind").string("frame_tx");
  out.key("ms").begin_object();
  detail::write_ms(out, "comp_hold", ms_of(r.comp_hold));
  detail::write_ms(out, "encode", ms_of(r.encode_age));
  detail::write_ms(out, "packetize", ms_of(r.encoded_at, r.appsink_at));
  detail::write_ms(out, "write", ms_of(r.appsink_at, r.written_at));
  out.end_object();
  out.key("packets").integer(r.packets);
  out.key("pts_ns").integer(r.pts);
  out.key("rtp_bytes").integer(r.rtp_bytes);
  detail::write_wall_micros(out, "t_capture_us", r.capture_wall);
  detail::write_wall_micros(out, "t_written_us", r.written_wall);
  out.end_object();
  return out.take();
}

}  // namespace tavimo::decode

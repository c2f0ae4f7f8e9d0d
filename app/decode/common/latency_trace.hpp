#pragma once
// Frame-by-frame latency traces: how long a video frame spends in each stage between the host's
// capture and the viewer's texture. The traces and their summaries always work; the process-wide
// flag only decides whether per-frame records reach the telemetry log.
//
// Instants and wall-clock times are arguments, taken by the caller from its injected Clock.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/decode/common/key_ring.hpp"
#include "app/decode/common/percentiles.hpp"
#include "core/clock.hpp"
#include "core/ring_queue.hpp"

namespace tavimo::decode {

// --- The process-wide flag -------------------------------------------------------------------

inline constexpr std::string_view kTraceLatencyEnv = "TAVIMO_TRACE_LATENCY";

// Switches the flag on when TAVIMO_TRACE_LATENCY is exactly "1"; otherwise leaves it as it is.
void latency_trace_from_env();
// flag = preference || TAVIMO_TRACE_LATENCY is exactly "1".
void set_latency_trace(bool preference);
bool latency_trace_enabled();

// --- The painted screen clock -----------------------------------------------------------------

// A clock painted on a screen by a measurement: kPaintedBits blocks kPaintedBlock pixels square in a row
// from the top left, white for a set bit (the lowest first), the wall clock's milliseconds mod 2^20.
// Read back from a decoded frame it dates the screen contents the frame shows, trusting no stamp.
inline constexpr std::uint32_t kPaintedBits = 20;
inline constexpr std::uint32_t kPaintedBlock = 40;
inline constexpr std::uint32_t kPaintedModulo = 1u << kPaintedBits;
inline constexpr std::string_view kPaintedClockEnv = "TAVIMO_PAINTED_CLOCK";

// Whether decoded frames are read for the painted clock: TAVIMO_PAINTED_CLOCK is exactly "1" (read once).
bool painted_clock_enabled();
// The clock from the block centres of an 8-bit plane whose first byte per pixel is its brightness (RGBA or
// a luma plane); none for a picture too small or with a block neither clearly dark nor clearly bright.
std::optional<std::uint32_t> read_painted_clock(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                                std::size_t stride, std::uint32_t bytes_per_pixel);
// Milliseconds from the painted value to `wall` (the value is taken as the latest instant before `wall`
// with those low bits).
float painted_age_ms(std::uint32_t painted, core::WallTime wall);

// --- Time in milliseconds --------------------------------------------------------------------

// A duration as 32-bit milliseconds; negative durations keep their sign.
float duration_ms(core::Duration d);
// Signed difference from `from` to `to`: +(to - from) when `to` is not earlier, else -(from - to).
// Safe for any two values (no overflow).
float ms_between(core::Instant from, core::Instant to);
float ms_between(core::WallTime from, core::WallTime to);
// Whole microseconds since the Unix epoch; 0 before it.
std::uint64_t wall_micros(core::WallTime t);

// Evicted frame records (JSON text, keys byte-wise sorted) leave through this; in production it
// passes them on to the telemetry log only while the flag is on. Called without the trace's lock.
using TelemetryEmit = std::function<void(std::string record)>;

inline constexpr std::size_t kMaxOpenFrames = 256;


// --- Host side --------------------------------------------------------------------------------

// PTS of at least 1000 hours carry the encoder's offset; it is taken off before keying.
inline constexpr std::uint64_t kHostPtsOffset = 3'600'000'000'000'000;
std::uint64_t normalize_host_pts(std::uint64_t pts);

struct HostFrameRecord {
  std::uint64_t pts = 0;
  std::optional<core::Duration> comp_hold;   // capture source's latest output -> compositor output
  std::optional<core::Duration> encode_age;  // running time at the payloader minus the PTS
  std::optional<core::Instant> encoded_at;
  std::optional<core::Instant> appsink_at;   // first RTP packet reached the application
  std::optional<core::Instant> written_at;   // last RTP packet written to the transport
  std::uint32_t encoded_bytes = 0;
  std::uint32_t rtp_bytes = 0;
  std::uint32_t packets = 0;
  std::optional<core::WallTime> capture_wall;
  std::optional<core::WallTime> written_wall;
  bool keyframe = false;
};

inline constexpr std::array<std::string_view, 5> kHostStages = {
    "compositor", "captura → codificado", "codificado → appsink", "appsink → escrito", "captura → escrito"};

class HostLatencyTrace {
public:
  explicit HostLatencyTrace(TelemetryEmit emit = {}, bool active = true);
  HostLatencyTrace(const HostLatencyTrace&) = delete;
  HostLatencyTrace& operator=(const HostLatencyTrace&) = delete;

  bool active() const { return active_; }

  void stamp_capture(core::Instant now);
  // `pts` as it leaves the compositor (no encoder offset).
  void stamp_compositor(std::uint64_t pts, core::Instant now);
  void stamp_encoded(std::uint64_t pts, core::Duration encode_age, std::uint32_t encoded_bytes, bool keyframe,
                     core::Instant now, core::WallTime wall_now);
  // Per RTP packet reaching the application; only a frame's first packet returns its capture
  // wall-clock time (for the packet's abs-capture-time).
  std::optional<core::WallTime> stamp_packetized(std::uint64_t pts, core::Instant at);
  // Per RTP packet written; the packet with the marker bit finishes the frame and returns it.
  std::optional<HostFrameRecord> stamp_sent(std::uint64_t pts, std::uint32_t size, bool last, core::Instant now,
                                            core::WallTime wall_now);

  friend std::optional<LatencySummary> host_stage_summary(HostLatencyTrace& trace, core::Instant now);

private:
  using FrameMap = std::map<std::uint64_t, HostFrameRecord>;

  HostFrameRecord& open_frame(std::uint64_t key);
  FrameMap::node_type evict_excess();
  // Evicted frames travel as node handles: nothing record-sized is built on the stamp path.
  void emit(const FrameMap::node_type& evicted) const;

  const bool active_;
  const TelemetryEmit emit_;
  std::mutex mutex_;
  FrameMap frames_;
  // The finished frames of about the last second, oldest first.
  core::RingQueue<std::pair<core::Instant, HostFrameRecord>> finished_;
  std::optional<core::Instant> last_capture_;
};

// Stage percentiles over the frames finished in the last second (an entry exactly 1 s old stays).
std::optional<LatencySummary> host_stage_summary(HostLatencyTrace& trace, core::Instant now);

// The "frame_tx" telemetry record of a host frame, without "t".
std::string frame_tx_record(const HostFrameRecord& r);

// --- Receiving side ---------------------------------------------------------------------------

struct ReceivedFrameRecord {
  std::uint32_t rtp = 0;
  std::optional<std::uint64_t> pts;
  std::optional<core::Instant> first_arrival;
  std::optional<core::Instant> last_arrival;  // the marker packet reached the watch leg
  std::optional<core::Instant> jitter_out;
  std::optional<core::Instant> decoder_in;
  std::optional<core::Instant> decoder_out;
  std::optional<core::Instant> sink_in;
  std::optional<core::Instant> slot_at;
  std::optional<core::Instant> texture_at;
  std::optional<core::WallTime> capture_wall;  // the host's capture time carried by the packets
  std::optional<core::WallTime> first_arrival_wall;
  std::optional<core::WallTime> last_arrival_wall;
  std::optional<core::WallTime> texture_wall;
  std::uint32_t packets = 0;
  std::uint32_t bytes = 0;  // payload length + 12 per packet
  bool gpu = false;
};

// The first eight stages are local; the last two compare the host's clock with ours and exist only
// with a clock offset.
inline constexpr std::array<std::string_view, 10> kReceiveStages = {
    "chegada do quadro", "jitter buffer", "até o decoder", "decodificação", "download",
    "espera do sink",    "textura",       "chegada → textura", "host → chegada", "captura → textura"};

class ReceiverLatencyTrace {
public:
  explicit ReceiverLatencyTrace(TelemetryEmit emit = {}, bool active = true);
  ReceiverLatencyTrace(const ReceiverLatencyTrace&) = delete;
  ReceiverLatencyTrace& operator=(const ReceiverLatencyTrace&) = delete;

  // The watched stream's id for records evicted by the trace; 0 until the stream plays.
  std::atomic<std::uint64_t> stream{0};

  bool active() const { return active_; }

  void stamp_packet(std::uint32_t rtp, bool marker, std::uint32_t bytes, std::optional<core::WallTime> capture_wall,
                    core::Instant now, core::WallTime wall_now);
  // Moves a complete frame from its RTP timestamp to its PTS.
  void stamp_jitter_output(std::uint32_t rtp, std::uint64_t pts, bool complete, core::Instant now);
  void stamp_decoder_input(std::uint64_t pts, core::Instant now);
  void stamp_decoder_output(std::uint64_t pts, core::Instant now);
  void stamp_sink(std::uint64_t pts, core::Instant now);
  void stamp_slot(std::uint64_t pts, core::Instant now, bool on_gpu);
  // The painted clock read from a frame stored in the slot at `wall_now`: a "frame_painted" record leaves at
  // once, for every decoded frame (no frame record waits for it).
  void stamp_painted(std::uint64_t pts, std::uint32_t painted, core::WallTime wall_now);
  // The frame reached the stream's texture: it is finished and returned.
  std::optional<ReceivedFrameRecord> stamp_texture(std::uint64_t pts, core::Instant now, core::WallTime wall_now);

  friend std::optional<LatencySummary> receive_stage_summary(ReceiverLatencyTrace& trace, core::Instant now,
                                                             std::optional<std::int64_t> clock_offset_us);

private:
  // Open frames live in a pool of records, indexed by RTP timestamp until the jitter buffer lets
  // them out, then by PTS. Spent records are reused: once the pool holds the frames in flight, a
  // stamp allocates nothing.
  std::uint32_t take_slot();
  std::size_t stalest_by_rtp(std::uint32_t incoming) const;
  std::uint32_t open_by_rtp(std::uint32_t rtp);
  std::uint32_t remove_by_rtp(std::size_t index);
  // Frees the slot of a frame that leaves unfinished and gives a copy of its record for the
  // telemetry log (held on the heap: evictions are rare, and a stamp then clears no large local).
  std::unique_ptr<ReceivedFrameRecord> evict(std::uint32_t slot);
  ReceivedFrameRecord* open_by_pts(std::uint64_t pts);
  void stamp_pts_field(std::uint64_t pts, std::optional<core::Instant> ReceivedFrameRecord::*field,
                       core::Instant now);
  void trim_finished(core::Instant now);
  void emit(const std::unique_ptr<ReceivedFrameRecord>& evicted) const;

  const bool active_;
  const TelemetryEmit emit_;
  std::mutex mutex_;
  std::vector<ReceivedFrameRecord> records_;
  std::vector<std::uint32_t> free_slots_;
  detail::KeyRing by_rtp_{2 * kMaxOpenFrames};
  detail::KeyRing by_pts_{2 * kMaxOpenFrames};
  // The frame of the latest packet: its further packets skip the lookup.
  std::optional<detail::KeyRing::Entry> last_packet_frame_;
  // Frames finished in about the last second, oldest first; they keep their slots until they leave.
  core::RingQueue<std::pair<core::Instant, std::uint32_t>> finished_;
  // The newest timestamp opened: late frames do not move it back.
  std::optional<std::uint32_t> last_opened_rtp_;
};

// Stage percentiles over the frames presented in the last second. `clock_offset_us` is the host's
// wall clock minus ours; with it the two host-relative stages are added, shifted onto our clock.
std::optional<LatencySummary> receive_stage_summary(ReceiverLatencyTrace& trace, core::Instant now,
                                                    std::optional<std::int64_t> clock_offset_us);

// The "frame_painted" telemetry record, without "t".
std::string frame_painted_record(std::uint64_t pts, std::uint32_t painted, core::WallTime slot_wall, std::uint64_t stream);

// The "frame_rx" telemetry record of a received frame, without "t".
std::string frame_rx_record(const ReceivedFrameRecord& r, std::uint64_t stream);

}  // namespace tavimo::decode

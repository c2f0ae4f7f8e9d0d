#pragma once
// The running receive pipelines of a watch leg: video RTP into the stream's FrameSlot, Opus RTP into
// the sound output. Started on the session thread; probes and the sample callback run on GStreamer's
// streaming threads and touch only the shared records below.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/decode/common/frame_slot.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "app/decode/common/video_codec.hpp"
#include "app/decode/decoder_choice.hpp"
#include "app/decode/leg_clock.hpp"
#include "core/clock.hpp"
#include "media/bus_stream.hpp"

typedef struct _GstElement GstElement;
typedef struct _GstCaps GstCaps;
typedef struct _GstMessage GstMessage;

namespace tavimo::decode {

struct ReceiveElementProfile;
struct GpuFramesMode;
struct GpuShare;

struct PipelineError {
  enum class Kind { Invalid, MissingElement, StartFailed };
  Kind kind = Kind::Invalid;
  std::string detail;  // the parse error and description, the element's name, or GStreamer's error text

  // "pipeline inválido: {}", "elemento {} ausente no pipeline", "não foi possível iniciar o pipeline: {}".
  std::string text() const;
};

// Services of the shell that the pipelines use; the shell hands them in.
struct ReceiveHooks {
  // Raise the system timer period to 1 ms; true when raised. Empty: nothing is raised.
  std::function<bool()> raise_timer_period;
  std::function<void()> end_timer_period;
  // The latency trace's "frame_rx" records: the evicted ones, and the finished ones when no presenter
  // runs. Called from streaming threads; empty: none are written.
  TelemetryEmit trace_emit;
  // Instants for the frame slot and the trace stamps.
  const core::Clock* clock = &core::system_clock();
  // The element profile and GPU frames mode a pipeline reads once, for its row and its GPU state;
  // null: this build's profile and the process's mode.
  const ReceiveElementProfile* profile = nullptr;
  const GpuFramesMode* mode = nullptr;
  // The renderer's GL context that a pipeline on the GPU row shares with; null: GStreamer makes its own.
  std::shared_ptr<const GpuShare> gpu_share;
};

// Asks the UI to draw the newest frame; callable from any thread.
using RepaintRequest = std::function<void()>;

// The latest (presentation time, RTP timestamp) seen at an RTP-time probe.
struct RtpTimeSlot {
  mutable std::mutex mutex;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> value;

  void store(std::uint64_t pts, std::uint32_t rtp);
  std::optional<std::pair<std::uint64_t, std::uint32_t>> load() const;
};

// Keyframe gating after loss, shared by the probes and the leg.
struct LossGate {
  std::atomic<bool> awaiting_keyframe{true};
  std::atomic<bool> loss_seen{false};
  // The next sequence number expected; all ones until the first packet.
  std::atomic<std::uint32_t> expected{~std::uint32_t{0}};
  // A gap since the last frame reached the decoder: the next frame (depayloaded in the same streaming
  // thread) may miss packets of its own, so even a keyframe does not end the wait.
  std::atomic<bool> gap_before_frame{false};
};

class VideoReceivePipeline {
public:
  VideoReceivePipeline() = default;
  // End of stream on the source, NULL state, references released, then the timer period ended when
  // this pipeline raised it.
  ~VideoReceivePipeline();
  VideoReceivePipeline(VideoReceivePipeline&& other) noexcept;
  VideoReceivePipeline& operator=(VideoReceivePipeline&& other) noexcept;

  std::shared_ptr<FrameSlot> frame_slot;
  GstElement* pipeline = nullptr;
  GstElement* source = nullptr;  // appsrc "src"
  std::shared_ptr<LossGate> gate;
  GstElement* sink = nullptr;    // appsink "frames"
  std::shared_ptr<RtpTimeSlot> rtp_time;
  std::shared_ptr<ReceiverLatencyTrace> trace;
  DecoderChoice decoder;
  std::uint8_t payload_type = 0;
  bool sixteen_bit = false;
  bool timer_raised = false;
  std::function<void()> end_timer_period;
  // The bus's messages from PLAYING on; the reception tick drains it.
  std::unique_ptr<media::BusStream> bus;

  bool awaiting_keyframe() const { return gate->awaiting_keyframe.load(std::memory_order_acquire); }
  bool loss_seen() const { return gate->loss_seen.load(std::memory_order_acquire); }

private:
  void release();
};

class AudioReceivePipeline {
public:
  AudioReceivePipeline() = default;
  ~AudioReceivePipeline();
  AudioReceivePipeline(AudioReceivePipeline&& other) noexcept;
  AudioReceivePipeline& operator=(AudioReceivePipeline&& other) noexcept;

  GstElement* pipeline = nullptr;
  GstElement* source = nullptr;  // appsrc "src"
  GstElement* volume = nullptr;  // "vol"
  std::shared_ptr<RtpTimeSlot> rtp_time;
  std::unique_ptr<media::BusStream> bus;  // as the video pipeline's

private:
  void release();
};

std::expected<VideoReceivePipeline, PipelineError> start_video_receive_pipeline(
    VideoCodec codec, std::uint8_t payload_type, const DecoderChoice& decoder, RepaintRequest repaint,
    const LegClock& leg_clock, bool sixteen_bit, const ReceiveHooks& hooks = {});

std::expected<AudioReceivePipeline, PipelineError> start_audio_receive_pipeline(std::uint8_t payload_type,
                                                                                const LegClock& leg_clock);

// Puts the pipeline on the leg's clock and base time and sets the jitter latency of `jitter_name`.
void apply_leg_clock(const LegClock& leg_clock, GstElement* pipeline, const char* jitter_name);

std::expected<std::shared_ptr<RtpTimeSlot>, PipelineError> install_rtp_time_probe(GstElement* pipeline,
                                                                                  const char* element,
                                                                                  const char* pad);

std::expected<void, PipelineError> install_receive_trace_probes(GstElement* pipeline, GstElement* appsink,
                                                                const std::shared_ptr<ReceiverLatencyTrace>& trace,
                                                                bool low_latency, const core::Clock& clock);

struct JitterStats {
  std::optional<std::uint64_t> pushed;
  std::optional<std::uint64_t> lost;
  std::optional<std::uint64_t> late;
  std::optional<std::uint64_t> duplicates = std::nullopt;
  std::optional<std::uint64_t> average_jitter_ns = std::nullopt;
};

std::optional<JitterStats> video_jitter_stats(GstElement* pipeline);
std::optional<JitterStats> audio_jitter_stats(GstElement* pipeline);
// {"average_jitter_ns","duplicates","late","lost","pushed"}, null where the element gave none.
std::string jitter_stats_json(const JitterStats& stats);

// The current caps of the decoder's source pad (a reference the caller releases), or null.
GstCaps* decoded_caps(GstElement* pipeline);

// The RTP timestamp of the frame the appsink holds.
std::optional<std::uint32_t> last_sample_rtp_time(const VideoReceivePipeline& video);
// r0 + (p - p0) x 90000 / 1e9 modulo 2^32; the difference is signed.
std::uint32_t rtp_time_at(std::uint64_t p, std::uint64_t p0, std::uint32_t r0);

}  // namespace tavimo::decode

#pragma once
// Which decoder element runs a received video stream: the codec of the payload type, 8 or 16 bits,
// the candidates of the element profile that this machine has (hardware first), their placement on
// the UI's graphics adapter, and the first candidate whose pipeline starts.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/decode/common/gpu_frames_mode.hpp"
#include "app/decode/common/late_packet_gate.hpp"
#include "app/decode/common/reception_watchdog.hpp"
#include "app/decode/common/reorder_buffer.hpp"
#include "app/decode/common/watch_packet_buffer.hpp"
#include "app/decode/decoder_choice.hpp"
#include "app/decode/leg_clock.hpp"
#include "app/decode/receive_element_profile.hpp"
#include "app/decode/receive_pipeline.hpp"
#include "app/session/mixer_state.hpp"
#include "app/session/state_names.hpp"
#include "protocol/color.hpp"
#include "rtc/config.hpp"

namespace tavimo::decode {

// What decoder choice asks of the leg's peer (client::Peer has these).
class DecoderPeer {
public:
  virtual ~DecoderPeer() = default;
  virtual std::optional<rtc::Codec> codec_of_payload(std::uint8_t pt) const = 0;
  virtual std::optional<rtc::PayloadParams> codec_params(std::uint8_t pt) const = 0;
  virtual bool request_keyframe() = 0;
};

// Any peer with those three operations.
template <class P>
class DecoderPeerOf final : public DecoderPeer {
public:
  explicit DecoderPeerOf(P& peer) : peer_(peer) {}
  std::optional<rtc::Codec> codec_of_payload(std::uint8_t pt) const override { return peer_.codec_of_payload(pt); }
  std::optional<rtc::PayloadParams> codec_params(std::uint8_t pt) const override { return peer_.codec_params(pt); }
  bool request_keyframe() override { return peer_.request_keyframe(); }

private:
  P& peer_;
};

// The status entry's fields that decoder choice writes.
struct DecoderStatus {
  protocol::ColorSpec announced_color;              // read
  session::ViewerState state;
  std::optional<std::string_view> failure_reason;   // "decoder_unavailable", ...
  std::string decoder_label;                        // "avdec_h264 (software)"
  bool sixteen_bit = false;
  std::optional<std::string> software_reason;
  std::string codec_name;
  std::shared_ptr<FrameSlot> frame_slot;            // the running pipeline's slot and counter
  std::optional<session::AudioLevel> audio_level;
};

// The leg fields decoder choice reads and writes.
struct VideoDecoderLeg {
  VideoDecoderLeg(LegClock leg_clock, core::Instant now)
      : clock(std::move(leg_clock)), watchdog(now), decoded_sample_at(now), reorder(clock.low_latency()) {}

  LegClock clock;
  std::vector<std::string_view> rejected;  // never tried again on this leg
  bool ten_bit_rebuild_done = false;
  ReceptionWatchdog watchdog;
  std::uint64_t decoded_sample_frames = 0;
  core::Instant decoded_sample_at;
  std::optional<VideoReceivePipeline> video;
  ReorderBuffer reorder;
  LatePacketGate late;  // outside low latency, between the reorder buffer and the jitter buffer
  std::uint64_t late_answered = 0;  // the gate's drop count when a keyframe was last asked for them
  std::optional<core::Duration> round_trip;  // the last one measured, for the reorder buffer's hold
  WatchPacketBuffer packets;
  DecoderStatus status;
  // Recovery: the last keyframe request (the tick's and the packet path's), the audio pipeline and
  // the pacing of its restarts.
  std::optional<core::Instant> last_keyframe_request;
  std::optional<AudioReceivePipeline> audio;
  RetryBackoff audio_backoff;
};

using PipelineStarter = std::function<std::expected<VideoReceivePipeline, PipelineError>(
    VideoCodec, std::uint8_t, const DecoderChoice&, RepaintRequest, const LegClock&, bool)>;

// What a decoder start runs against; the defaults are this process's.
struct DecoderEnvironment {
  const ReceiveElementProfile* profile = nullptr;  // null: this build's profile
  const GpuFramesMode* mode = nullptr;             // null: the process's
  PipelineStarter starter;                         // empty: start_video_receive_pipeline
  ReceiveHooks hooks;                              // for the default starter
};

std::expected<void, std::string> start_video_decoder(VideoDecoderLeg& leg, DecoderPeer& peer,
                                                     std::uint8_t payload_type, RepaintRequest repaint,
                                                     core::Instant now, const DecoderEnvironment& env = {});

std::optional<VideoCodec> video_codec_of(rtc::Codec codec);
// The transport codec as its variant name ("H266"), for the unsupported-payload text.
std::string_view rtc_codec_variant(rtc::Codec codec);

// TAVIMO_DECODER equal to "software" in any case; read each time.
bool decoder_forced_software();
std::string software_playback_reason(VideoCodec codec, bool forced);

bool element_factory_exists(std::string_view name);
// The rows whose factory exists, without hardware rows when forced.
std::vector<DecoderChoice> available_candidates(const DecoderRow& row, bool forced);
// The first available candidate of this build's table for the codec.
std::optional<DecoderChoice> decoder_candidates(VideoCodec codec, const ReceiveElementProfile* profile = nullptr);

// The signed 64-bit "adapter-luid" of an element made from the factory.
std::optional<std::uint64_t> d3d11_adapter_luid(std::string_view factory);

struct PerAdapterName {
  std::string name;
};
struct NotApplicable {};
struct TryNextIndex {};
struct StopPlacement {};
using AdapterAnswer = std::variant<PerAdapterName, NotApplicable, TryNextIndex, StopPlacement>;

AdapterAnswer decoder_on_adapter(std::string_view name, std::uint64_t ui_luid, unsigned index);
void place_decoder_on_ui_adapter(std::vector<DecoderChoice>& candidates, std::uint64_t ui_luid);

// "0x1a2b".
std::string luid_hex(std::uint64_t luid);

}  // namespace tavimo::decode

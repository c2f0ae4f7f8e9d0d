#pragma once
// The host side of the one running transmission, and the rules of a leg that need no pipeline or peer:
// keyframe pacing, the test sequence advance and the layer texts of the start lines.
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/control_input.hpp"
#include "app/capture/cursor_visibility.hpp"
#include "app/capture/encoder_choice.hpp"
#include "app/capture/encoder_control.hpp"
#include "app/capture/layer_ladder.hpp"
#include "app/capture/leg_events.hpp"
#include "app/capture/live_change.hpp"
#include "app/capture/periodic_work.hpp"
#include "app/capture/publish_pipeline.hpp"
#include "app/capture/transmit_ports.hpp"
#include "app/session/transmit_side.hpp"
#include "app/settings/preset.hpp"
#include "client/peer/pacer.hpp"
#include "protocol/records.hpp"

namespace tavimo::capture {

inline constexpr std::string_view kKeyframePaceVariable = "TAVIMO_KEYFRAME_PACE_MBPS";
inline constexpr std::string_view kSequenceAdvanceVariable = "TAVIMO_TEST_SEQ_ADVANCE";

// An environment value trimmed and read as an unsigned decimal with an optional leading "+"; none when
// unset, empty, a lone sign, any other character or an overflow.
std::optional<std::uint64_t> parse_unsigned_setting(std::optional<std::string_view> value);
std::optional<std::string_view> environment_value(std::string_view name);

// The pacer of a transmission's peer: none is pacing off. Remote control paces keyframes at the
// configured Mbit/s (200 by default) with 64 KiB bursts; sharing paces at twice the video rate plus the
// audio rate, at least 3 Mbit/s, with the default burst and the backlog rule.
std::optional<client::PacingConfig> keyframe_pacing(const settings::Preset& preset,
                                                    const std::vector<protocol::Layer>& ladder,
                                                    std::optional<std::string_view> pace_value);
std::optional<client::PacingConfig> keyframe_pacing(const settings::Preset& preset,
                                                    const std::vector<protocol::Layer>& ladder);

// Where the outgoing packet counters start: the counter at the advance, the base at the advance with
// its low 16 bits cleared.
struct SequenceStart {
  std::uint64_t counter = 0;
  std::uint64_t base = 0;
  bool operator==(const SequenceStart&) const = default;
};
SequenceStart sequence_advance(std::optional<std::string_view> value);

// "1080p 6.0 Mb/s".
std::string layer_label(const protocol::Layer& layer);
// "720p30, 2.0 Mb/s, H.265".
std::string transmit_summary(const LightLayerPlan& plan);
// "{:.0} Mb/s" from 10 Mb/s up, else "{:.1} Mb/s".
std::string rate_text(std::uint32_t kbps);

// The running transmission, owned by the transmit side from a successful start until it stops. Only the
// session thread touches it. The session's share (peer, socket readers, packet queues, counters) is `core`.
struct TransmitLeg {
  TransmitLeg() = default;
  TransmitLeg(const TransmitLeg&) = delete;
  TransmitLeg& operator=(const TransmitLeg&) = delete;
  // Releases in this order: mixer, cursor reader, injector and the copies, pipeline (NULL first, the own
  // capture joined last), peer, timer resolution, direct connections, socket reader tasks.
  ~TransmitLeg();

  session::TransmissionCore core;
  std::optional<PublishPipeline> pipeline;
  std::unique_ptr<AudioMixer> mixer;
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<CursorReader> cursor_reader;
  std::shared_ptr<void> timer_resolution;  // raised for the leg's life

  settings::Preset preset;  // its audio is the pipeline's
  settings::VideoCodec codec = settings::VideoCodec::H264;
  EncoderChoice encoder;
  protocol::ColorSpec color;
  std::vector<protocol::Layer> ladder;
  std::vector<protocol::Layer> published_layers;  // as announced; the base of every later rescale
  std::vector<std::string> layer_rids;            // with two or more layers
  std::optional<LightLayerPlan> light_layer;
  session::CaptureTarget capture_target;
  std::optional<settings::CameraOverlay> camera_overlay;
  CursorState cursor;  // whether the picture holds the cursor, and the transmission's own choice

  bool audio = true;  // cleared when the answer has no Opus
  std::optional<std::uint8_t> video_payload_type;
  std::optional<std::uint8_t> audio_payload_type;
  bool started = false;  // PLAYING and bus attached after the first accepted answer
  bool sfu_route_reported = false;

  SequenceStart video_sequence;  // each of the four ladder layers starts here
  SequenceStart audio_sequence;
  std::uint64_t transmission_number = 0;
  std::uint64_t next_change_id = 1;
  std::optional<protocol::PublicationState> last_publication;  // the server's latest report
  std::optional<std::vector<PayloaderProfile>> payloader_profiles;  // of the first pipeline, once read
  std::optional<PendingLiveChange> live_change;
  std::deque<core::Instant> capture_restarts;
  // A capture failure reported while a change was pending: its pipeline's epoch and the reason, taken up
  // once the change ended if that pipeline still runs.
  std::optional<std::pair<std::uint64_t, std::string>> deferred_restart;
  bool restart_failed = false;  // a restart ended without its new capture: the transmission ends

  // The state of the drive step, the controls, the encoders' rates and the periodic work.
  LegEventState events;
  ControlState control;
  BandwidthState bandwidth;
  EncoderPlan encoders;
  PeriodicState periodic;
  // What each direct viewer's answer negotiated, by the connection's epoch.
  struct DirectPayloads {
    std::optional<std::uint8_t> video;
    std::optional<std::uint8_t> light;
  };
  std::map<std::uint64_t, DirectPayloads> direct_payloads;
};

// The process-wide transmission counter: 1 for the first start, then one more for each.
std::uint64_t take_transmission_number();

}  // namespace tavimo::capture

#pragma once
// The selective forwarding of one published stream, sans-I/O: the publisher's received RTP packets go in
// with their arrival instants, and out come the packets to write on each viewer's send streams, the
// keyframe requests to send upstream and the layer switches to announce.
//
//   Forwarder f(source);                       // the publisher's negotiated media and ladder
//   f.add_viewer(leg, target);                 // a viewer's negotiated send table
//   f.on_packet(std::move(rtp));               // each MediaRtpPacket of the publisher's Peer
//   for (auto& w : f.actions().writes) ...     // write on the viewer's stream, then
//   f.actions().clear();
//
// Per viewer one layer of the ladder: the highest that is flowing, within the viewer's height limit and
// within its egress estimate against each layer's measured rate. A switch waits for a keyframe of the new
// layer (asked for upstream); sequence numbers and timestamps are rebased at each switch so the viewer
// sees one continuous stream. Audio goes to every viewer.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "rtc/config.hpp"
#include "rtc/streams/media_session.hpp"

namespace tavimo::room_server {

using core::Duration;
using core::Instant;
using LegId = std::uint64_t;

// One layer of the publisher's ladder; a stream without simulcast has one layer without a rid.
struct ForwardLayer {
  std::optional<std::string> rid;
  std::optional<std::uint32_t> height;  // the rid read as a decimal height
};

// The layers of a video line's receive rids, top first; one layer without a rid when there are none.
std::vector<ForwardLayer> ladder_of_rids(const std::vector<std::string>& rids);

// What the publisher's leg negotiated.
struct ForwardSource {
  std::string video_mid;
  std::optional<std::string> audio_mid;
  std::vector<ForwardLayer> layers;          // top first
  std::vector<rtc::PayloadParams> payloads;  // the leg's negotiated table
};

// What a viewer's leg negotiated for its send streams.
struct ForwardTarget {
  std::vector<rtc::PayloadParams> payloads;
  // Where the viewer's numbering goes on (a leg that outlives a forwarder keeps its streams' numbers).
  std::uint64_t video_base = 0, audio_base = 0;
};

struct ForwardedPacket {
  LegId viewer = 0;
  bool video = true;
  std::uint8_t payload_type = 0;
  std::uint64_t sequence = 0;  // extended, in the viewer stream's own numbering
  std::uint32_t timestamp = 0;
  bool marker = false;
  std::optional<std::uint64_t> abs_capture_time;  // NTP Q32.32, as the publisher sent it
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  Instant arrival{};  // of the publisher's packet
};

// A viewer now receives this layer (announced to it as its current layer).
struct LayerSwitch {
  LegId viewer = 0;
  std::size_t layer = 0;
  std::optional<std::string> rid;
};

struct ForwardActions {
  std::vector<ForwardedPacket> writes;
  std::vector<std::optional<std::string>> keyframe_requests;  // upstream PLIs, by rid
  std::vector<LayerSwitch> switches;
  void clear() {
    writes.clear();
    keyframe_requests.clear();
    switches.clear();
  }
};

struct ViewerCounters {
  std::uint64_t video_packets = 0, audio_packets = 0;
  std::uint64_t switches = 0;
  std::uint64_t keyframe_requests = 0;  // received from the viewer
  std::uint64_t dropped = 0;            // of its layer, with no payload type negotiated for it
};

struct SourceCounters {
  std::uint64_t video_packets = 0, audio_packets = 0;
  std::uint64_t dropped = 0;  // unknown line, rid or payload type
  std::uint64_t plis = 0;     // keyframe requests sent upstream
};

// Upstream keyframe requests of one layer are this far apart at least.
inline constexpr Duration kKeyframeRequestSpacing = std::chrono::milliseconds(300);
// A layer's rate is the bytes of its packets over this window; a layer without packets in it is not flowing.
inline constexpr Duration kRateWindow = std::chrono::seconds(1);
// A viewer's first layer is chosen once every layer was seen, or this long after the first video packet.
inline constexpr Duration kLadderSettle = std::chrono::milliseconds(200);
// A congested viewer is held within its send-side estimate this long, twice as long each time congestion
// comes back soon after a hold ended, up to the longest hold.
inline constexpr Duration kCongestionHold = std::chrono::seconds(4);
inline constexpr Duration kLongestCongestionHold = std::chrono::seconds(32);
// A falling send-side estimate below this share of the layer's rate is congestion.
inline constexpr double kCongestedShare = 0.8;

// The maximum that lifts a limit asked of a publisher.
inline constexpr double kNoPublisherLimit = 100'000'000;

// What to tell the publisher now, given the forwarder's limit and what was asked last (when): a new limit,
// one that moved by 5 % or more, the same again after a second, the lift once the limit is gone, or nothing.
std::optional<double> publisher_request(std::optional<double> limit, std::optional<double> asked,
                                        std::optional<Instant> asked_at, Instant now);

class Forwarder {
public:
  explicit Forwarder(ForwardSource source);

  // A viewer joins without a layer; it gets video from the next keyframe of the layer chosen for it.
  void add_viewer(LegId viewer, ForwardTarget target);
  void remove_viewer(LegId viewer);
  bool has_viewer(LegId viewer) const { return find(viewer) != nullptr; }

  // The largest layer height the viewer wants; none removes the limit.
  void set_max_height(LegId viewer, std::optional<std::uint32_t> height);
  // The viewer's own estimate of its downlink (REMB), bit/s: a bound on its layer as it stands.
  void set_estimate(LegId viewer, double bitrate_bps);
  // The send-side estimate of the viewer's leg from its transport-wide feedback, bit/s. It never runs far
  // above what the leg carries, so it counts only as congestion: falling below the rate of the viewer's
  // layer it holds the viewer within it (following it while the hold lasts); after the hold the viewer
  // may climb.
  void set_send_side_estimate(LegId viewer, double bitrate_bps, Instant now);
  // What the publisher should send at most: the lowest bound of a viewer that not even the lowest flowing
  // layer fits (a REMB below that layer's rate, or a congestion hold on it); none when every viewer fits.
  std::optional<double> publisher_limit(Instant now) const;
  // The viewer asked for a keyframe: one upstream on the layer it gets, at most every 300 ms per layer.
  void request_keyframe(LegId viewer, Instant now);

  // One packet received from the publisher, at its arrival instant.
  void on_packet(rtc::MediaRtpPacket packet);

  // What the calls since the last clear() ask for.
  ForwardActions& actions() { return actions_; }

  const ForwardSource& source() const { return source_; }
  std::optional<std::size_t> current_layer(LegId viewer) const;
  std::optional<std::size_t> wanted_layer(LegId viewer) const;
  const ViewerCounters* counters(LegId viewer) const;
  const SourceCounters& counters() const { return counters_; }
  // The measured rate of a layer, bit/s, as of its latest packet.
  double layer_rate(std::size_t layer) const;
  std::vector<LegId> viewers() const;

private:
  struct Rate {
    static constexpr std::size_t kSlots = 10;
    std::array<std::uint64_t, kSlots> bytes{};
    std::array<std::int64_t, kSlots> slot{};  // which 100 ms period a slot holds
    std::optional<Instant> last;
    double bps = 0;
    void add(Instant at, std::size_t size);
    bool flowing(Instant now) const { return last && now - *last < kRateWindow; }
  };
  struct Rebase {
    std::uint64_t in_start = 0;   // first source number of the run
    std::uint64_t offset = 0;     // added to source numbers (mod 2^64)
    std::uint32_t ts_offset = 0;  // added to source timestamps
  };
  struct Viewer {
    LegId id = 0;
    ForwardTarget target;
    std::vector<std::optional<std::uint8_t>> pt_map;  // the viewer's payload type, by source payload index
    std::optional<std::size_t> current, wanted;
    std::optional<std::uint32_t> max_height;
    std::optional<double> estimate;
    std::optional<double> last_send_side;
    std::optional<double> congested_bps;  // the send-side estimate of the last congestion hold
    Instant congested_until{};
    Duration hold = kCongestionHold;
    std::optional<Rebase> video, audio;
    std::optional<std::uint64_t> next_video_seq;  // one past the highest written
    std::optional<std::uint32_t> last_ts;
    std::optional<Instant> last_arrival;
    std::optional<std::uint64_t> next_audio_seq;
    ViewerCounters counters;
  };

  Viewer* find(LegId viewer);
  const Viewer* find(LegId viewer) const;
  std::optional<std::size_t> layer_of(const std::optional<std::string>& rid) const;
  std::optional<std::size_t> payload_index(std::uint8_t pt) const;
  std::optional<std::size_t> choose_layer(const Viewer& v, Instant now) const;
  std::optional<double> bound(const Viewer& v, Instant now) const;
  std::optional<std::size_t> lowest_flowing(Instant now) const;
  void ask_keyframe(std::size_t layer, Instant now);
  void on_video(rtc::MediaRtpPacket& packet, std::size_t layer, std::size_t payload);
  void on_audio(rtc::MediaRtpPacket& packet, std::size_t payload);
  std::optional<std::uint8_t> map_payload(const ForwardTarget& target, std::size_t payload) const;

  ForwardSource source_;
  std::vector<Rate> rates_;                        // by layer
  std::vector<std::optional<Instant>> last_pli_;   // by layer
  std::vector<Viewer> viewers_;
  ForwardActions actions_;
  SourceCounters counters_;
  std::optional<Instant> first_video_;
  Instant now_{};
};

}  // namespace tavimo::room_server

#pragma once
// The media plane of the room server: one media leg per offer (a publisher's, or a viewer's of a stream),
// one Forwarder per published stream between them, the control-channel relay, and the scripting hooks of
// the tests. Everything runs on the server's event loop.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "protocol/session_id.hpp"
#include "rtc/config.hpp"
#include "rtc/net/address.hpp"
#include "testing/room_server/forwarder.hpp"
#include "testing/room_server/media_leg.hpp"

namespace tavimo::room_server {

using protocol::SessionId;

// The video entry a stream's reception state names: the one its video flows with (`flowing`, the payload
// type of its packets) when known, else the first the publisher listed.
std::optional<rtc::PayloadParams> video_codec_of(const ForwardSource& source, std::optional<std::uint8_t> flowing);

// What the plane has to tell a member; the room server sends each as its message.
struct SfuSink {
  // `stream_layer`: the viewer now gets the layer of this rid.
  std::function<void(SessionId viewer, SessionId stream, const std::optional<std::string>& rid)> stream_layer;
  // `media_closed`: the member's leg of the stream is gone.
  std::function<void(SessionId member, SessionId stream, std::optional<std::uint64_t> watch_attempt,
                     const std::string& reason)>
      media_closed;
  // `reception_state`: whether the viewer's leg negotiated the publisher's video codec.
  std::function<void(SessionId viewer, SessionId stream, std::optional<std::uint64_t> watch_attempt, bool compatible,
                     const rtc::PayloadParams& codec)>
      reception_state;
};

struct SfuPlaneOptions {
  // Each leg binds its own socket here; the bound address is the host candidate of its answer.
  rtc::SocketAddress local = *rtc::SocketAddress::parse("127.0.0.1:0");
  // Whether a viewer's falling send-side estimate holds it on the layers within it. Off for runs whose
  // delays measure a loaded machine rather than a link (layer-switch tests on loopback).
  bool congestion_holds = true;
};

// The `media_closed` reason of a leg whose connection ended.
inline constexpr std::string_view kLegLostReason = "ice_disconnected";

struct SfuPlaneCounters {
  std::uint64_t relayed_to_viewers = 0, relayed_to_publisher = 0;
  std::uint64_t relay_dropped = 0;  // publisher frames under 8 bytes or naming no viewer of the stream
};

class SfuPlane {
public:
  SfuPlane(boost::asio::any_io_executor executor, const core::Clock& clock, SfuSink sink, SfuPlaneOptions options = {});
  ~SfuPlane();  // stops every leg, without messages
  SfuPlane(const SfuPlane&) = delete;
  SfuPlane& operator=(const SfuPlane&) = delete;

  // An `offer`: the publisher's own stream without a watch attempt, else a watch of `stream`. A new
  // offer replaces the member's earlier leg of the same stream. Gives the answer SDP.
  std::expected<std::string, std::string> offer(SessionId member, SessionId stream,
                                                std::optional<std::uint64_t> watch_attempt, std::string_view sdp);
  // An `ice_candidate` of the member (it names no stream: every leg of the member gets it).
  std::expected<void, std::string> add_candidate(SessionId member, std::string_view line);
  // `set_layer`: the largest height the viewer wants of the stream; none removes the limit.
  void set_layer(SessionId viewer, SessionId stream, std::optional<std::uint32_t> max_height);
  // unwatch, unpublish: the leg ends without a message.
  void close(SessionId member, SessionId stream);
  // leave: every leg of the member ends without a message.
  void close_member(SessionId member);

  // Scripting. Each gives false when the member has no leg of the stream.
  // Ends the leg with `media_closed` and that reason.
  bool close_media(SessionId member, SessionId stream, const std::string& reason);
  // Media cut silently: nothing in or out, no message.
  bool cut_media(SessionId member, SessionId stream);
  // The next `count` RTP packets of that kind the member sends on the leg are lost on the way in.
  bool drop_packets(SessionId member, SessionId stream, bool video, std::uint64_t count);

  // Reading.
  MediaLeg* leg(SessionId member, SessionId stream);
  const LegCounters* counters(SessionId member, SessionId stream) const;
  const ViewerCounters* forward_counters(SessionId viewer, SessionId stream) const;
  const SourceCounters* source_counters(SessionId stream) const;
  std::optional<std::size_t> current_layer(SessionId viewer, SessionId stream) const;
  const SfuPlaneCounters& counters() const { return counters_; }
  std::size_t leg_count() const;

private:
  struct ViewerLeg {
    SessionId member;
    std::optional<std::uint64_t> watch_attempt;
    std::shared_ptr<MediaLeg> leg;
    std::optional<std::uint32_t> max_height;
    std::uint64_t next_video = 0, next_audio = 0;  // the leg's own numbering, across forwarders
  };
  struct Stream {
    std::shared_ptr<MediaLeg> publisher;
    std::optional<Forwarder> forwarder;
    std::vector<std::unique_ptr<ViewerLeg>> viewers;
    std::optional<std::uint8_t> video_pt;  // of the video packets that arrived, once one did
    std::optional<double> asked_bps;        // the limit last sent to the publisher
    std::optional<Instant> asked_at;
  };

  std::expected<std::string, std::string> publish(SessionId stream, std::string_view sdp);
  std::expected<std::string, std::string> watch(SessionId viewer, SessionId stream,
                                                std::optional<std::uint64_t> watch_attempt, std::string_view sdp);
  void add_to_forwarder(Stream& stream, SessionId stream_id, ViewerLeg& viewer);
  void report_reception(Stream& stream, SessionId stream_id, ViewerLeg& viewer);
  void on_publisher_event(SessionId stream, MediaLeg& leg, rtc::Event& event);
  void on_viewer_event(SessionId stream, MediaLeg& leg, rtc::Event& event);
  void on_closed(SessionId member, SessionId stream, LegId leg);
  void apply(SessionId stream_id, Stream& stream);
  void limit_publisher(Stream& stream);
  void drop_leg(SessionId member, SessionId stream, std::optional<std::string> reason);
  ViewerLeg* viewer(SessionId member, SessionId stream);
  const ViewerLeg* viewer(SessionId member, SessionId stream) const;
  std::expected<std::shared_ptr<MediaLeg>, std::string> new_leg();

  boost::asio::any_io_executor executor_;
  const core::Clock* clock_;
  SfuSink sink_;
  SfuPlaneOptions options_;
  std::map<SessionId, Stream> streams_;
  std::unordered_map<LegId, ViewerLeg*> by_leg_;  // viewer legs, for the forwarder's writes
  LegId next_leg_ = 1;
  SfuPlaneCounters counters_;
};

}  // namespace tavimo::room_server

/*
 * Connects the room to an SfuPlane: the room's calls go straight down, while the plane's events
 * return as tasks posted on the executor. For each pair of member and stream, `epochs_` keeps the
 * route epoch of its last accepted offer. Layer events carry that epoch and are discarded for a
 * pair that has none.
 */
#include "testing/room_server/forwarder_plane.hpp"

#include <boost/asio/post.hpp>

#include "core/log.hpp"
#include "testing/room_server/server_impl.hpp"

namespace tavimo::room_server {

// `sfu_` is declared last, so the members its callbacks use exist before it is built and outlive
// it. `executor_` takes its copy before the argument is moved.
ForwarderPlane::ForwarderPlane(boost::asio::any_io_executor executor, const core::Clock& clock,
                               SfuPlaneOptions options)
    : executor_(executor), sfu_(std::make_unique<SfuPlane>(std::move(executor), clock, sink(), std::move(options))) {}

// Tasks already posted hold their own reference to this flag and do nothing once it is false.
ForwarderPlane::~ForwarderPlane() { *alive_ = false; }

// The plane's events come from inside its own calls; the room hears them after those calls return.
SfuSink ForwarderPlane::sink() {
  SfuSink s;
  auto later = [this](auto f) {
    boost::asio::post(executor_, [alive = alive_, this, f = std::move(f)]() mutable {
      if (*alive && events_ != nullptr) f(*events_);
    });
  };
  s.stream_layer = [this, later](SessionId viewer, SessionId stream, const std::optional<std::string>& rid) {
    // The epoch is read when the event happens, since another offer could replace it before the
    // task runs. The list of layers is read only on delivery.
    auto epoch = epochs_.find({viewer, stream});
    if (epoch == epochs_.end()) return;
    later([viewer, stream, epoch = epoch->second, rid](MediaEvents& e) {
      e.stream_layer(viewer, stream, epoch, rid, e.stream_layers(stream));
    });
  };
  s.media_closed = [this, later](SessionId member, SessionId stream, std::optional<std::uint64_t> attempt,
                                 const std::string& reason) {
    // Erased at once, so a layer event that follows is discarded even while the close notice still
    // waits.
    epochs_.erase({member, stream});
    later([member, stream, attempt, reason](MediaEvents& e) { e.media_closed(member, stream, attempt, reason); });
  };
  s.reception_state = [later](SessionId viewer, SessionId stream, std::optional<std::uint64_t>, bool compatible,
                              const rtc::PayloadParams& codec) {
    protocol::SafeCodecSpec spec{std::string(rtc::codec_name(codec.codec)), codec.clock_rate, codec.format.to_string()};
    later([viewer, stream, compatible, spec = std::move(spec)](MediaEvents& e) {
      e.reception_state(viewer, stream, compatible, spec);
    });
  };
  return s;
}

std::expected<std::string, MediaRefusal> ForwarderPlane::offer(SessionId member, SessionId stream,
                                                               std::optional<std::uint64_t> watch_attempt,
                                                               std::string_view sdp) {
  auto answer = sfu_->offer(member, stream, watch_attempt, sdp);
  if (!answer) {
    // The fault text may quote the offer; it stays out of the answer and the log.
    core::log::info("offer refused", {{"stream", stream.value}, {"member", member.value}});
    return std::unexpected(MediaRefusal{protocol::ErrorCode::SdpRejected, "oferta recusada pelo servidor de mídia"});
  }
  // A refused offer has returned by now, so it leaves an earlier epoch in place.
  if (events_ != nullptr) {
    if (auto epoch = events_->route_epoch(member, stream)) epochs_[{member, stream}] = *epoch;
  }
  return std::move(*answer);
}

void ForwarderPlane::add_candidate(SessionId member, std::string_view candidate) {
  (void)sfu_->add_candidate(member, candidate);
}

void ForwarderPlane::set_layer(SessionId viewer, SessionId stream, std::optional<std::uint32_t> max_height) {
  sfu_->set_layer(viewer, stream, max_height);
}

void ForwarderPlane::close(SessionId member, SessionId stream) {
  // The epoch goes first, so a layer event raised during the close finds none and is not
  // announced.
  epochs_.erase({member, stream});
  sfu_->close(member, stream);
}

void ForwarderPlane::close_member(SessionId member) {
  std::erase_if(epochs_, [&](const auto& entry) { return entry.first.first == member; });
  sfu_->close_member(member);
}

std::unique_ptr<MediaPlane> make_forwarder_plane(boost::asio::any_io_executor executor) {
  return std::make_unique<ForwarderPlane>(std::move(executor), core::system_clock());
}

// Gives null when the plane is of another kind.
SfuPlane* forwarder_of(MediaPlane& plane) {
  auto* forwarder = dynamic_cast<ForwarderPlane*>(&plane);
  return forwarder == nullptr ? nullptr : &forwarder->sfu();
}

}  // namespace tavimo::room_server

#pragma once
// The media server on: the room's MediaPlane bound to the forwarder's SfuPlane on the server's event loop.
// An `offer` gets a media leg and its answer; the plane's events reach members through the room.
#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <utility>

#include "core/clock.hpp"
#include "testing/room_server/media_plane.hpp"
#include "testing/room_server/sfu_plane.hpp"

namespace tavimo::room_server {

class ForwarderPlane final : public MediaPlane {
public:
  ForwarderPlane(boost::asio::any_io_executor executor, const core::Clock& clock, SfuPlaneOptions options = {});
  ~ForwarderPlane() override;

  void attach(MediaEvents& events) override { events_ = &events; }
  bool available() const override { return true; }
  std::expected<std::string, MediaRefusal> offer(SessionId member, SessionId stream,
                                                 std::optional<std::uint64_t> watch_attempt,
                                                 std::string_view sdp) override;
  void add_candidate(SessionId member, std::string_view candidate) override;
  void set_layer(SessionId viewer, SessionId stream, std::optional<std::uint32_t> max_height) override;
  void close(SessionId member, SessionId stream) override;
  void close_member(SessionId member) override;

  SfuPlane& sfu() { return *sfu_; }

private:
  SfuSink sink();

  boost::asio::any_io_executor executor_;
  MediaEvents* events_ = nullptr;
  // The route epoch each leg answered under: what its layer announcements belong to.
  std::map<std::pair<SessionId, SessionId>, std::uint64_t> epochs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<SfuPlane> sfu_;
};

}  // namespace tavimo::room_server

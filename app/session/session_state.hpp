#pragma once
// The session task's own record: legs, per-stream maps, room identity, websocket, internal queues, status
// writer and notifiers. Owned by the task for its whole life, on the heap, touched on the session thread
// only. Also the hosts through which the publishing and viewing sides reach it.
#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/session/direct_setup.hpp"
#include "app/session/loop_channel.hpp"
#include "app/session/loop_queue.hpp"
#include "app/session/loop_timer.hpp"
#include "app/session/prepared_queue.hpp"
#include "app/session/reception.hpp"
#include "app/session/session.hpp"
#include "app/session/session_command.hpp"
#include "app/session/session_utils.hpp"
#include "app/session/signaling.hpp"
#include "app/session/socket_readers.hpp"
#include "app/session/status_cell.hpp"
#include "app/session/transmit_side.hpp"
#include "app/session/write_turns.hpp"
#include "core/queue.hpp"

namespace tavimo::session {

struct SessionState;

namespace detail {
// Carries lines of other threads to the session thread while the state lives.
struct LineRelay {
  std::mutex mutex;
  SessionState* state = nullptr;
  boost::asio::any_io_executor executor;
};
}  // namespace detail

// The publishing and viewing sides' way into the session.
class SessionHosts final : public TransmitHost, public WatchHost {
public:
  explicit SessionHosts(SessionState& state) : state_(state) {}

  boost::asio::any_io_executor executor() override;
  const core::Clock& clock() const override;
  void post_line(std::string text) override;
  boost::asio::awaitable<std::expected<void, SessionError>> send_to_server(protocol::ClientMessage message) override;
  bool websocket_open() const override;
  StatusWriter& status() override;
  void repaint_now() override;
  std::function<void()> repaint_soon() override;
  std::function<void()> waker() override;
  std::string member_label(SessionId session) override;
  std::optional<SessionId> own_session() const override;
  SocketReaders spawn_socket_readers(std::vector<client::UdpSocketHandle> sockets, Leg leg) override;
  rtc::PeerConfig rtc_media_config() override;
  std::optional<rtc::SocketAddress> server_address() const override;
  bool media_ipv4_only() const override;
  LoopSender<CursorUpdate> cursor_sender() override;
  LoopSender<ControllerMessage> controller_sender() override;
  boost::asio::awaitable<void> run_blocking(std::function<void()> work) override;
  core::Duration control_idle_limit() const override;
  std::vector<protocol::Player> own_players() const override;
  void record_telemetry(std::string record) override;
  std::shared_ptr<void> raise_timer_resolution() override;
  bool stream_low_latency(std::uint64_t stream) const override;
  protocol::ColorSpec stream_color(std::uint64_t stream) const override;
  boost::asio::awaitable<std::expected<void, SessionError>> fall_back_to_sfu(std::vector<FailedDirect> failed) override;

  void publish_watching_list() override;
  void prune_own_control_requests() override;
  boost::asio::awaitable<std::expected<rtc::IpAddress, std::error_code>> discover_local_address(
      std::vector<protocol::IceServer> ice_servers) override;
  core::Duration clip_length() const override;
  std::uint64_t next_resume_event() override;
  LoopSender<RemoteInputBatch> input_sender() override;
  std::string host_stats_json(const protocol::HostStatsWindow& stats) override;

private:
  SessionState& state_;
};

// The room visit's identity, from `joined` until the visit ends.
struct RoomIdentity {
  std::string room;
  std::optional<rtc::SocketAddress> server;
  SessionId own_session;
};

struct SessionState {
  SessionState(const boost::asio::any_io_executor& executor, SessionStart start, StatusWriter status,
               core::Receiver<RemoteInputBatch> input, core::Sender<RemoteInputBatch> input_sender,
               std::shared_ptr<detail::WakeState> wake);
  // Releases in this order: the status writer (readers see the cell closed), the notifiers, the websocket,
  // the transmission, the watch legs, the pending watches, the maps, the queue ends.
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  boost::asio::any_io_executor executor;
  const core::Clock& clock;
  LoopTimer timer;
  SessionStart start;  // the shell's functions (telemetry, clip writer, toasts, timer period)
  StatusWriter status;
  Notifier repaint_now;
  Notifier repaint_soon;

  std::shared_ptr<SignalingConnection> websocket;  // shared with the loop's reader task
  WriteTurns write_turns;                          // one message written at a time
  std::optional<std::string> notice;

  SessionHosts hosts{*this};
  std::unique_ptr<TransmitSide> transmit;
  std::unique_ptr<Reception> reception;
  std::vector<PendingWatch> pending_watches;

  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> stream_heights;
  std::unordered_map<std::uint64_t, protocol::ColorSpec> stream_colors;
  std::unordered_map<std::uint64_t, bool> stream_low_latency;
  std::optional<RoomIdentity> room;
  std::string server_url;
  bool media_ipv4_only = false;

  // Internal queues.
  DatagramQueue datagrams;
  PreparedQueue prepared;  // the set-up tasks' outcomes
  core::Receiver<CursorUpdate> cursor_rx;
  core::Sender<CursorUpdate> cursor_tx;
  core::Receiver<ControllerMessage> controller_rx;
  core::Sender<ControllerMessage> controller_tx;
  core::Receiver<RemoteInputBatch> input_rx;
  core::Sender<RemoteInputBatch> input_tx;

  // The direct-connection test switches in force for this session.
  DirectSwitches switches;
  // When the next media report of the direct paths is due.
  core::Instant next_media_report{};

  ControlIdleLimit control_idle;
  core::Duration clip_length = std::chrono::seconds(30);
  std::filesystem::path clip_folder;
  core::Instant started_at;
  std::uint64_t resume_events = 0;

  // Drops the websocket without a closing handshake.
  void drop_websocket() {
    if (websocket) websocket->abort();
    websocket.reset();
  }
  // The grants this host issued: controller -> permissions (the host's own record of who may drive it).
  std::unordered_map<std::uint64_t, protocol::ControlPermissions> grants;
  std::optional<std::uint64_t> pending_share_link;

  void post_line(std::string text) { post_session_line(status, repaint_now, std::move(text)); }
  // post_line for other threads; after the session it only logs.
  LinePoster line_poster() const;
  std::shared_ptr<detail::LineRelay> line_relay = std::make_shared<detail::LineRelay>();
  void repaint() {
    if (repaint_now) repaint_now();
  }
};

// The body of the thread "session": builds the event loop and runs the session task on it to its end.
void session_thread_main(core::Receiver<SessionCommand> commands, core::Receiver<RemoteInputBatch> input,
                         core::Sender<RemoteInputBatch> input_sender, StatusWriter status, SessionStart start,
                         std::shared_ptr<detail::WakeState> wake);

}  // namespace tavimo::session

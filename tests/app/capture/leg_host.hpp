/*
 * Outgoing requests such as lines, server messages, telemetry and fallback reasons are appended to
 * public vectors in call order, while the remaining overrides answer with fixed or test-set
 * values. A test sets clock_, idle_limit and players directly, hands the host to the code under
 * test, then reads the vectors, the repaint count and snapshot(). Member status goes through one
 * StatusWriter, so what the code under test writes by status() is what snapshot() shows.
 */
#pragma once
// A TransmitHost that records what the transmit side's event rules ask of the session, on a manual clock.
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/session/session_updates.hpp"
#include "app/session/session_utils.hpp"
#include "app/session/transmit_side.hpp"

namespace tavimo::capture::leg_testing {

class LegHost final : public session::TransmitHost {
public:
  // Members are built in declaration order, so cell_ must stay declared above writer_, which is
  // constructed from it.
  LegHost() : cell_(std::make_shared<session::StatusCell>()), writer_(cell_) {}

  // Work posted to executor() waits here until the test runs or polls the context.
  boost::asio::io_context io;
  core::ManualClock clock_;
  std::vector<std::string> lines;
  std::vector<protocol::ClientMessage> sent;
  std::vector<std::string> telemetry;
  std::vector<std::string> fallbacks;
  std::vector<protocol::Player> players;
  core::Duration idle_limit{};
  std::size_t repaints = 0;

  session::SessionStatus snapshot() const { return writer_.get(); }

  boost::asio::any_io_executor executor() override { return io.get_executor(); }
  const core::Clock& clock() const override { return clock_; }
  void post_line(std::string text) override { lines.push_back(std::move(text)); }
  // An asio awaitable starts suspended, so the message is recorded when the result is awaited or
  // spawned, not at the call itself.
  boost::asio::awaitable<std::expected<void, session::SessionError>> send_to_server(protocol::ClientMessage m) override {
    sent.push_back(std::move(m));
    co_return std::expected<void, session::SessionError>{};
  }
  bool websocket_open() const override { return true; }
  session::StatusWriter& status() override { return writer_; }
  void repaint_now() override { ++repaints; }
  // Empty but callable, so a caller can invoke it without a check; these requests are not counted
  // in repaints.
  std::function<void()> repaint_soon() override { return [] {}; }
  std::function<void()> waker() override { return [] {}; }
  std::string member_label(protocol::SessionId session) override { return session::member_label(writer_, session); }
  // The own session is id 1, so other people added with add_member need another id.
  std::optional<protocol::SessionId> own_session() const override { return protocol::SessionId{1}; }
  session::SocketReaders spawn_socket_readers(std::vector<client::UdpSocketHandle>, session::Leg) override { return {}; }
  rtc::PeerConfig rtc_media_config() override { return {}; }
  std::optional<rtc::SocketAddress> server_address() const override { return std::nullopt; }
  bool media_ipv4_only() const override { return false; }
  session::LoopSender<session::CursorUpdate> cursor_sender() override { return {}; }
  session::LoopSender<session::ControllerMessage> controller_sender() override { return {}; }
  // The work runs inline on the awaiting thread and is finished when the await returns.
  boost::asio::awaitable<void> run_blocking(std::function<void()> work) override {
    work();
    co_return;
  }
  core::Duration control_idle_limit() const override { return idle_limit; }
  std::vector<protocol::Player> own_players() const override { return players; }
  void record_telemetry(std::string record) override { telemetry.push_back(std::move(record)); }
  std::shared_ptr<void> raise_timer_resolution() override { return nullptr; }
  // Keeps one reason per failed entry, so a call with an empty list succeeds and leaves no trace
  // in fallbacks.
  boost::asio::awaitable<std::expected<void, session::SessionError>> fall_back_to_sfu(
      std::vector<session::FailedDirect> failed) override {
    for (auto& f : failed) fallbacks.push_back(std::move(f.reason));
    co_return std::expected<void, session::SessionError>{};
  }

  void add_member(std::uint64_t id, std::string name, std::optional<std::string> platform = std::nullopt,
                  std::optional<std::string> version = std::nullopt,
                  std::optional<protocol::ClientKind> client = protocol::ClientKind::App) {
    session::MemberStatus m;
    m.session = protocol::SessionId{id};
    m.name = std::move(name);
    m.platform = std::move(platform);
    m.version = std::move(version);
    m.client = client;
    session::status_member_joined(writer_, std::move(m));
  }

private:
  std::shared_ptr<session::StatusCell> cell_;
  session::StatusWriter writer_;
};

}  // namespace tavimo::capture::leg_testing

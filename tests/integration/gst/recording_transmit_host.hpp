/*
 * Plays the session around a publishing leg for a test and keeps a record of what the leg does to
 * it. Tests set plain fields to steer the answers, run the leg on the given io_context, then read
 * the vectors and counters. The ports from recording_ports append to the same releases vector as
 * the timer and reader handles, so one list shows teardown order across them, for example
 * {"mixer", "timer"}. Those ports and several of the callbacks handed out refer back to the host,
 * so the host must outlive them.
 */
#pragma once
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// A TransmitHost for tests of the publishing side: lines, messages to the server and releases are
// recorded in order; blocking work runs inline; the status is a real cell.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/transmit_ports.hpp"
#include "app/session/socket_readers.hpp"
#include "app/session/status_cell.hpp"
#include "app/session/transmit_side.hpp"

namespace tavimo::testing {

class RecordingTransmitHost final : public session::TransmitHost {
public:
  // The context and a clock passed in are held by reference, so both must live longer than the
  // host.
  explicit RecordingTransmitHost(boost::asio::io_context& io, const core::Clock& clock = core::system_clock())
      : io_(io), clock_(clock) {
    auto [writer, reader] = session::make_status_cell();
    status_ = std::move(writer);
    reader_ = std::move(reader);
    auto [cursor_tx, cursor_rx] = core::make_channel<session::CursorUpdate>(session::kCursorQueue);
    cursor_tx_ = std::move(cursor_tx);
    cursor_rx_ = std::move(cursor_rx);
    auto [pad_tx, pad_rx] = core::make_channel<session::ControllerMessage>(session::kControllerQueue);
    pad_tx_ = std::move(pad_tx);
    pad_rx_ = std::move(pad_rx);
  }

  // Set by tests.
  bool connected = true;
  bool sfu = true;
  std::optional<rtc::SocketAddress> server = rtc::SocketAddress::parse("127.0.0.1:9");
  // Checked after connected, so with connected false the caller gets WsClosed whatever is set
  // here.
  std::optional<session::SessionError> send_failure;
  std::vector<protocol::Player> players;
  std::optional<session::SessionId> own;
  // Called before "timer" is recorded, so inside it releases does not hold that entry yet.
  std::function<void()> on_timer_release;  // runs when the leg gives the timer resolution back
  bool blocking_on_thread = false;         // blocking work on a thread of its own (joined), not inline
  // When set, the peers' sockets get real reader tasks feeding this queue.
  session::DatagramQueue datagrams;

  // Recorded.
  std::vector<std::string> lines;
  std::vector<protocol::ClientMessage> sent;
  std::vector<std::string> telemetry;
  std::vector<std::string> releases;  // "timer", "readers", and what the tests' ports add
  // Atomic so that a waker may fire from another thread; the vectors around it have no lock.
  std::atomic<int> wakes{0};
  int repaints = 0;
  int readers_spawned = 0;
  int blocking_jobs = 0;
  std::vector<std::thread::id> blocking_threads;
  std::vector<std::weak_ptr<client::UdpSocket>> sockets_seen;  // the peer's, without keeping them open
  bool sockets_released() const {
    for (const auto& s : sockets_seen)
      if (!s.expired()) return false;
    // With no socket seen the answer is false, so a test whose leg spawned no readers cannot pass
    // by accident.
    return !sockets_seen.empty();
  }

  session::StatusReader& reader() { return reader_; }
  bool has_line(std::string_view text) const {
    for (const auto& l : lines)
      if (l == text) return true;
    return false;
  }

  boost::asio::any_io_executor executor() override { return io_.get_executor(); }
  const core::Clock& clock() const override { return clock_; }
  void post_line(std::string text) override { lines.push_back(std::move(text)); }
  // Completes without suspending. A message lands in sent once both failure switches have been
  // passed.
  boost::asio::awaitable<std::expected<void, session::SessionError>> send_to_server(
      protocol::ClientMessage message) override {
    if (!connected) co_return std::unexpected(session::SessionError::with_text(session::SessionError::Kind::WsClosed, {}));
    if (send_failure) co_return std::unexpected(*send_failure);
    sent.push_back(std::move(message));
    co_return std::expected<void, session::SessionError>{};
  }
  bool websocket_open() const override { return connected; }
  session::StatusWriter& status() override { return status_; }
  void repaint_now() override { ++repaints; }
  // The returned callback does nothing, so deferred repaints are not counted in repaints.
  std::function<void()> repaint_soon() override {
    return [] {};
  }
  std::function<void()> waker() override {
    return [this] { ++wakes; };
  }
  std::string member_label(session::SessionId session) override { return "membro " + std::to_string(session.value); }
  std::optional<session::SessionId> own_session() const override { return own; }
  // Without datagrams no socket is read: each gets a cancellation signal in place of a reader, and
  // emitting it adds "readers" to releases. Two sockets thus give two entries if both signals are
  // emitted. With datagrams set, real readers run and no such entry is made.
  session::SocketReaders spawn_socket_readers(std::vector<client::UdpSocketHandle> sockets, session::Leg leg) override {
    ++readers_spawned;
    // Noted before the handles are moved into the real readers; the weak pointers let
    // sockets_released see when the last owner goes.
    for (const auto& socket : sockets) sockets_seen.push_back(socket);
    if (datagrams) return session::spawn_socket_readers(io_.get_executor(), std::move(sockets), leg, datagrams);
    session::SocketReaders readers;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      auto signal = std::make_shared<boost::asio::cancellation_signal>();
      signal->slot().assign([this](boost::asio::cancellation_type) { releases.push_back("readers"); });
      readers.add(std::move(signal));
    }
    return readers;
  }
  rtc::PeerConfig rtc_media_config() override { return {}; }
  std::optional<rtc::SocketAddress> server_address() const override { return server; }
  bool media_ipv4_only() const override { return false; }
  session::LoopSender<session::CursorUpdate> cursor_sender() override { return {cursor_tx_, {}}; }
  session::LoopSender<session::ControllerMessage> controller_sender() override { return {pad_tx_, {}}; }
  // The work has finished by the time the coroutine returns, in both modes. With
  // blocking_on_thread the caller's thread waits in join, so the work must not wait for anything
  // that needs that thread, and it must not throw, since an exception leaving a std::thread ends
  // the process.
  boost::asio::awaitable<void> run_blocking(std::function<void()> work) override {
    ++blocking_jobs;
    if (blocking_on_thread) {
      std::thread pool([&] {
        blocking_threads.push_back(std::this_thread::get_id());
        work();
      });
      pool.join();
    } else {
      blocking_threads.push_back(std::this_thread::get_id());
      work();
    }
    co_return;
  }
  core::Duration control_idle_limit() const override { return {}; }
  std::vector<protocol::Player> own_players() const override { return players; }
  void record_telemetry(std::string record) override { telemetry.push_back(std::move(record)); }
  // The int is a dummy that makes the handle non-null; the deleter is the point. It runs when the
  // last copy of the handle is dropped, calling the test's hook first and recording "timer" after.
  std::shared_ptr<void> raise_timer_resolution() override {
    return std::shared_ptr<void>(new int(0), [this](void* p) {
      delete static_cast<int*>(p);
      if (on_timer_release) on_timer_release();
      releases.push_back("timer");
    });
  }
  // Reports success at once and ignores its argument, so a fallback does not show in the record.
  boost::asio::awaitable<std::expected<void, session::SessionError>> fall_back_to_sfu(
      std::vector<session::FailedDirect>) override {
    co_return std::expected<void, session::SessionError>{};
  }

private:
  boost::asio::io_context& io_;
  const core::Clock& clock_;
  session::StatusWriter status_;
  session::StatusReader reader_;
  core::Sender<session::CursorUpdate> cursor_tx_;
  core::Receiver<session::CursorUpdate> cursor_rx_;
  core::Sender<session::ControllerMessage> pad_tx_;
  core::Receiver<session::ControllerMessage> pad_rx_;
};

// Ports whose releases land in the host's record: "mixer", "cursor reader", "injector".
class RecordingMixer final : public capture::AudioMixer {
public:
  // Holds the list by reference. The destructor calls on_release before it adds "mixer", so the
  // callback can look at the state just ahead of the release.
  explicit RecordingMixer(std::vector<std::string>& releases, std::function<void()> on_release = {})
      : releases_(releases), on_release_(std::move(on_release)) {}
  ~RecordingMixer() override {
    if (on_release_) on_release_();
    releases_.push_back("mixer");
  }
  bool carries_sound() const override { return sound; }
  std::optional<core::Receiver<session::OutgoingPacket>> take_packets() override { return std::nullopt; }
  session::MixerCommandOutcome set_config(std::uint64_t, std::uint64_t, settings::MixerConfig) override { return {}; }
  void set_muted(bool) override {}
  std::optional<session::MixerStatus> take_status() override { return std::nullopt; }
  bool sound = false;

private:
  std::vector<std::string>& releases_;
  std::function<void()> on_release_;
};

// Applies no input. Besides its own destruction it logs key releases and source changes, so their
// order against other releases can be checked.
class RecordingInjector final : public capture::InputInjector {
public:
  explicit RecordingInjector(std::vector<std::string>& releases) : releases_(releases) {}
  ~RecordingInjector() override { releases_.push_back("injector"); }
  capture::InjectOutcome apply(protocol::SessionId, std::uint32_t, const protocol::ControlMessage&) override {
    return {};
  }
  std::optional<capture::ElevatedState> take_elevated_state() override { return std::nullopt; }
  std::optional<capture::PadError> pad_error_for_viewer(protocol::SessionId) override { return std::nullopt; }
  void release_keyboard_mouse() override { releases_.push_back("injector keys released"); }
  void set_players(std::vector<protocol::Player> p) override { players = std::move(p); }
  void release_and_reset() override {}
  void reset_pads() override {}
  // Adds to sources where set_players overwrites, so sources keeps the whole history of changes.
  void set_source(const session::CaptureTarget& target) override {
    sources.push_back(target);
    releases_.push_back("injector source");
  }
  capture::InjectorStats stats() const override { return {}; }
  std::vector<protocol::Player> players;
  std::vector<session::CaptureTarget> sources;

private:
  std::vector<std::string>& releases_;
};

class RecordingCursorReader final : public capture::CursorReader {
public:
  explicit RecordingCursorReader(std::vector<std::string>& releases) : releases_(releases) {}
  ~RecordingCursorReader() override { releases_.push_back("cursor reader"); }

private:
  std::vector<std::string>& releases_;
};

// Each factory call builds a new object tied to host.releases. The target given to the injector
// factory is ignored, so sources starts empty and fills through set_source. Every mixer made gets
// its own copy of on_mixer_release.
inline capture::TransmitPorts recording_ports(RecordingTransmitHost& host, std::function<void()> on_mixer_release = {}) {
  capture::TransmitPorts ports;
  ports.mixer = [&host, on_mixer_release](const capture::MixerStart&)
      -> std::expected<std::unique_ptr<capture::AudioMixer>, std::string> {
    return std::make_unique<RecordingMixer>(host.releases, on_mixer_release);
  };
  ports.injector = [&host](const session::CaptureTarget&) -> std::unique_ptr<capture::InputInjector> {
    return std::make_unique<RecordingInjector>(host.releases);
  };
  ports.cursor_reader = [&host](const session::CaptureTarget&, session::LoopSender<session::CursorUpdate>)
      -> std::expected<std::unique_ptr<capture::CursorReader>, std::string> {
    return std::make_unique<RecordingCursorReader>(host.releases);
  };
  return ports;
}

}  // namespace tavimo::testing

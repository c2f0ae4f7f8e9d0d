#pragma once
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// What the two-session runs through the test room server share: a peer's output drive on the session
// thread, a session with its status waits, and NAL units to send.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/session/session.hpp"
#include "core/clock.hpp"

namespace tavimo::session::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// One peer's output drive on the session thread: a poll in flight at a time, its result handled at the
// next call; after a timeout the peer is polled again only when something else woke the loop.
struct PeerDrive {
  struct Shared {
    bool in_flight = false;
    std::optional<std::expected<client::PeerOutput, client::PeerError>> result;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::optional<core::Instant> deadline;
  bool idle = false;
  // With `drain`, the poll in flight goes on to the peer's timeout and hands each event on as it comes
  // (as the session's own reception drives its peer); without, one event per call.
  bool drain = false;

  std::optional<core::Instant> step(client::Peer& peer, const asio::any_io_executor& ex, std::function<void()> wake,
                                    const std::function<void(rtc::Event&)>& on_event) {
    if (shared->result) {
      auto r = std::move(*shared->result);
      shared->result.reset();
      idle = r && r->kind == client::PeerOutput::Kind::Timeout;
      if (idle) deadline = r->at;
      if (r && r->kind == client::PeerOutput::Kind::Event) on_event(*r->event);
    } else if (!shared->in_flight) {
      idle = false;
    }
    if (!shared->in_flight && !idle && drain) {
      shared->in_flight = true;
      asio::co_spawn(
          ex,
          [](client::Peer* p, std::shared_ptr<Shared> s, std::function<void()> w,
             std::function<void(rtc::Event&)> on) -> asio::awaitable<void> {
            for (;;) {
              auto r = co_await p->poll_output(100ms);
              if (r && r->kind == client::PeerOutput::Kind::Event) {
                on(*r->event);
                continue;
              }
              s->in_flight = false;
              s->result.emplace(std::move(r));
              if (w) w();
              co_return;
            }
          }(&peer, shared, std::move(wake), on_event),
          asio::detached);
    } else if (!shared->in_flight && !idle) {
      shared->in_flight = true;
      asio::co_spawn(
          ex,
          [](client::Peer* p, std::shared_ptr<Shared> s, std::function<void()> w) -> asio::awaitable<void> {
            auto r = co_await p->poll_output(100ms);
            s->in_flight = false;
            s->result.emplace(std::move(r));
            if (w) w();
          }(&peer, shared, std::move(wake)),
          asio::detached);
    }
    return shared->in_flight ? std::nullopt : deadline;
  }
};

struct Session {
  core::ManualClock clock;
  SessionHandle handle;

  Session() = default;
  // On the system clock.
  explicit Session(SessionStart start) { this->start(std::move(start), true); }

  // On the manual clock unless `real_clock` (two stacks of ours need their timers to run for ICE).
  void start(SessionStart start, bool real_clock) {
    if (!real_clock) start.clock = &clock;
    handle = start_session(std::move(start));
  }
  ~Session() {
    auto reader = handle.status;
    handle.commands.reset();
    handle.input.reset();
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (!reader.closed() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  }
  bool wait_for(std::function<bool(const SessionStatus&)> done, std::chrono::seconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto v = handle.status.version();
      if (done(handle.status.get())) return true;
      handle.status.wait_newer(v, std::chrono::steady_clock::now() + 20ms);
    }
    return done(handle.status.get());
  }
  bool has_line_starting(const std::string& prefix) {
    auto log = handle.status.get().log;
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // Moves the manual clock in half-second steps (the leg tick runs every 500 ms).
  void advance(core::Duration total) {
    for (auto moved = core::Duration{}; moved < total; moved += 500ms) {
      clock.advance(500ms);
      std::this_thread::sleep_for(5ms);
    }
  }
};

inline std::shared_ptr<const std::vector<std::uint8_t>> nal(std::uint8_t header, std::size_t size,
                                                            std::uint8_t fill = 0x42) {
  auto bytes = std::vector<std::uint8_t>(size, fill);
  bytes[0] = header;
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace tavimo::session::testing

#pragma once
// One session thread for a test against the room server: its own clock (the system clock unless a test
// asks for a manual one), the recording sides, and bounded real-time waits on its status.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/session/session.hpp"
#include "fake_sides.hpp"

namespace tavimo::session::testing {

class RoomVisit {
public:
  explicit RoomVisit(core::ManualClock* manual = nullptr) : manual_(manual) {
    SessionStart start;
    if (manual) start.clock = manual;
    auto j = journal;
    start.make_transmit_side = [this, j](TransmitHost& host) {
      auto side = std::make_unique<FakeTransmitSide>(host, j);
      side->blocking_start = [this] {
        if (blocking_start) blocking_start();
      };
      return side;
    };
    start.make_reception = [this, j](WatchHost& host) {
      auto side = std::make_unique<FakeReception>(host, j);
      reception = side.get();
      return side;
    };
    handle = start_session(std::move(start));
  }
  // The session thread reads the clock until its state is gone.
  ~RoomVisit() {
    auto reader = handle.status;
    handle.commands.reset();
    handle.input.reset();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reader.closed() && std::chrono::steady_clock::now() < until) {
      if (manual_) manual_->advance(std::chrono::seconds(1));  // the leave's limits run on it
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RoomVisit(const RoomVisit&) = delete;
  RoomVisit& operator=(const RoomVisit&) = delete;

  void command(SessionCommand c) { (void)handle.commands.try_send(std::move(c)); }
  SessionStatus status() { return handle.status.get(); }

  bool wait_for(const std::function<bool(const SessionStatus&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto v = handle.status.version();
      if (done(handle.status.get())) return true;
      handle.status.wait_newer(v, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    return done(handle.status.get());
  }
  bool wait_line(std::string_view line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for([&](const SessionStatus& s) { return std::ranges::find(s.log, line) != s.log.end(); }, limit);
  }
  bool wait_journal(const std::string& entry, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!journal->has(entry) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return journal->has(entry);
  }

  // Joins "sala" and waits until the visit runs.
  bool join(const std::string& url, std::string name, std::string token = {}) {
    command(command::Join{url, "sala", std::move(token), std::move(name), std::nullopt});
    return wait_for([](const SessionStatus& s) {
      return s.phase == SessionPhase::InRoom && !s.log.empty() && s.log.back().starts_with("na sala como");
    });
  }
  void leave() { command(command::Leave{}); }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // The session thread's viewing side (set once the session started); a test changes it only between
  // commands.
  FakeReception* reception = nullptr;
  // What a transmission's start does on the blocking pool; set before the command that starts it.
  std::function<void()> blocking_start;
  SessionHandle handle;

private:
  core::ManualClock* manual_;
};

}  // namespace tavimo::session::testing

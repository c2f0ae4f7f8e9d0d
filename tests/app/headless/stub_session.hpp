/*
 * Puts the driver, the session and the clock on a single thread: the driver's sleep advances the
 * clock, collects what the driver has sent, and then lets the test's script answer. start_session
 * makes the two channels, keeps their receiving ends here and gives the driver the sending ends
 * with a copy of the status reader. The functions in deps() point back into the stub, which must
 * therefore outlive the run and not be moved.
 */
#pragma once
// A session stand-in for the headless drivers: the test writes the status itself and reads the commands
// and input batches the driver sent, on a manual clock that only the driver's sleeps move.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "app/session/status_cell.hpp"
#include "core/queue.hpp"
#include "tests/support/file_text.hpp"

namespace tavimo::app::testing {

struct StubSession {
  core::ManualClock clock;
  // Must stay below clock, because members are initialised in the order of their declaration.
  core::Instant start = clock.now();
  session::StatusWriter writer;
  session::StatusReader reader;
  core::Receiver<session::SessionCommand> commands;
  core::Receiver<session::RemoteInputBatch> input;
  std::vector<session::SessionCommand> received;
  std::vector<session::RemoteInputBatch> batches;
  // When false, input batches stay in their channel, which lets a test fill it up.
  bool drain_input = true;
  bool started = false;
  bool close_commands = false;  // the session takes no command
  // Runs after every sleep of the driver, with the commands it sent so far.
  std::function<void(StubSession&)> on_tick;
  std::map<std::string, std::string> env;
  std::vector<session::CaptureTarget> targets{session::MonitorTarget{"Tela 1", 0, 1280, 720, 0, 0}};
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();

  StubSession() {
    auto [w, r] = session::make_status_cell();
    writer = std::move(w);
    reader = std::move(r);
  }
  ~StubSession() {
    std::fclose(out);
    std::fclose(err);
  }

  HeadlessDeps deps() {
    HeadlessDeps d;
    d.clock = &clock;
    d.out = out;
    d.err = err;
    d.sleep = [this](core::Duration step) {
      clock.advance(step);
      // Comes after the advance and before the script, so on_tick sees the new time and the
      // commands sent before this sleep.
      drain();
      if (on_tick) on_tick(*this);
    };
    d.start_session = [this] {
      started = true;
      auto [cs, cr] = core::make_channel<session::SessionCommand>(session::kCommandQueue);
      auto [is, ir] = core::make_channel<session::RemoteInputBatch>(session::kRemoteInputQueue);
      commands = std::move(cr);
      input = std::move(ir);
      // Closed before the handle is returned, so the driver's very first send fails.
      if (close_commands) commands.close();
      return session::SessionHandle{nullptr, session::LoopSender(std::move(cs), session::LoopWaker{}),
                                    session::LoopSender(std::move(is), session::LoopWaker{}), reader};
    };
    d.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    d.capture_targets = [this] { return targets; };
    return d;
  }

  void drain() {
    while (auto c = commands.try_recv()) received.push_back(std::move(*c));
    if (drain_input)
      while (auto b = input.try_recv()) batches.push_back(std::move(*b));
  }
  template <class F>
  void set(F f) {
    writer.update(f);
  }
  template <class C>
  std::vector<C> sent() const {
    // Keeps the order of sending and includes only commands collected by a drain so far.
    std::vector<C> out_commands;
    for (const auto& c : received)
      if (auto* x = std::get_if<C>(&c)) out_commands.push_back(*x);
    return out_commands;
  }
  template <class C>
  bool got() const {
    return !sent<C>().empty();
  }
  core::Duration elapsed() const { return clock.now() - start; }
  std::string out_text() { return tavimo::testing::read_stream(out); }
  std::string err_text() { return tavimo::testing::read_stream(err); }
  void post_line(std::string line) {
    set([&](session::SessionStatus& s) {
      // The log and its counter change in one update, so a reader never sees one without the
      // other.
      s.log.push_back(std::move(line));
      ++s.lines_posted;
    });
  }
};

}  // namespace tavimo::app::testing

#pragma once
// Starting the room session: the thread "session" with its single-threaded event loop, and the handle
// through which the window or a headless driver talks to it.
#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/decode/common/clip_snapshot.hpp"
#include "app/session/direct_switches.hpp"
#include "app/session/loop_channel.hpp"
#include "app/session/reception.hpp"
#include "app/session/session_command.hpp"
#include "app/session/session_utils.hpp"
#include "app/session/status_cell.hpp"
#include "app/session/transmit_side.hpp"
#include "core/clock.hpp"

namespace tavimo::session {

class NameResolver;

// Starts the viewer's game-controller reader for a watched stream this session may play on; it sends the
// controller states through `input`, and dropping the handle stops and joins it.
using GamepadReaderStart = std::function<std::shared_ptr<void>(std::uint64_t stream, LoopSender<RemoteInputBatch> input)>;

// Callable from any thread: a session line, posted on the session thread while the session runs and only
// logged once it has ended.
using LinePoster = std::function<void(std::string text)>;

// Starts the shell's clip writer with a snapshot (or the reason there is none), the clip's label and
// folder; the error when its thread cannot start.
using ClipWriterStart = std::function<std::expected<void, std::string>(
    std::expected<decode::ClipSnapshot, std::string> snapshot, std::string label, std::filesystem::path folder,
    LinePoster post_line)>;

// What the program above the session provides. Every function may be empty (it then does nothing).
struct SessionStart {
  // Both callable from any thread: a redraw at once, and one after 1 ms (decoded frames).
  Notifier repaint_now;
  Notifier repaint_soon;
  // The clock of every timer and deadline of the session.
  const core::Clock* clock = &core::system_clock();
  // The telemetry log (compact JSON records).
  TelemetrySink telemetry;
  // Writes a clip off the session thread; the clip writer is the shell's.
  ClipWriterStart start_clip_writer;
  // Shows a desktop notification.
  std::function<void(std::string title, std::string text)> toast;
  // Asks the system for a 1 ms timer period; the handle gives it back when dropped.
  std::function<std::shared_ptr<void>()> raise_timer_resolution;
  // The publishing and viewing sides; without them transmissions and watches are refused.
  TransmitSideFactory make_transmit_side;
  ReceptionFactory make_reception;
  // The direct-connection test switches; none: read from the environment once per process.
  std::optional<DirectSwitches> direct_switches;
  // The viewer's game-controller reader; none: this build reads no game controller.
  GamepadReaderStart start_gamepad_reader;
  // Name resolution of the room server (the system's resolver when empty).
  std::function<std::unique_ptr<NameResolver>(const boost::asio::any_io_executor&)> make_resolver;
};

// The thread "session" of one handle and its copies. The last copy to go waits (a bounded time) for the
// thread to end: the command senders went before it, so the loop leaves the room and returns, and nothing
// the thread still reads (the logger among the process's statics) is torn down under it.
class SessionThread {
public:
  SessionThread(std::thread thread, std::shared_ptr<std::atomic<bool>> finished);
  SessionThread(const SessionThread&) = delete;
  SessionThread& operator=(const SessionThread&) = delete;
  ~SessionThread();

private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Dropping the handle (every command sender) ends the session; the last copy waits for its thread.
struct SessionHandle {
  // First, so it is dropped after the senders.
  std::shared_ptr<SessionThread> thread;
  LoopSender<SessionCommand> commands;
  LoopSender<RemoteInputBatch> input;
  StatusReader status;
};

// Starts the thread "session" and returns at once; a thread that cannot start leaves the queues closed.
SessionHandle start_session(SessionStart start);

}  // namespace tavimo::session

// The join's time limits and address handling on the manual clock, with a resolver the test controls.
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/session/connect.hpp"
#include "app/session/session.hpp"
#include "core/log.hpp"
#include "script_server.hpp"

namespace tavimo::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptConnection;
using testing::ScriptServer;
using tcp = asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

// Answers with a fixed outcome, or never (until cancelled) when told to stall.
struct ResolverScript {
  // An empty list is still a successful answer, distinct from an error, and the join reports the
  // two differently.
  std::expected<Endpoints, std::error_code> answer;
  // To be set before the join is sent, as the session's thread reads it without a lock.
  bool stall = false;
  // Atomic because the session's thread raises it while the test polls it.
  std::atomic<int> calls{0};
};

// Holds the script by reference, so the script must outlive the session that owns this resolver.
class ScriptedResolver final : public NameResolver {
public:
  ScriptedResolver(const asio::any_io_executor& ex, ResolverScript& script) : wait_(ex), script_(script) {}
  asio::awaitable<std::expected<Endpoints, std::error_code>> resolve(std::string, std::uint16_t) override {
    ++script_.calls;
    if (script_.stall) {
      // A timer set to the largest time point does not run out by itself, so only `cancel()` ends
      // the wait. `redirect_error` turns that cancellation into an error code instead of an
      // exception, and the coroutine goes on to report it as cancelled.
      wait_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    co_return script_.answer;
  }
  void cancel() override { wait_.cancel(); }

private:
  asio::steady_timer wait_;
  ResolverScript& script_;
};

constexpr std::string_view kJoinedWithLimits =
    R"({"type":"joined","room_id":"sala","session_id":4,"name":"Ana","streams":[],"members":[{"session":4,"name":"Ana"}]})";

// The session keeps a pointer to the clock and its resolver a reference to the script, so both are
// declared ahead of the handle. Time inside the session moves only when a test advances the clock.
struct LimitsJoiner {
  core::ManualClock clock;
  ResolverScript resolver;
  SessionHandle handle;
  // With `false` no resolver is set and the session uses its default one.
  explicit LimitsJoiner(bool scripted_resolver = true) {
    SessionStart start;
    start.clock = &clock;
    if (scripted_resolver)
      start.make_resolver = [this](const asio::any_io_executor& ex) {
        return std::make_unique<ScriptedResolver>(ex, resolver);
      };
    handle = start_session(std::move(start));
  }
  // Releasing the senders ends the session, which is then given one virtual second every 2 ms of
  // real time until it closes its status. Without those steps a wait on the manual clock would not
  // finish; the real limit is 10 s.
  ~LimitsJoiner() {
    auto reader = handle.status;
    handle.commands.reset();
    handle.input.reset();
    // Closing handshakes wait on the clock.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!reader.closed() && std::chrono::steady_clock::now() < until) {
      clock.advance(1s);
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(20ms);
  }
  void join(const std::string& url) {
    ASSERT_TRUE(handle.commands.try_send(command::Join{url, "sala", "", std::nullopt, std::nullopt}));
  }
  std::string last_line() {
    auto s = handle.status.get();
    return s.log.empty() ? std::string() : s.log.back();
  }
  // Searches the whole log, not just the newest line, and waits in real time without moving the
  // session's clock.
  bool wait_line(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& l : handle.status.get().log)
        if (l.starts_with(prefix)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Moves the clock a second at a time until the line shows; the virtual seconds it took, or -1.
  int advance_until_line(const std::string& prefix, int max_seconds) {
    // The log is checked before each step, so the result is the number of seconds advanced so far:
    // a line that shows after ten steps gives 10, one already there gives 0. The 30 ms give the
    // session's thread time to react; if it is slower, the count comes out too high, so callers
    // compare against a range.
    for (int s = 0; s <= max_seconds; ++s) {
      if (wait_line(prefix, 30ms)) return s;
      clock.advance(1s);
    }
    return -1;
  }
};

TEST(JoinLimits, ResolverOutcomes) {
  struct Case {
    std::expected<Endpoints, std::error_code> answer;
    std::string line;
  };
  const Case cases[] = {
      {std::unexpected(std::make_error_code(std::errc::host_unreachable)), "erro: conexão: "},
      {Endpoints{}, "erro: endereço inválido: sala.test não resolve"},
  };
  // Each case gets a fresh session. The first line is compared only up to the text of the system
  // error, which differs between platforms.
  for (const auto& c : cases) {
    LimitsJoiner j;
    j.resolver.answer = c.answer;
    j.join("ws://sala.test:9");
    ASSERT_TRUE(j.wait_line(c.line)) << j.last_line();
    EXPECT_EQ(j.handle.status.get().phase, SessionPhase::Idle);
  }
}

TEST(JoinLimits, StalledResolverTimesOutAfterTenSeconds) {
  LimitsJoiner j;
  j.resolver.stall = true;
  j.join("ws://sala.test:9");
  // The clock may move only after the resolver was called. Time advanced earlier would not count
  // towards a limit that is armed later.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (j.resolver.calls == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(j.resolver.calls, 1);
  // The limit is armed on the session thread right after the call; give it that moment.
  std::this_thread::sleep_for(50ms);
  // 9900 ms must leave the join pending, and the next 100 ms bring it to exactly 10 s, where it
  // has to fail. Together the two steps pin the limit from both sides.
  j.clock.advance(9900ms);
  EXPECT_FALSE(j.wait_line("erro:", 100ms));
  j.clock.advance(100ms);
  ASSERT_TRUE(j.wait_line("erro: tempo esgotado: resolver o servidor")) << j.last_line();
}

TEST(JoinLimits, IPv6FirstThenIPv4) {
  core::log::Capture capture;
  ScriptServer server([](ScriptConnection& c) {
    if (!c.read()) return;
    c.send(std::string(kJoinedWithLimits));
    while (c.read()) {
    }
  });
  // Nothing listens on ::1 at the server's port.
  LimitsJoiner j;
  // The resolver lists IPv4 first, so the refused attempt on ::1 shows that the session reorders
  // the addresses, and the join that follows shows that one dead address does not end it.
  j.resolver.answer = Endpoints{{asio::ip::make_address("127.0.0.1"), server.port()},
                                {asio::ip::make_address("::1"), server.port()}};
  j.join("ws://sala.test:" + std::to_string(server.port()));
  ASSERT_TRUE(j.wait_line("na sala como")) << j.last_line();
  auto refused = capture.find("servidor não respondeu neste endereço");
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_NE(refused[0].field("server"), nullptr);
  EXPECT_EQ(*refused[0].field("server"), "[::1]:" + std::to_string(server.port()));
  auto s = j.handle.status.get();
  // The status names only the address that worked; the refused one goes to the program's log.
  EXPECT_EQ(s.log[0], "servidor 127.0.0.1 por IPv4");
}

TEST(JoinLimits, ListenerThatNeverAcceptsTimesOutConnecting) {
  // The kernel completes the TCP connection; nobody answers the websocket upgrade.
  asio::io_context io;
  // Port 0 picks a free port. The acceptor has to stay alive through the test, or connections
  // would be refused at once instead of hanging.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = listener.local_endpoint().port();
  LimitsJoiner j;
  j.resolver.answer = Endpoints{{asio::ip::make_address("127.0.0.1"), port}};
  j.join("ws://sala.test:" + std::to_string(port));
  auto took = j.advance_until_line("erro: tempo esgotado: conectar ao servidor", 40);
  EXPECT_GE(took, 10);
  EXPECT_LE(took, 30);
}

TEST(JoinLimits, ServerThatNeverAnswersTheJoin) {
  // Holds the handler back after it has read the join, so the connection stays open with no reply.
  std::atomic<bool> release{false};
  ScriptServer server([&](ScriptConnection& c) {
    if (!c.read()) return;
    while (!release) std::this_thread::sleep_for(1ms);
    while (c.read()) {
    }
  });
  LimitsJoiner j(false);
  j.join(server.url());
  // Waiting for the connection before moving the clock makes sure that the limit on the reply is
  // measured, not the one on connecting.
  ASSERT_TRUE(j.wait_line("servidor 127.0.0.1 por IPv4"));
  auto took = j.advance_until_line("erro: tempo esgotado: resposta do servidor", 30);
  // Set ahead of the checks so the handler gets back to reading and can end with the connection;
  // the server could not shut down while it spins.
  release = true;
  EXPECT_GE(took, 5);
  EXPECT_LE(took, 20);
}

}  // namespace
}  // namespace tavimo::session

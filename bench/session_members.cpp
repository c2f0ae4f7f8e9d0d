// A room of 10^4 members: a scripted server sends 10^4 `member_joined` (ids in the order a server hands
// them out) and then one `stream_started` to a real session on loopback, logging at warn. Measured: from the first message written to the stream showing in the
// session's status (when a viewer asks to watch it). Anchor, in the same run: the same texts parsed alone
// (`protocol::parse_server_message`). Goal: at most twice the parse time.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/session/session.hpp"
#include "protocol/server_message.hpp"

using namespace tavimo;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMembers = 10'000;
constexpr std::uint64_t kStream = 2;

std::vector<std::string> room_burst() {
  std::vector<std::string> out;
  out.reserve(kMembers + 1);
  for (int i = 0; i < kMembers; ++i)
    out.push_back(fmt::format(R"({{"type":"member_joined","session":{},"name":"membro {}"}})", 1000 + i, i));
  out.push_back(fmt::format(R"({{"type":"stream_started","stream":{},"layers":[]}})", kStream));
  return out;
}

double parse_seconds(const std::vector<std::string>& texts) {
  const auto began = Clock::now();
  std::size_t ok = 0;
  for (const auto& t : texts) ok += protocol::parse_server_message(t).has_value() ? 1 : 0;
  const double s = std::chrono::duration<double>(Clock::now() - began).count();
  if (ok != texts.size()) std::fprintf(stderr, "parse: %zu of %zu read\n", ok, texts.size());
  return s;
}

// One connection: the join answered, the burst written; the instant the first message went out.
struct ScriptedRoom {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> sending{false};
  Clock::time_point first_sent{};
  std::thread thread;

  explicit ScriptedRoom(const std::vector<std::string>& burst) {
    thread = std::thread([this, &burst] {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      boost::beast::flat_buffer buffer;
      ws.read(buffer, ec);  // join
      if (ec) return;
      ws.text(true);
      const std::string joined =
          R"({"type":"joined","room_id":"bench","session_id":1,"name":"Ana","streams":[],"members":[{"session":1,"name":"Ana"}]})";
      ws.write(asio::buffer(joined), ec);
      first_sent = Clock::now();
      sending = true;
      for (const auto& m : burst) ws.write(asio::buffer(m), ec);
      // Until the client goes.
      while (!ec) {
        buffer.clear();
        ws.read(buffer, ec);
      }
    });
  }
  ~ScriptedRoom() {
    acceptor.close();
    if (thread.joinable()) thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

double session_seconds(const std::vector<std::string>& burst, bool& ok) {
  ScriptedRoom room(burst);
  auto handle = session::start_session({});
  (void)handle.commands.try_send(session::command::Join{fmt::format("ws://127.0.0.1:{}", room.port()), "bench", "",
                                                       std::string("Ana"), std::nullopt});
  const auto limit = Clock::now() + std::chrono::seconds(120);
  ok = false;
  // Looked at every millisecond, as a viewer's loop would (a wait on each change would make this thread
  // wake 10^4 times beside the session's).
  while (Clock::now() < limit) {
    const bool listed = handle.status.read([](const session::SessionStatus& s) {
      return std::find(s.streams.begin(), s.streams.end(), kStream) != s.streams.end();
    });
    if (listed) {
      ok = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto done = Clock::now();
  const double s = room.sending ? std::chrono::duration<double>(done - room.first_sent).count() : 0.0;
  handle.commands.reset();
  handle.input.reset();
  return s;
}

}  // namespace

int main() {
  // The figure is the handling of the messages: 10^4 session lines on the console would be most of it.
  setenv("SPDLOG_LEVEL", "warn", 0);
  const auto burst = room_burst();
  // Parse, session, parse: the anchor on both sides of the measured run.
  const double parse_a = parse_seconds(burst);
  bool ok = false;
  const double session = session_seconds(burst, ok);
  const double parse_b = parse_seconds(burst);
  const double parse = std::min(parse_a, parse_b);
  std::printf("members=%d parse=%.1f ms session to stream=%.1f ms ratio=%.2f (goal <= 2.00)%s\n", kMembers,
              parse * 1e3, session * 1e3, parse > 0 ? session / parse : 0.0, ok ? "" : " STREAM NEVER SHOWN");
  return ok ? 0 : 1;
}

// tavimo-room-server: the test room server as a program, for the local demo. Prints its address first.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testing/room_server/room_server.hpp"

namespace {

using namespace tavimo::room_server;

// Set from the signal handlers and polled by main; this type is one a handler may write.
volatile std::sig_atomic_t g_stop = 0;

constexpr std::string_view kUsage =
    "uso: tavimo-room-server [--listen HOST:PORTA] [--tls-cert PEM --tls-key PEM] [--routing sfu|p2p|p2p-sfu]\n"
    "                        [--media on|off] [--ice-server URL] [--token TEXTO] [--direct-only] [--ping-ms N]\n";

// Exit code 2 marks bad arguments, while a failed start exits with 1.
int usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

// The whole text must be a number within the range of T. For a 16-bit port, "8080" is accepted,
// while "70000", "80x" and an empty text give none.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Moves `i` on to the next argument, so the loop won't read the value as an option; null when
    // nothing follows.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--direct-only") {
      options.rooms.direct_only = true;
      continue;
    }
    // All options from here on take a value, so it is fetched before the name is checked.
    if (v = value(); v == nullptr) return usage();
    std::string_view text = v;
    if (arg == "--listen") {
      // The last colon splits off the port, because an IPv6 host has colons of its own; its
      // brackets are removed below.
      auto colon = text.rfind(':');
      if (colon == std::string_view::npos) return usage();
      auto port = number<std::uint16_t>(text.substr(colon + 1));
      if (!port) return usage();
      options.host = std::string(text.substr(0, colon));
      if (options.host.starts_with('[') && options.host.ends_with(']')) {
        options.host = options.host.substr(1, options.host.size() - 2);
      }
      options.port = *port;
    } else if (arg == "--tls-cert") {
      // The certificate and key may come in either order; the first of them creates the TLS
      // settings.
      if (!options.tls) options.tls.emplace();
      options.tls->certificate_chain = v;
    } else if (arg == "--tls-key") {
      if (!options.tls) options.tls.emplace();
      options.tls->private_key = v;
    } else if (arg == "--routing") {
      if (text == "sfu") options.rooms.routing = RoutePolicy::Sfu;
      else if (text == "p2p") options.rooms.routing = RoutePolicy::P2p;
      else if (text == "p2p-sfu") options.rooms.routing = RoutePolicy::P2pThenSfu;
      else return usage();
    } else if (arg == "--media") {
      if (text == "on") options.media = true;
      else if (text == "off") options.media = false;
      else return usage();
    } else if (arg == "--ice-server") {
      // Each use adds a server, while repeating one of the other value options replaces what was
      // given before.
      options.rooms.ice_servers.push_back({{std::string(text)}, {}, {}});
    } else if (arg == "--token") {
      options.rooms.token = std::string(text);
    } else if (arg == "--ping-ms") {
      auto ms = number<std::uint32_t>(text);
      if (!ms) return usage();
      options.ping_interval = std::chrono::milliseconds(*ms);
    } else {
      return usage();
    }
  }
  auto server = RoomServer::start(options);
  if (!server) {
    std::fprintf(stderr, "não foi possível escutar: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->url().c_str());
  // Output to a pipe is buffered, so without the flush a program waiting for the address might not
  // see it until exit.
  std::fflush(stdout);
  // The handlers only set the flag. The loop below sees it within about 100 ms, and returning from
  // main then destroys the server.
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (g_stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

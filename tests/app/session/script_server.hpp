#pragma once
// A websocket server on loopback that plays one script per accepted connection, on a thread of its own
// (blocking calls). Beast stays in script_server.cpp.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tavimo::session::testing {

class ScriptConnection {
public:
  struct Impl;
  explicit ScriptConnection(std::unique_ptr<Impl> impl);
  ~ScriptConnection();

  // The next text message; none once the client closed or the connection failed.
  std::optional<std::string> read();
  void send(const std::string& text);
  void ping();
  void close(std::uint16_t code, const std::string& reason);
  // Ends the TCP connection without a close frame.
  void drop();

private:
  std::unique_ptr<Impl> impl_;
};

class ScriptServer {
public:
  using Script = std::function<void(ScriptConnection&)>;

  explicit ScriptServer(Script script, int connections = 1);
  ~ScriptServer();

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tavimo::session::testing

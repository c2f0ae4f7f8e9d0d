#pragma once
// A small HTTPS server on 127.0.0.1 with a certificate from a CA made for the test (tests/support/test_ca).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/test_ca.hpp"

namespace tavimo::test {

struct HttpReply {
  HttpReply(int s = 200, std::string b = {}, std::map<std::string, std::string> h = {})
      : status(s), body(std::move(b)), headers(std::move(h)) {}
  int status;
  std::string body;
  std::map<std::string, std::string> headers;
};

class HttpsServer {
public:
  // Writes the CA certificate into `dir`/ca.pem.
  explicit HttpsServer(const std::filesystem::path& dir);
  ~HttpsServer();

  void route(const std::string& path, HttpReply reply);
  std::string url(const std::string& path) const;  // https://127.0.0.1:<port><path>
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::uint16_t port() const { return port_; }

private:
  void serve();
  std::filesystem::path ca_file_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  void* ctx_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, HttpReply> routes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tavimo::test

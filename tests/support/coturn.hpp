#pragma once
// coturn started by a test on 127.0.0.1 with the long-term user u:p in realm r, a small relay port range
// and its log in a folder of its own; stopped with the object.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tavimo::testing {

class Coturn {
public:
  Coturn();
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:port".
  std::string address_text() const { return "127.0.0.1:" + std::to_string(port_); }
  bool running() const;
  // Calls `answered` (one binding query) until it gives true, at most 10 times while the server runs.
  bool wait_ready(const std::function<bool()>& answered) const;
  // What the server logged so far.
  std::string log_text() const;

private:
  ::tavimo::test::TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tavimo::testing

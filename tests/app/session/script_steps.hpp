#pragma once
// The test server's side of a scripted visit: the client's messages as they arrive, and the steps of a
// script (send a text, wait for a kind of message, wait for a condition).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/client_message.hpp"
#include "script_server.hpp"

namespace tavimo::session::testing {

struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<protocol::ClientMessage> messages;

  void add(const std::string& text) {
    auto m = protocol::parse_client_message(text);
    if (!m) return;
    {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(*m));
    }
    changed.notify_all();
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& m : messages)
      if (auto* t = std::get_if<T>(&m.kind)) out.push_back(*t);
    return out;
  }
};

// One step of the server's script; false ends the script.
using Step = std::function<bool(ScriptConnection&, Inbox&)>;

inline Step send(std::string text) {
  return [text](ScriptConnection& c, Inbox&) {
    c.send(text);
    return true;
  };
}
// Reads until a message of that kind arrived (the `n`th of them).
template <class T>
Step expect(std::size_t n = 1) {
  return [n](ScriptConnection& c, Inbox& inbox) {
    while (inbox.all<T>().size() < n) {
      auto text = c.read();
      if (!text) return false;
      inbox.add(*text);
    }
    return true;
  };
}
inline Step until(std::function<bool()> done) {
  return [done](ScriptConnection&, Inbox&) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
}

}  // namespace tavimo::session::testing

#pragma once
// Named worker threads: stopped by their stop token (or by closing their input channel) and joined on drop.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace tavimo::core {

// The name given to the calling thread by WorkerThread or set_current_thread_name; "?" when it has none.
std::string_view current_thread_name();
void set_current_thread_name(std::string_view name);

class WorkerThread {
public:
  WorkerThread() = default;
  // `body` may be move-only; it receives the thread's stop token.
  template <class F>
  WorkerThread(std::string name, F&& body) : name_(std::move(name)) {
    thread_ = std::jthread([thread_name = name_, body = std::forward<F>(body)](std::stop_token stop) mutable {
      set_current_thread_name(thread_name);
      body(stop);
    });
  }
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  ~WorkerThread();

  void request_stop();
  void join();
  // Lets the thread run on its own; it must end by itself.
  void detach();
  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }

private:
  std::string name_;
  std::jthread thread_;
};

}  // namespace tavimo::core

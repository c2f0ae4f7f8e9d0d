/*
 * Names threads and ends them in order. Move assignment and destruction go through join, which
 * requests a stop before it waits, so a body that never returns blocks the caller.
 */
#include "core/worker.hpp"

#include <pthread.h>

namespace tavimo::core {
namespace {
thread_local std::string t_thread_name;
}

std::string_view current_thread_name() {
  if (t_thread_name.empty()) return "?";
  // The view points into the calling thread's own string, so it must not outlive that thread or a
  // renaming.
  return t_thread_name;
}

void set_current_thread_name(std::string_view name) {
  t_thread_name.assign(name);
  // The kernel keeps at most 15 bytes of a thread name.
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::request_stop() { thread_.request_stop(); }

void WorkerThread::join() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void WorkerThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace tavimo::core

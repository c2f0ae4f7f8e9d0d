#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

using Steady = std::chrono::steady_clock;

// ctest runs a whole test suite in one process, so a case that hangs (or a thread left running at exit)
// must end the program itself, naming the case, rather than hold the suite until ctest's limit.
// The watching thread only sleeps and reads atomics: death tests fork while it runs, and a lock it held
// at that moment would stay locked in the child.
class Watchdog {
public:
  explicit Watchdog(std::chrono::seconds case_limit) : case_limit_(case_limit) {
    std::thread([this] { run(); }).detach();
  }

  void start_case(const ::testing::TestInfo& info) {
    std::snprintf(what_, sizeof what_, "%s.%s", info.test_suite_name(), info.name());
    arm(case_limit_);
  }
  void end_case() { deadline_.store(0, std::memory_order_release); }

  // After the last case: the statics' destructors and the leak check get this long.
  void arm_exit(int code) {
    exit_code_.store(code, std::memory_order_relaxed);
    std::snprintf(what_, sizeof what_, "%s", "(exit after the last case)");
    arm(kExitLimit);
  }

private:
  static constexpr std::chrono::seconds kExitLimit{20};

  static long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
  }

  void arm(std::chrono::seconds limit) {
    limit_s_.store(limit.count(), std::memory_order_relaxed);
    deadline_.store(now_ns() + std::chrono::nanoseconds(limit).count(), std::memory_order_release);
  }

  [[noreturn]] void run() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      auto deadline = deadline_.load(std::memory_order_acquire);
      if (deadline == 0 || now_ns() < deadline) continue;
      std::fprintf(stderr, "\n[ TIMEOUT  ] %s: still running after %lld s\n", what_, limit_s_.load());
      std::fflush(stderr);
      int code = exit_code_.load(std::memory_order_relaxed);
      _exit(code == 0 ? 3 : code);
    }
  }

  std::chrono::seconds case_limit_;
  char what_[512] = {};
  std::atomic<long long> deadline_{0};
  std::atomic<long long> limit_s_{0};
  std::atomic<int> exit_code_{0};
};

// Owned by GoogleTest (deleted with its statics at exit); the watchdog itself is never freed.
class WatchdogListener : public ::testing::EmptyTestEventListener {
public:
  explicit WatchdogListener(Watchdog& watchdog) : watchdog_(watchdog) {}
  void OnTestStart(const ::testing::TestInfo& info) override { watchdog_.start_case(info); }
  void OnTestEnd(const ::testing::TestInfo&) override { watchdog_.end_case(); }

private:
  Watchdog& watchdog_;
};

Watchdog* g_watchdog = nullptr;

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  long case_limit = 0;
  if (const char* v = std::getenv("TAVIMO_CASE_TIMEOUT")) case_limit = std::strtol(v, nullptr, 10);
  g_watchdog = new Watchdog(std::chrono::seconds(case_limit > 0 ? case_limit : 600));
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(*g_watchdog));
  int code = RUN_ALL_TESTS();
  g_watchdog->arm_exit(code);
  return code;
}

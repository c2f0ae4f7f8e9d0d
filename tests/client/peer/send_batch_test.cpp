/*
 * Drives send_run with scripted answers in place of real sendmmsg calls, so partial sends and
 * errors come exactly where a row puts them. The send callback records the range it was asked for
 * and hands out the next answer; the drop callback records the index. The recorded calls, the
 * dropped indexes and the stop point are then compared with the row.
 */
#include "client/peer/send_batch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace tavimo::client {
namespace {

using Result = std::expected<std::size_t, std::error_code>;

std::unexpected<std::error_code> fails(std::errc e) { return std::unexpected(std::make_error_code(e)); }

// What each sendmmsg call answers, and what the run should make of it.
struct RunCase {
  const char* name;
  // `count` is the end of the batch, not a length from `first`: first 3 with count 5 asks for (3,
  // 2), which is datagrams 3 and 4.
  std::size_t first, count;
  std::vector<Result> answers;
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // (from, n) of each sendmmsg
  std::vector<std::size_t> dropped;
  std::size_t next;
  std::error_code error;
};

TEST(SendRun, GoesOnAfterPartialSendsAndDropsOnlyTransientlyRefusedDatagrams) {
  const std::vector<RunCase> cases = {
      {"all at once", 0, 5, {5}, {{0, 5}}, {}, 5, {}},
      {"a partial send goes on from the first unsent", 0, 5, {2, 3}, {{0, 5}, {2, 3}}, {}, 5, {}},
      {"starts where asked", 3, 5, {1, 1}, {{3, 2}, {4, 1}}, {}, 5, {}},
      {"a refused datagram is dropped, the rest still go",
       0, 4, {1, fails(std::errc::connection_refused), 2}, {{0, 4}, {1, 3}, {2, 2}}, {1}, 4, {}},
      {"the last refused ends the run done", 0, 2, {1, fails(std::errc::host_unreachable)}, {{0, 2}, {1, 1}}, {1}, 2, {}},
      {"a full send buffer stops at the datagram that waits",
       0, 6, {3, fails(std::errc::resource_unavailable_try_again)}, {{0, 6}, {3, 3}}, {}, 3,
       std::make_error_code(std::errc::resource_unavailable_try_again)},
      {"a lasting error stops the run", 0, 3, {fails(std::errc::bad_file_descriptor)}, {{0, 3}}, {}, 0,
       std::make_error_code(std::errc::bad_file_descriptor)},
      {"nothing to send, no call", 4, 4, {}, {}, {}, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<Result> answers(c.answers.begin(), c.answers.end());
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    std::vector<std::size_t> dropped;
    auto stop = send_run(
        c.first, c.count,
        [&](std::size_t from, std::size_t n) {
          calls.emplace_back(from, n);
          // front() on an empty deque is undefined, so a row must script an answer for every call
          // that send_run makes.
          auto a = answers.front();
          answers.pop_front();
          return a;
        },
        [&](std::size_t i, const std::error_code&) { dropped.push_back(i); });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(stop.next, c.next);
    EXPECT_EQ(stop.error, c.error);
  }
}

}  // namespace
}  // namespace tavimo::client

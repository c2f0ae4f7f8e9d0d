#pragma once
// The cell of the shared SessionStatus: one writer (the session thread), any number of readers. The
// published version is twice the number of updates, plus one once the writer is gone.
#include <cstdint>
#include <memory>
#include <utility>

#include "app/session/session_status.hpp"
#include "core/clock.hpp"
#include "core/queue.hpp"

namespace tavimo::session {

using StatusCell = core::LatestCell<SessionStatus>;

// What readers hold: snapshots, the version, and a wait for a newer one.
class StatusReader {
public:
  StatusReader() = default;
  explicit StatusReader(std::shared_ptr<const StatusCell> cell) : cell_(std::move(cell)) {}

  SessionStatus get() const { return cell_->get(); }
  // The value and its published version.
  std::pair<SessionStatus, std::uint64_t> snapshot() const {
    auto [value, updates] = cell_->snapshot();
    return {std::move(value), published(updates)};
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    return cell_->read(std::forward<F>(f));
  }
  std::uint64_t version() const { return published(cell_->version()); }
  bool closed() const { return cell_->closed(); }
  // True once the published version is above `seen` (a closed cell counts); false at `deadline`.
  bool wait_newer(std::uint64_t seen, core::Instant deadline) const { return cell_->wait_newer(seen / 2, deadline); }

private:
  std::uint64_t published(std::uint64_t updates) const { return updates * 2 + (cell_->closed() ? 1 : 0); }
  std::shared_ptr<const StatusCell> cell_;
};

// The only writing end. Every update runs under the lock, counts as a change and wakes the readers;
// callers ask for a repaint afterwards, never inside `f`. Dropping the writer closes the cell.
class StatusWriter {
public:
  StatusWriter() = default;
  explicit StatusWriter(std::shared_ptr<StatusCell> cell) : cell_(std::move(cell)) {}
  StatusWriter(StatusWriter&&) noexcept = default;
  StatusWriter& operator=(StatusWriter&& other) noexcept {
    if (this != &other) {
      close();
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;
  ~StatusWriter() { close(); }

  template <class F>
  void update(F&& f) {
    if (cell_) cell_->update(std::forward<F>(f));
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    return cell_->read(std::forward<F>(f));
  }
  SessionStatus get() const { return cell_->get(); }
  StatusReader reader() const { return StatusReader(cell_); }
  explicit operator bool() const { return static_cast<bool>(cell_); }

  void close() {
    if (cell_) cell_->close();
    cell_.reset();
  }

private:
  std::shared_ptr<StatusCell> cell_;
};

// A new cell holding the initial status, at version 0.
inline std::pair<StatusWriter, StatusReader> make_status_cell() {
  auto cell = std::make_shared<StatusCell>(SessionStatus{});
  return {StatusWriter(cell), StatusReader(cell)};
}

}  // namespace tavimo::session

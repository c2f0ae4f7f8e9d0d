#pragma once
// A session that records what the UI sends: commands and input batches, each channel with the landed
// capacity (a full one refuses until the test takes what was sent), and a status the test writes.
#include <cstdint>
#include <vector>

#include "app/ui/app.hpp"

namespace tavimo::test {

class FakeSession final : public app::SessionPort {
public:
  std::expected<void, core::Rejected<session::SessionCommand>> try_send(session::SessionCommand command) override;
  std::expected<void, core::Rejected<session::RemoteInputBatch>> try_send_input(
      session::RemoteInputBatch batch) override;
  session::SessionStatus status() const override { return status_; }
  std::uint64_t status_version() const override { return version_; }

  // What was accepted and not yet taken.
  std::vector<session::SessionCommand> commands;
  std::vector<session::RemoteInputBatch> input;
  // Everything ever accepted, in order.
  std::vector<session::SessionCommand> all_commands;
  std::size_t command_capacity = session::kCommandQueue;
  std::size_t input_capacity = session::kRemoteInputQueue;
  bool closed = false;

  // The session thread's drain: empties the queue and returns it.
  std::vector<session::SessionCommand> take() { return std::exchange(commands, {}); }
  void set_status(session::SessionStatus status) {
    status_ = std::move(status);
    ++version_;
  }
  session::SessionStatus& edit_status() {
    ++version_;
    return status_;
  }
  // The commands of one kind among all accepted ones.
  template <class T>
  std::vector<T> sent() const {
    std::vector<T> out;
    for (const auto& c : all_commands)
      if (const T* t = std::get_if<T>(&c)) out.push_back(*t);
    return out;
  }

private:
  session::SessionStatus status_;
  std::uint64_t version_ = 0;
};

}  // namespace tavimo::test

/*
 * Stands in for the session's sending side with plain vectors and no thread. A refusal moves the
 * command or batch back to the caller inside the error, and an accepted one is stored for the test
 * to read. Closed is tested before capacity, so a closed session with a full queue reports Closed.
 */
#include "tests/app/ui/support/fake_session.hpp"

namespace tavimo::test {

std::expected<void, core::Rejected<session::SessionCommand>> FakeSession::try_send(session::SessionCommand command) {
  if (closed) return std::unexpected(core::Rejected<session::SessionCommand>{core::SendFailure::Closed, std::move(command)});
  if (commands.size() >= command_capacity)
    return std::unexpected(core::Rejected<session::SessionCommand>{core::SendFailure::Full, std::move(command)});
  // Copied before the next line moves the command away; take() empties only the other list.
  all_commands.push_back(command);
  commands.push_back(std::move(command));
  return {};
}

std::expected<void, core::Rejected<session::RemoteInputBatch>> FakeSession::try_send_input(
    session::RemoteInputBatch batch) {
  if (closed) return std::unexpected(core::Rejected<session::RemoteInputBatch>{core::SendFailure::Closed, std::move(batch)});
  if (input.size() >= input_capacity)
    return std::unexpected(core::Rejected<session::RemoteInputBatch>{core::SendFailure::Full, std::move(batch)});
  input.push_back(std::move(batch));
  return {};
}

}  // namespace tavimo::test

/*
 * Drives a TurnClient through its allocation without I/O: poll says what to send or how long to
 * wait, and handle_datagram and fail feed back what happened. Sends and the window belong to the
 * current round, while the round count runs across the whole allocation. Once result_ is set, it
 * is final and poll keeps returning it.
 */
#include "client/turn_allocation.hpp"

#include <fmt/format.h>

#include "client/texts.hpp"

namespace tavimo::client {

std::string AllocationFailure::to_string() const {
  switch (kind) {
    case Kind::KeepsAsking: return fmt::format(fmt::runtime(texts::kTurnKeepsAsking), server.to_string());
    case Kind::NoResponse: return fmt::format(fmt::runtime(texts::kTurnNoResponse), server.to_string());
    case Kind::Turn: return turn.to_string();
    case Kind::Io: return io.message();
  }
  return turn.to_string();
}

// Only I/O errors differ from to_string, by their prefix.
std::string AllocationFailure::peer_error_text() const {
  if (kind == Kind::Io) return fmt::format(fmt::runtime(texts::kPeerIo), io.message());
  return to_string();
}

// Round 1 starts here, so a request is ready before the first poll.
TurnAllocation::TurnAllocation(TurnClient client) : client_(std::move(client)) { start_round(); }

void TurnAllocation::start_round() {
  ++round_;
  sends_ = 0;
  // Without a window the next poll sends at once instead of waiting out the old round.
  window_end_.reset();
  request_ = client_.allocate_request();
}

void TurnAllocation::finish(AllocationFailure::Kind kind, TurnError turn) {
  result_ = std::unexpected(AllocationFailure{kind, client_.server(), turn, {}});
}

TurnAllocation::Output TurnAllocation::poll(core::Instant now) {
  if (result_) return Done{*result_};
  if (window_end_ && now < *window_end_) return Wait{*window_end_};
  // A silent server costs two windows, 1000 ms; this ends the allocation, not just the round.
  if (sends_ == kSendsPerRound) {
    finish(AllocationFailure::Kind::NoResponse);
    return Done{*result_};
  }
  ++sends_;
  window_end_ = now + kWindow;
  return Send{client_.server(), request_};
}

void TurnAllocation::handle_datagram(const SocketAddress& source, std::span<const std::uint8_t> bytes,
                                     core::Instant now) {
  if (result_ || !client_.is_from_server(source)) return;
  auto answer = client_.handle_allocate_answer(bytes, now);
  switch (answer.kind) {
    case AllocateAnswer::Kind::Allocated: result_ = answer.relayed; return;
    case AllocateAnswer::Kind::Retry:
      // Retries in rounds 1 to 3 start the next round; one in round 4 gives up, which bounds a
      // server that never stops asking.
      if (round_ == kRounds)
        finish(AllocationFailure::Kind::KeepsAsking);
      else
        start_round();
      return;
    case AllocateAnswer::Kind::Failed:
      // A datagram that is not the answer is skipped, and the current window keeps running for the
      // real one.
      if (answer.error.kind != TurnError::Kind::NotTheAnswer) finish(AllocationFailure::Kind::Turn, answer.error);
      return;
  }
}

void TurnAllocation::fail(std::error_code ec) {
  // An error arriving after the outcome does not replace it.
  if (!result_) result_ = std::unexpected(AllocationFailure{AllocationFailure::Kind::Io, client_.server(), {}, ec});
}

}  // namespace tavimo::client

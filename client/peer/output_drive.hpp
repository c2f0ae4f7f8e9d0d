#pragma once
// The output half of a Peer without its sockets: which datagram to send next, or what to report. The
// Peer's poll_output sends each datagram this yields and asks again, until it yields an output. Generic
// over the stack so the order can be checked against a scripted one.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "client/peer/data_channels.hpp"
#include "client/peer/pacer.hpp"
#include "client/peer/peer_error.hpp"
#include "client/peer/relay.hpp"
#include "rtc/rtc.hpp"

namespace tavimo::client {

// The result of one poll.
struct PeerOutput {
  enum class Kind : std::uint8_t { Event, Timeout, Closed };
  Kind kind = Kind::Closed;
  std::unique_ptr<rtc::Event> event;  // Event
  Instant at{};                       // Timeout

  static PeerOutput of_event(rtc::Event e) { return {Kind::Event, std::make_unique<rtc::Event>(std::move(e)), {}}; }
  static PeerOutput timeout(Instant at) { return {Kind::Timeout, nullptr, at}; }
  static PeerOutput closed() { return {Kind::Closed, nullptr, {}}; }
};

struct OutgoingDatagram {
  rtc::SocketAddress source;
  rtc::SocketAddress destination;
  std::vector<std::uint8_t> bytes;
};

// Everything of a Peer around its stack that the output drive reads or updates.
struct PeerState {
  std::unique_ptr<PeerRelay> turn;
  std::deque<std::vector<std::uint8_t>> turn_requests;
  std::deque<OutgoingDatagram> outgoing;
  std::optional<Pacer> pacer;
  DataChannels channels;
  std::optional<rtc::Mid> video_mid;
  std::optional<rtc::Mid> audio_mid;
  bool via_own_relay = false;
  bool connected = false;
  std::uint64_t stats_bytes_sent = 0;
  std::uint64_t stats_bytes_received = 0;
  Duration longest_send_wait{};
};

// Whether a wait for the poll's `deadline` sets its timer again: it is not armed, its instant has come, or
// the deadline moved earlier. A later deadline keeps the armed instant (each setting costs a
// timerfd_settime); the wait that wakes early arms again then.
inline bool rearm_needed(std::optional<Instant> armed, Instant deadline, Instant now) {
  return !armed || *armed <= now || deadline < *armed;
}

// One UDP send to make before asking again.
struct SendStep {
  rtc::SocketAddress destination;
  std::vector<std::uint8_t> bytes;
};
using DriveStep = std::variant<SendStep, PeerOutput, PeerError>;

// Whether a datagram is STUN (first byte 0..3); STUN does not count as the route's traffic.
inline bool is_stun_datagram(std::span<const std::uint8_t> bytes) { return !bytes.empty() && bytes[0] < 4; }

// The Peer's bookkeeping on a stack event; the event itself is passed on unchanged.
void note_event(PeerState& state, const rtc::Event& event);

// Steps 2 to 5 of a poll: closed check, TURN requests, paced stack datagrams (wrapped for the relay when
// they leave from the relayed address), then the stack's next output. `backlog` is the snapshot taken
// once at the start of the poll.
template <class Stack>
DriveStep next_drive_step(PeerState& state, Stack& stack, Instant now, const SendBacklog& backlog) {
  for (;;) {
    if (!stack.is_alive()) return PeerOutput::closed();

    while (!state.turn_requests.empty()) {
      auto request = std::move(state.turn_requests.front());
      state.turn_requests.pop_front();
      if (state.turn) return SendStep{state.turn->server(), std::move(request)};
    }

    while (!state.outgoing.empty()) {
      if (state.pacer) {
        if (auto release = state.pacer->next_send(state.outgoing.front().bytes.size(), now, backlog))
          return PeerOutput::timeout(*release);
      }
      auto datagram = std::move(state.outgoing.front());
      state.outgoing.pop_front();
      std::optional<std::vector<std::uint8_t>> wrapped;
      if (state.turn) {
        auto relayed = state.turn->relayed();
        if (relayed && *relayed == datagram.source.canonical())
          wrapped = state.turn->wrap(datagram.destination, datagram.bytes, now);
      }
      if (!is_stun_datagram(datagram.bytes)) state.via_own_relay = wrapped.has_value();
      if (!wrapped) return SendStep{datagram.destination, std::move(datagram.bytes)};
      // An empty wrap: the channel is still being bound (or none is left); the datagram is dropped.
      if (!wrapped->empty()) return SendStep{state.turn->server(), std::move(*wrapped)};
    }

    auto output = stack.poll_output();
    if (!output) return PeerError::from_stack(output.error().message);
    if (auto* transmit = std::get_if<rtc::Transmit>(&*output)) {
      state.outgoing.push_back({transmit->source, transmit->destination, std::move(transmit->contents)});
      continue;
    }
    if (auto* timeout = std::get_if<rtc::Timeout>(&*output)) {
      Instant at = timeout->at;
      if (state.turn) {
        if (auto deadline = state.turn->next_deadline(); deadline && *deadline < at) at = *deadline;
      }
      return PeerOutput::timeout(at);
    }
    auto& event = std::get<rtc::Event>(*output);
    note_event(state, event);
    return PeerOutput::of_event(std::move(event));
  }
}

}  // namespace tavimo::client

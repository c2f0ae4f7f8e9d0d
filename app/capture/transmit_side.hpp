#pragma once
// The publishing side of a session: starts, drives and stops the one transmission (its pipeline, peer,
// mixer, injector and cursor reader) as the room loop asks.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/capture/publish_pipeline.hpp"
#include "app/capture/transmit_ports.hpp"
#include "app/session/session_error.hpp"
#include "app/session/transmit_side.hpp"
#include "platform/display.hpp"
#include "rtc/net/address.hpp"

namespace tavimo::capture {

// The local address a transmission's peer binds to.
using LocalAddressFinder =
    std::function<boost::asio::awaitable<std::expected<rtc::IpAddress, session::SessionError>>(session::TransmitHost&)>;
// Toward the room server's address recorded at connection (Io "not connected" without one).
LocalAddressFinder address_toward_server();

// The transmit telemetry record (compact JSON) of a status; the records' form belongs to the program above.
using TelemetryRecordMaker = std::function<std::string(const session::SessionStatus&)>;

struct TransmitSideOptions {
  PublishEnvironment environment;
  TransmitPorts ports = standin_ports();
  LocalAddressFinder local_address = address_toward_server();
  // None: the periodic sample keeps an empty record and logs none.
  TelemetryRecordMaker telemetry_record;
  // Between empty polls of a live change's new pipeline; none sleeps the worker thread.
  std::function<void(core::Duration)> live_change_sleep;
  // The process's count of its own injected input that its guards dropped; none: 0.
  std::function<std::uint64_t()> own_injected_messages;
  // The monitors a switch counts over (the process's display when none).
  platform::DisplayFacility* display = nullptr;
};

std::unique_ptr<session::TransmitSide> make_transmit_side(session::TransmitHost& host);
std::unique_ptr<session::TransmitSide> make_transmit_side(session::TransmitHost& host, TransmitSideOptions options);

}  // namespace tavimo::capture

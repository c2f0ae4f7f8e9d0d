#pragma once
// The signalling of direct (peer-to-peer) connections: the `route` in p2p mode on both sides, the
// publisher's offer and the viewer's answer, remote candidates and the server's close. The publisher's
// and the viewer's peers are prepared in set-up tasks of their own; their outcomes come back through the
// prepared-connection queue.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "app/session/prepared_queue.hpp"
#include "app/session/session_error.hpp"
#include "app/session/transmit_side.hpp"
#include "protocol/server_message.hpp"
#include "rtc/config.hpp"
#include "app/settings/enums.hpp"

namespace tavimo::session {

struct SessionState;

// Whether the message is one of these handlers' (a p2p route, p2p_offer, p2p_answer, p2p_ice_candidate,
// p2p_close).
bool is_direct_signalling_message(const protocol::ServerMessage& message);

// Handles one such message; an error (a failed send to the server) ends the visit.
boost::asio::awaitable<std::expected<void, SessionError>> handle_direct_signalling(SessionState& state,
                                                                                   protocol::ServerMessage message);

// A watch leg's prepared direct peer: answers the publisher's offer while the leg still holds that
// epoch's pending direct route, else drops it.
boost::asio::awaitable<std::expected<void, SessionError>> handle_prepared_watch_direct(
    SessionState& state, std::unique_ptr<PreparedConnection> prepared);

// The media configuration of a direct viewer's peer: the transmission's codec, audio and Main 10, and the
// light layer's codec as well when it is H.264 or H.265 and differs from the main one.
rtc::PeerConfig direct_viewer_media_config(settings::VideoCodec codec, std::optional<settings::VideoCodec> light,
                                           bool audio, bool main10);

// Drops every direct viewer connection (peers, readers) and every pending one.
void close_direct_viewers(TransmissionCore& tx);

// Starts the publish pipeline once a direct viewer's answer made it due, then repaints.
std::expected<void, SessionError> start_pipeline_after_answer(SessionState& state);

}  // namespace tavimo::session

#pragma once
// The configuration every peer connection of the program starts from.
#include "rtc/config.hpp"

namespace tavimo::client {

// RTP mode, the program's codec table (with or without video retransmission), abs-capture-time on
// extension 5, statistics every second and the larger buffers; ends with `with_opus`.
rtc::PeerConfig peer_config(bool video_rtx);

// Replaces every Opus entry by the program's single one (111, retransmitted as 112, with NACK) and sets
// the audio send buffer to 100 packets.
rtc::PeerConfig with_opus(rtc::PeerConfig config);

}  // namespace tavimo::client

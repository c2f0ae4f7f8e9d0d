#pragma once
// The media half of a connection in RTP mode: send streams per (mid, rid) that take whole RTP packets,
// receive streams found by SSRC, mid and rid, keyframe requests both ways and per-stream counters.
// It speaks unprotected RTP/RTCP; the facade protects and routes what it polls from here.
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "rtc/change/negotiation.hpp"
#include "rtc/rtc.hpp"

namespace tavimo::rtc::facade {

struct SendStreamState {
  Mid mid;
  std::optional<Rid> rid;
  MediaKind kind = MediaKind::Video;
  std::uint32_t ssrc = 0;
  std::optional<std::uint32_t> rtx_ssrc;
  RetransmissionSettings retransmission;
  std::uint64_t packets = 0, bytes = 0, nacks = 0, plis = 0, firs = 0;
  std::optional<float> loss;
  std::optional<core::Duration> rtt;
  std::uint32_t last_time = 0;
  core::WallTime last_wallclock{};
  bool active = true;  // still on a negotiated sending line
};

struct RecvStreamState {
  Mid mid;
  std::optional<Rid> rid;
  MediaKind kind = MediaKind::Video;
  std::uint32_t ssrc = 0;  // 0 until the first packet when the SDP named none
  std::optional<std::uint32_t> rtx_ssrc;
  std::optional<std::uint64_t> max_seq;  // extended
  std::uint64_t first_seq = 0;
  std::uint64_t packets = 0, bytes = 0, nacks = 0, plis = 0, firs = 0;
  std::optional<events::KeyframeRequestKind> keyframe_request;
  std::uint8_t fir_seq = 0;
};

struct OutgoingPacket {
  bool rtcp = false;
  std::vector<std::uint8_t> bytes;  // unprotected
};

class MediaPath {
public:
  MediaPath();

  // Brings the streams in line with the negotiated media lines.
  void update(const Negotiation& negotiation);

  std::optional<std::size_t> find_tx(std::string_view mid, std::optional<std::string_view> rid) const;
  std::optional<std::size_t> find_rx(std::string_view mid, std::optional<std::string_view> rid) const;
  SendStreamState& tx(std::size_t i) { return tx_[i]; }
  const SendStreamState& tx(std::size_t i) const { return tx_[i]; }
  RecvStreamState& rx(std::size_t i) { return rx_[i]; }
  const RecvStreamState& rx(std::size_t i) const { return rx_[i]; }

  std::expected<void, std::string> write(std::size_t tx, const RtpWrite& packet, core::Instant now);
  void request_keyframe(std::size_t rx, events::KeyframeRequestKind kind);

  void handle_rtp(std::vector<std::uint8_t> packet, core::Instant now);
  void handle_rtcp(std::span<const std::uint8_t> packet, core::Instant now);
  void handle_timeout(core::Instant now);
  std::optional<core::Instant> next_timeout() const;
  // Statistics of every stream, at `now`.
  void report_stats(core::Instant now);

  std::optional<OutgoingPacket> poll_packet();
  std::optional<Event> poll_event();

private:
  std::optional<std::size_t> route(std::uint32_t ssrc, const std::optional<std::string>& mid,
                                   const std::optional<std::string>& rid, std::uint8_t pt, bool& is_rtx);
  void send_feedback();

  ExtensionMap extensions_;  // of the first media line; the bundle shares one map
  std::vector<MediaLine> lines_;
  std::vector<SendStreamState> tx_;
  std::vector<RecvStreamState> rx_;
  std::deque<OutgoingPacket> out_;
  std::deque<Event> events_;
  std::uint32_t feedback_ssrc_;  // sender SSRC of our RTCP feedback
};

}  // namespace tavimo::rtc::facade

#pragma once
// Offer/answer negotiation of a peer connection (RFC 8829, unified plan, everything in one BUNDLE group)
// and the SDP change transaction: add media lines and data channels, apply to get an offer and a pending
// offer, accept a remote offer with an answer, accept the answer of the pending offer.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtc/config.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/sdp/sdp.hpp"

namespace tavimo::rtc {

using sdp::Direction;
using sdp::MediaKind;
using Mid = std::string;
// Identifies a data channel of this connection; the SCTP stream id is chosen when the channel opens.
using ChannelId = std::uint16_t;

struct DataChannelConfig {
  std::string label;
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;  // nothing: reliable
  std::string protocol;
  bool negotiated = false;  // pre-negotiated out of band (no DCEP open)
  bool operator==(const DataChannelConfig&) const = default;
};

struct SimulcastSend {
  std::vector<std::string> rids;
};

// An offer or an answer as text the other side sent or will receive.
struct SdpOffer {
  sdp::SessionDescription description;
  static std::expected<SdpOffer, std::string> from_sdp_string(std::string_view text);
  std::string to_sdp_string() const { return sdp::write(description); }
};
struct SdpAnswer {
  sdp::SessionDescription description;
  static std::expected<SdpAnswer, std::string> from_sdp_string(std::string_view text);
  std::string to_sdp_string() const { return sdp::write(description); }
};

// A media line as this side holds it.
struct MediaLine {
  Mid mid;
  MediaKind kind = MediaKind::Video;
  Direction direction = Direction::SendRecv;  // ours
  std::vector<PayloadParams> payloads;         // negotiated (or offered, before the answer)
  ExtensionMap extensions;                     // negotiated ids
  std::vector<std::string> send_rids;          // simulcast layers we send
  std::vector<std::string> recv_rids;          // simulcast layers we receive
  std::uint32_t ssrc = 0;                      // our send stream without rids
  std::optional<std::uint32_t> rtx_ssrc;
  std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> remote_ssrcs;  // main, FID repair
  std::string msid_stream;
  std::string msid_track;
  bool rejected = false;
};

struct ApplicationLine {
  Mid mid;
  std::uint16_t local_sctp_port = 5000;
  std::uint16_t remote_sctp_port = 5000;
  std::uint32_t local_max_message_size = 262144;
  std::optional<std::uint32_t> remote_max_message_size;
  bool legacy = false;  // "DTLS/SCTP 5000" with a=sctpmap
};

struct LocalTransport {
  ice::Credentials credentials = ice::Credentials::random();
  sdp::Fingerprint fingerprint;
  std::vector<ice::Candidate> candidates;  // all of them go into every description
  bool ice_lite = false;
};

struct RemoteTransport {
  ice::Credentials credentials;
  bool ice_lite = false;
  std::vector<ice::Candidate> candidates;
  bool end_of_candidates = false;
  std::optional<sdp::Fingerprint> fingerprint;
  std::optional<sdp::Setup> setup;
};

// What an accepted description changed.
struct Negotiated {
  std::vector<Mid> media_added;    // lines new to this side
  std::vector<Mid> media_changed;  // known lines whose direction or codecs changed
  bool application_added = false;
};

class Negotiation;

// The pending offer: what the answer is matched against.
struct SdpPendingOffer {
  sdp::SessionDescription offer;
  std::vector<MediaLine> lines;  // every line of the offer, in order
  std::optional<ApplicationLine> application;
  std::vector<std::pair<ChannelId, DataChannelConfig>> channels;
};

// One change of the session description, made by Negotiation::change(); it refers to its Negotiation and
// must not outlive it.
class SdpChange {
public:
  Mid add_media(MediaKind kind, Direction direction, std::optional<SimulcastSend> simulcast = std::nullopt);
  ChannelId add_channel(DataChannelConfig config);
  bool has_changes() const { return !media_.empty() || !channels_.empty(); }
  // The offer and the pending offer; nothing when the change needs no new description (no media added
  // and data channels already negotiated: the channels open in band).
  std::optional<std::pair<SdpOffer, SdpPendingOffer>> apply();

private:
  friend class Negotiation;
  explicit SdpChange(Negotiation& negotiation) : negotiation_(&negotiation) {}
  struct NewMedia {
    Mid mid;
    MediaKind kind;
    Direction direction;
    std::optional<SimulcastSend> simulcast;
  };
  Negotiation* negotiation_;
  std::vector<NewMedia> media_;
  std::vector<std::pair<ChannelId, DataChannelConfig>> channels_;
};

struct NegotiationError {
  std::string message;
};

class Negotiation {
public:
  Negotiation(PeerConfig config, LocalTransport local);

  const PeerConfig& config() const { return config_; }
  LocalTransport& local_transport() { return local_; }
  const LocalTransport& local_transport() const { return local_; }

  SdpChange change() { return SdpChange(*this); }
  std::expected<SdpAnswer, NegotiationError> accept_offer(const SdpOffer& offer);
  std::expected<Negotiated, NegotiationError> accept_answer(SdpPendingOffer pending, const SdpAnswer& answer);

  const std::vector<MediaLine>& media() const { return media_; }
  const MediaLine* media(std::string_view mid) const;
  const std::optional<ApplicationLine>& application() const { return application_; }
  // Data channels asked for by changes, in order; the transport opens them once SCTP runs.
  const std::vector<std::pair<ChannelId, DataChannelConfig>>& channels() const { return channels_; }
  const std::optional<RemoteTransport>& remote() const { return remote_; }
  // Whether this side is the DTLS client (a=setup:active), once known.
  std::optional<bool> dtls_client() const { return dtls_client_; }

  // Negotiated payload entries of every media line (first line first); RTX is folded into `resend`.
  std::vector<PayloadParams> payload_table() const;
  std::optional<PayloadParams> payload(std::uint8_t pt) const;

private:
  friend class SdpChange;
  std::string next_mid();
  MediaLine offer_line(Mid mid, MediaKind kind, Direction direction, const std::optional<SimulcastSend>& simulcast);
  sdp::MediaSection write_line(const MediaLine& line, std::optional<sdp::Setup> setup) const;
  sdp::MediaSection write_application(const ApplicationLine& app, std::optional<sdp::Setup> setup) const;
  sdp::SessionDescription session(const std::vector<sdp::MediaSection>& sections);
  std::expected<RemoteTransport, NegotiationError> read_transport(const sdp::SessionDescription& sd) const;
  void add_send_stream(MediaLine& line);

  PeerConfig config_;
  LocalTransport local_;
  std::uint64_t session_id_;
  std::uint64_t session_version_ = 1;
  std::uint32_t next_mid_ = 0;
  ChannelId next_channel_ = 0;
  std::string cname_;
  std::vector<MediaLine> media_;  // accepted lines
  std::optional<ApplicationLine> application_;
  std::map<Mid, sdp::MediaSection> rejected_sections_;  // kept so later offers hold every line
  std::vector<Mid> order_;                               // line order of the last description
  std::vector<std::pair<ChannelId, DataChannelConfig>> channels_;
  std::optional<RemoteTransport> remote_;
  std::optional<bool> dtls_client_;
};

// Whether a remote format can be received and sent as our codec entry: codec, clock rate and channels,
// and for H.264 the profile (from profile-level-id) and packetization mode, for VP9 and H.265 the
// profile-id, for AV1 the profile.
bool codec_matches(const PayloadParams& ours, Codec codec, std::uint32_t clock_rate,
                   std::optional<std::uint16_t> channels, const FormatParams& format);

}  // namespace tavimo::rtc

/*
 * Answers SDP offers with media legs and carries media and control data between the publisher leg
 * and the viewer legs of a stream. A publisher's RTP goes into the stream's Forwarder, which
 * collects actions, and apply() then carries them out as viewer writes, keyframe requests and
 * layer notices. Viewer events go the other way: keyframe requests and bitrate estimates to the
 * forwarder, control data to the publisher. A stream entry lives while it has a publisher or a
 * viewer, so viewers may come before the publisher and outlast it. by_leg_ points into the viewer
 * entries, so the two must change together.
 */
#include "testing/room_server/sfu_plane.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "protocol/control.hpp"

namespace tavimo::room_server {
namespace {

// Needs at least 8 bytes, which the caller checks. It runs from the last byte down, so b[0] ends
// lowest: 01 02 followed by six zeros gives 0x0201, 513.
std::uint64_t read_u64_le(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

// A flowing type that matches no listed video entry also falls back to the first one. With video
// entries 96 and 98, flowing 98 gives 98, while flowing 50 or none gives 96. Without a video entry
// the result is empty.
std::optional<rtc::PayloadParams> video_codec_of(const ForwardSource& source, std::optional<std::uint8_t> flowing) {
  std::optional<rtc::PayloadParams> first;
  for (const auto& p : source.payloads) {
    if (!rtc::is_video(p.codec)) continue;
    if (flowing && p.pt == *flowing) return p;
    if (!first) first = p;
  }
  return first;
}

// The clock is kept as a pointer, so it must outlive the plane.
SfuPlane::SfuPlane(boost::asio::any_io_executor executor, const core::Clock& clock, SfuSink sink,
                   SfuPlaneOptions options)
    : executor_(std::move(executor)), clock_(&clock), sink_(std::move(sink)), options_(std::move(options)) {}

// The callbacks given to the legs hold a bare `this`, and the legs are shared objects that may
// outlive these tables, so they are stopped while the plane still exists.
SfuPlane::~SfuPlane() {
  for (auto& [id, stream] : streams_) {
    if (stream.publisher) stream.publisher->stop();
    for (auto& v : stream.viewers) v->leg->stop();
  }
}

std::expected<std::shared_ptr<MediaLeg>, std::string> SfuPlane::new_leg() {
  // The number is used up even when creation fails, so ids may have gaps but are not given twice.
  // The checks for late callbacks from replaced legs rest on that.
  return MediaLeg::create(executor_, *clock_, next_leg_++, options_.local);
}

std::expected<std::string, std::string> SfuPlane::offer(SessionId member, SessionId stream,
                                                        std::optional<std::uint64_t> watch_attempt,
                                                        std::string_view sdp) {
  // Equal ids without an attempt mean publishing, and equal ids with one are refused. Different
  // ids are a watch, with or without an attempt.
  if (member == stream && !watch_attempt) return publish(stream, sdp);
  if (member == stream) return std::unexpected(std::string("a member does not watch its own stream"));
  return watch(member, stream, watch_attempt, sdp);
}

std::expected<std::string, std::string> SfuPlane::publish(SessionId stream_id, std::string_view sdp) {
  auto leg = new_leg();
  if (!leg) return std::unexpected(leg.error());
  // The stream is touched only after the offer is accepted, so a refused one leaves the earlier
  // publisher running.
  auto answer = (*leg)->accept_offer(sdp);
  if (!answer) return std::unexpected(answer.error());

  // Finds the entry that waiting viewers have already made, or creates it.
  auto& stream = streams_[stream_id];
  if (stream.publisher) stream.publisher->stop();
  stream.publisher = *leg;
  ForwardSource source;
  source.video_mid = (*leg)->video_mid().value_or("");
  source.audio_mid = (*leg)->audio_mid();
  source.layers = ladder_of_rids((*leg)->video_recv_rids());
  source.payloads = (*leg)->payloads();
  // This replaces the old forwarder together with its viewer list, so the viewers must be added
  // again below. Each brings its own next sequence numbers and height limit, and its numbering
  // goes on across the change.
  stream.forwarder.emplace(std::move(source));
  for (auto& v : stream.viewers) add_to_forwarder(stream, stream_id, *v);

  // The close callback keeps the id rather than the leg, so on_closed() can tell this leg from a
  // later one of the same stream. The leg starts only after the stream entry is complete, because
  // its events look that entry up.
  const LegId id = (*leg)->id();
  (*leg)->start([this, stream_id](MediaLeg& l, rtc::Event& e) { on_publisher_event(stream_id, l, e); },
                [this, stream_id, id](MediaLeg&, const std::string& reason) {
                  core::log::info("media leg closed", {{"stream", stream_id.value}, {"err", reason}});
                  on_closed(stream_id, stream_id, id);
                });
  core::log::info("media leg answered", {{"stream", stream_id.value}, {"role", "publisher"}, {"leg", id}});
  return answer;
}

std::expected<std::string, std::string> SfuPlane::watch(SessionId member, SessionId stream_id,
                                                        std::optional<std::uint64_t> watch_attempt,
                                                        std::string_view sdp) {
  auto leg = new_leg();
  if (!leg) return std::unexpected(leg.error());
  auto answer = (*leg)->accept_offer(sdp);
  if (!answer) return std::unexpected(answer.error());

  // The earlier leg goes without a `media_closed`, and only once the new offer is accepted. This
  // must come before the lookup below: if that leg was all the stream had, drop_leg() erases the
  // entry, and a reference taken earlier would dangle.
  if (viewer(member, stream_id)) drop_leg(member, stream_id, std::nullopt);
  auto& stream = streams_[stream_id];
  auto entry = std::make_unique<ViewerLeg>();
  entry->member = member;
  entry->watch_attempt = watch_attempt;
  entry->leg = *leg;
  // Entries are held by unique_ptr so that their addresses stay fixed while the vector grows or
  // shrinks; by_leg_ keeps plain pointers to them.
  auto& v = *stream.viewers.emplace_back(std::move(entry));
  by_leg_[(*leg)->id()] = &v;
  add_to_forwarder(stream, stream_id, v);

  const LegId id = (*leg)->id();
  (*leg)->start([this, stream_id](MediaLeg& l, rtc::Event& e) { on_viewer_event(stream_id, l, e); },
                [this, member, stream_id, id](MediaLeg&, const std::string& reason) {
                  core::log::info("media leg closed",
                                  {{"stream", stream_id.value}, {"member", member.value}, {"err", reason}});
                  on_closed(member, stream_id, id);
                });
  core::log::info("media leg answered",
                  {{"stream", stream_id.value}, {"member", member.value}, {"role", "viewer"}, {"leg", id}});
  return answer;
}

// Called from both sides: by watch() for a new viewer and by publish() for those already there.
// Without a forwarder it does nothing, and the next publish() makes up for it.
void SfuPlane::add_to_forwarder(Stream& stream, SessionId stream_id, ViewerLeg& v) {
  if (!stream.forwarder) return;
  // The sequence numbers continue where this leg's last successful writes ended, so the receiver
  // sees one numbering even when the publisher is replaced.
  ForwardTarget target{v.leg->payloads(), v.next_video, v.next_audio};
  auto& f = *stream.forwarder;
  f.add_viewer(v.leg->id(), target);
  f.set_max_height(v.leg->id(), v.max_height);
  report_reception(stream, stream_id, v);
}

void SfuPlane::report_reception(Stream& stream, SessionId stream_id, ViewerLeg& v) {
  if (!stream.forwarder) return;
  auto codec = video_codec_of(stream.forwarder->source(), stream.video_pt);
  // A publisher without video has no codec to name, so nothing is reported.
  if (!codec || !sink_.reception_state) return;
  const auto payloads = v.leg->payloads();
  bool compatible = std::any_of(payloads.begin(), payloads.end(), [&](const rtc::PayloadParams& p) {
    // The payload type is left out of the comparison because each leg negotiates its own numbers:
    // the publisher's 96 may match the viewer's 120.
    return rtc::codec_matches(p, codec->codec, codec->clock_rate, codec->channels, codec->format);
  });
  sink_.reception_state(v.member, stream_id, v.watch_attempt, compatible, *codec);
}

void SfuPlane::on_publisher_event(SessionId stream_id, MediaLeg& leg, rtc::Event& event) {
  auto it = streams_.find(stream_id);
  // The leg is compared too, so a late event of a replaced publisher does not reach the new
  // forwarder.
  if (it == streams_.end() || it->second.publisher.get() != &leg) return;
  auto& stream = it->second;
  if (auto* packet = std::get_if<rtc::MediaRtpPacket>(&event)) {
    if (!stream.forwarder) return;
    // The entry the video flows with, which need not be the first the publisher listed.
    if (packet->payload_type != stream.video_pt) {
      const auto& source = stream.forwarder->source();
      // Audio packets also differ from video_pt and come through here, so the type has to belong
      // to a video entry before it is taken over.
      const bool video = std::any_of(source.payloads.begin(), source.payloads.end(), [&](const rtc::PayloadParams& p) {
        return p.pt == packet->payload_type && rtc::is_video(p.codec);
      });
      if (video) {
        // Read before video_pt changes. With 96 and 98 listed, a first packet of type 96 names the
        // entry already reported and nothing is sent; a first packet of type 98 changes it from 96
        // to 98 and the viewers are told.
        const auto named = video_codec_of(source, stream.video_pt);
        stream.video_pt = packet->payload_type;
        // Said again only when it names another entry than the viewers were told.
        if (video_codec_of(source, stream.video_pt) != named)
          for (auto& v : stream.viewers) report_reception(stream, stream_id, *v);
      }
    }
    stream.forwarder->on_packet(std::move(*packet));
    // Run after each packet, so the actions it caused are carried out and cleared before the next
    // one adds more.
    apply(stream_id, stream);
    return;
  }
  if (auto* data = std::get_if<rtc::events::ChannelData>(&event)) {
    auto slot = leg.control_slot(data->id);
    if (!slot) return;
    // The first 8 bytes hold the target's session id. A frame of exactly 8 bytes passes and relays
    // an empty message.
    if (data->data.size() < 8) {
      ++counters_.relay_dropped;
      return;
    }
    const SessionId target{read_u64_le(data->data)};
    std::span<const std::uint8_t> message(data->data.data() + 8, data->data.size() - 8);
    bool named = false;
    for (auto& v : stream.viewers) {
      // Session id 0 addresses every viewer of the stream.
      if (target.value != 0 && v->member != target) continue;
      named = true;
      // Counted per viewer: one frame to id 0 with three viewers adds up to 3. A failed send adds
      // to neither counter, since the viewer was named.
      if (v->leg->send_control(*slot, message)) ++counters_.relayed_to_viewers;
    }
    // This includes a frame for id 0 while the stream has no viewers.
    if (!named) ++counters_.relay_dropped;
  }
}

void SfuPlane::on_viewer_event(SessionId stream_id, MediaLeg& leg, rtc::Event& event) {
  auto it = streams_.find(stream_id);
  auto found = by_leg_.find(leg.id());
  // A dropped leg is no longer in by_leg_, so its late events end here.
  if (it == streams_.end() || found == by_leg_.end()) return;
  auto& stream = it->second;
  auto& v = *found->second;
  if (std::holds_alternative<rtc::KeyframeRequest>(event)) {
    if (!stream.forwarder) return;
    // The forwarder gets the request, not the publisher directly; whatever it then asks of the
    // publisher is in its actions, hence the apply().
    stream.forwarder->request_keyframe(leg.id(), clock_->now());
    apply(stream_id, stream);
  } else if (auto* estimate = std::get_if<rtc::EgressBitrateEstimate>(&event)) {
    // A viewer's own estimate (REMB) bounds its layer; the send-side one (browsers and our client send
    // transport-wide feedback, not REMB) tells congestion.
    if (!stream.forwarder) return;
    if (estimate->kind == rtc::EstimateKind::Remb)
      stream.forwarder->set_estimate(leg.id(), estimate->bitrate_bps);
    else if (options_.congestion_holds)
      stream.forwarder->set_send_side_estimate(leg.id(), estimate->bitrate_bps, clock_->now());
    // Run after either kind of estimate, even when congestion_holds is off and the send-side one
    // was left unused.
    limit_publisher(stream);
  } else if (auto* data = std::get_if<rtc::events::ChannelData>(&event)) {
    auto slot = leg.control_slot(data->id);
    if (!slot || !stream.publisher) return;
    // The sender's id is taken from the leg's entry, not from the data the viewer sent.
    auto frame = protocol::relay_frame(v.member, data->data);
    if (stream.publisher->send_control(*slot, frame)) ++counters_.relayed_to_publisher;
  }
}

void SfuPlane::limit_publisher(Stream& stream) {
  if (!stream.publisher || !stream.forwarder) return;
  const auto now = clock_->now();
  const auto limit = stream.forwarder->publisher_limit(now);
  const auto request = publisher_request(limit, stream.asked_bps, stream.asked_at, now);
  // The state below changes only when the leg took the request. After a refusal the old values
  // stay, and the next viewer estimate tries again.
  if (!request || !stream.publisher->limit_bitrate(*request)) return;
  // After the lift the publisher's own estimate rules again.
  stream.asked_bps = limit;
  stream.asked_at = now;
}

// The stream must have a forwarder; the callers check that. The lists belong to the forwarder and
// are walked in place, so the sink called below must not drop the publisher from inside the call.
void SfuPlane::apply(SessionId stream_id, Stream& stream) {
  auto& actions = stream.forwarder->actions();
  for (const auto& w : actions.writes) {
    auto found = by_leg_.find(w.viewer);
    if (found == by_leg_.end()) continue;
    auto& v = *found->second;
    if (!v.leg->write(w)) continue;
    auto& next = w.video ? v.next_video : v.next_audio;
    // Only successful writes move the number, and max keeps an older packet from moving it back:
    // writes of 10, 12 and 11 leave it at 11, 13 and 13.
    next = std::max(next, w.sequence + 1);
  }
  if (stream.publisher)
    for (const auto& rid : actions.keyframe_requests) stream.publisher->request_keyframe(rid);
  if (sink_.stream_layer)
    for (const auto& s : actions.switches) {
      auto found = by_leg_.find(s.viewer);
      if (found != by_leg_.end()) sink_.stream_layer(found->second->member, stream_id, s.rid);
    }
  // Without this the same writes and requests would be carried out again on the next call.
  actions.clear();
}

// A leg's end may be reported after a new offer has replaced it. The id must match the leg now in
// place, or the old leg's end would close its successor.
void SfuPlane::on_closed(SessionId member, SessionId stream_id, LegId id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  auto& stream = it->second;
  if (member == stream_id) {
    if (!stream.publisher || stream.publisher->id() != id) return;
  } else {
    auto* v = viewer(member, stream_id);
    if (!v || v->leg->id() != id) return;
  }
  drop_leg(member, stream_id, std::string(kLegLostReason));
}

// The one way a single leg leaves the tables. A reason sends `media_closed`; none makes it silent,
// as for replacement, unwatch and leave.
void SfuPlane::drop_leg(SessionId member, SessionId stream_id, std::optional<std::string> reason) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  auto& stream = it->second;
  std::optional<std::uint64_t> attempt;
  if (member == stream_id) {
    if (!stream.publisher) return;
    stream.publisher->stop();
    stream.publisher.reset();
    // The forwarder goes with its publisher, but the viewers stay with their numbering and height
    // limits, ready for the next publish().
    stream.forwarder.reset();
  } else {
    auto pos = std::find_if(stream.viewers.begin(), stream.viewers.end(),
                            [&](const auto& v) { return v->member == member; });
    if (pos == stream.viewers.end()) return;
    // Copied now because the entry is gone by the time the sink is told.
    attempt = (*pos)->watch_attempt;
    (*pos)->leg->stop();
    // The leg's id is read through the entry, so the forwarder and by_leg_ are cleared before the
    // entry itself is erased.
    if (stream.forwarder) stream.forwarder->remove_viewer((*pos)->leg->id());
    by_leg_.erase((*pos)->leg->id());
    stream.viewers.erase(pos);
  }
  // After this `it` and `stream` may be invalid. The sink comes last and needs only the copied
  // values, so it sees tables that are already up to date.
  if (!stream.publisher && stream.viewers.empty()) streams_.erase(it);
  if (reason && sink_.media_closed) sink_.media_closed(member, stream_id, attempt, *reason);
}

// One leg's failure does not stop the others from getting the candidate, but the call then returns
// an error, the last one if there were several.
std::expected<void, std::string> SfuPlane::add_candidate(SessionId member, std::string_view line) {
  bool any = false;
  std::optional<std::string> error;
  for (auto& [id, stream] : streams_) {
    std::vector<MediaLeg*> legs;
    if (id == member && stream.publisher) legs.push_back(stream.publisher.get());
    for (auto& v : stream.viewers)
      if (v->member == member) legs.push_back(v->leg.get());
    for (auto* leg : legs) {
      any = true;
      if (auto added = leg->add_remote_candidate(line); !added) error = added.error();
    }
  }
  if (!any) return std::unexpected(std::string("no media leg of that member"));
  if (error) return std::unexpected(*error);
  return {};
}

void SfuPlane::set_layer(SessionId viewer_id, SessionId stream_id, std::optional<std::uint32_t> max_height) {
  auto* v = viewer(viewer_id, stream_id);
  if (!v) return;
  v->max_height = max_height;
  // viewer() has just found the stream, so this lookup cannot create an empty one. The limit is
  // also kept in the entry, for a forwarder that comes later.
  auto& stream = streams_[stream_id];
  if (stream.forwarder) stream.forwarder->set_max_height(v->leg->id(), max_height);
}

void SfuPlane::close(SessionId member, SessionId stream) { drop_leg(member, stream, std::nullopt); }

void SfuPlane::close_member(SessionId member) {
  // The ids are collected first because drop_leg() may erase the stream, which would break a loop
  // over streams_.
  std::vector<SessionId> of;
  for (auto& [id, stream] : streams_) {
    if (id == member && stream.publisher) of.push_back(id);
    else if (std::any_of(stream.viewers.begin(), stream.viewers.end(), [&](const auto& v) { return v->member == member; }))
      of.push_back(id);
  }
  for (auto id : of) drop_leg(member, id, std::nullopt);
}

bool SfuPlane::close_media(SessionId member, SessionId stream, const std::string& reason) {
  // drop_leg() returns nothing, so the missing leg has to be noticed here.
  if (!leg(member, stream)) return false;
  drop_leg(member, stream, reason);
  return true;
}

bool SfuPlane::cut_media(SessionId member, SessionId stream) {
  auto* l = leg(member, stream);
  if (!l) return false;
  // The leg stays in the tables, so it still counts in leg_count() and can be closed later.
  l->cut();
  return true;
}

bool SfuPlane::drop_packets(SessionId member, SessionId stream, bool video, std::uint64_t count) {
  auto* l = leg(member, stream);
  if (!l) return false;
  l->drop_inbound(video, count);
  return true;
}

// The pointer holds until this viewer's leg is dropped or replaced.
SfuPlane::ViewerLeg* SfuPlane::viewer(SessionId member, SessionId stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return nullptr;
  for (auto& v : it->second.viewers)
    if (v->member == member) return v.get();
  return nullptr;
}

const SfuPlane::ViewerLeg* SfuPlane::viewer(SessionId member, SessionId stream_id) const {
  // Shares the one search, which changes nothing in the plane.
  return const_cast<SfuPlane*>(this)->viewer(member, stream_id);
}

// Equal ids mean the publisher's leg, as in offer(). The result is null when the stream exists but
// has only viewers.
MediaLeg* SfuPlane::leg(SessionId member, SessionId stream_id) {
  if (member == stream_id) {
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second.publisher.get();
  }
  auto* v = viewer(member, stream_id);
  return v ? v->leg.get() : nullptr;
}

const LegCounters* SfuPlane::counters(SessionId member, SessionId stream) const {
  auto* l = const_cast<SfuPlane*>(this)->leg(member, stream);
  return l ? &l->counters() : nullptr;
}

const ViewerCounters* SfuPlane::forward_counters(SessionId viewer_id, SessionId stream_id) const {
  auto it = streams_.find(stream_id);
  auto* v = viewer(viewer_id, stream_id);
  // A viewer still waiting for a publisher has no forwarder and so no counters.
  if (it == streams_.end() || !v || !it->second.forwarder) return nullptr;
  return it->second.forwarder->counters(v->leg->id());
}

const SourceCounters* SfuPlane::source_counters(SessionId stream_id) const {
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || !it->second.forwarder) return nullptr;
  // These belong to the current forwarder, so they start again when the publisher makes a new
  // offer.
  return &it->second.forwarder->counters();
}

std::optional<std::size_t> SfuPlane::current_layer(SessionId viewer_id, SessionId stream_id) const {
  auto it = streams_.find(stream_id);
  auto* v = viewer(viewer_id, stream_id);
  if (it == streams_.end() || !v || !it->second.forwarder) return std::nullopt;
  return it->second.forwarder->current_layer(v->leg->id());
}

std::size_t SfuPlane::leg_count() const {
  std::size_t n = 0;
  // A publisher with two viewers counts 3; a stream with only waiting viewers counts just those.
  for (const auto& [id, stream] : streams_) n += (stream.publisher ? 1 : 0) + stream.viewers.size();
  return n;
}

}  // namespace tavimo::room_server

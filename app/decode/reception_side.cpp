// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/decode/reception_side.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "app/decode/audio_arrival.hpp"
#include "app/decode/common/av1_obu.hpp"
#include "app/decode/common/keyframe.hpp"
#include "app/decode/texts.hpp"
#include "app/decode/watch_leg_events.hpp"
#include "app/decode/watch_recovery.hpp"
#include "app/session/session_updates.hpp"
#include "client/direct_preparation.hpp"
#include "core/log.hpp"
#include "core/overloaded.hpp"

namespace tavimo::decode {

namespace asio = boost::asio;
using session::SessionError;
using protocol::ClientMessage;
using protocol::SessionId;

namespace {

// Process-wide: the first watch attempt is 1.
std::atomic<std::uint64_t> next_watch_attempt{1};

// A peer for the recovery operations of a leg that has none (nothing is asked of it).
class NoPeer final : public DecoderPeer {
public:
  std::optional<rtc::Codec> codec_of_payload(std::uint8_t) const override { return std::nullopt; }
  std::optional<rtc::PayloadParams> codec_params(std::uint8_t) const override { return std::nullopt; }
  bool request_keyframe() override { return false; }
};

// Where the decoded-frame hook finds the running pipeline's slot and trace. The sample callback runs on
// a streaming thread; the leg fills the record on the session thread after each decoder start.
struct FrameHook {
  // Guards both pointers: start_decoder writes them on the session thread while the callback from
  // repaint_for reads them on a streaming thread.
  std::mutex mutex;
  // Weak, because the callback given to the decoder start holds this record. A strong pointer here
  // would keep the slot and trace alive after their pipeline is gone; with a weak one, lock() then
  // yields null and the stamping is skipped.
  std::weak_ptr<FrameSlot> slot;
  std::weak_ptr<ReceiverLatencyTrace> trace;
};

// Owns one WatchLeg per stream id and drives it from peer events, release deadlines and ticks. A
// coroutine may find its leg stopped or replaced after any co_await, so code that goes on using a
// leg looks it up again first. Legs sit behind unique_ptr, so inserting or erasing another leg
// does not move the one in use.
class ReceptionSide final : public session::Reception {
public:
  ReceptionSide(session::WatchHost& host, ReceptionOptions options) : host_(host), options_(std::move(options)) {
    // Fills the gaps once, so later code can call options_.push and read the hooks' clock without
    // testing for null. A value the caller did supply stays.
    if (!options_.push) options_.push = push_rtp_packet;
    if (!options_.decoders.hooks.clock) options_.decoders.hooks.clock = &host_.clock();
  }
  // Ends the legs in the destructor body, while options_ and the other members still exist.
  ~ReceptionSide() override { legs_.clear(); }

  // The pointer reaches into the leg, so it holds only until that leg is stopped, dropped or
  // replaced.
  session::WatchLegCore* leg(std::uint64_t stream) override {
    auto* l = find(stream);
    return l ? &l->core : nullptr;
  }

  // Returns a copy of the ids, in ascending order, so a caller can stop legs while walking the
  // list, as stop_all_watching does.
  std::vector<std::uint64_t> streams() const override {
    std::vector<std::uint64_t> out;
    out.reserve(legs_.size());
    for (const auto& [id, l] : legs_) out.push_back(id);
    return out;
  }

  // Registers the leg and publishes the list before sending Watch, so the leg is already there
  // when the server's answer comes. Asking for one's own stream or one already watched posts a
  // line and counts as success without a new leg. If the send fails, the error is returned and the
  // leg stays registered; resume_watching clears it with stop_watching.
  asio::awaitable<std::expected<void, SessionError>> start_watching(std::uint64_t stream,
                                                                    bool remote_control_mode) override {
    auto own = host_.own_session();
    if (!own) co_return std::unexpected(SessionError::with_text(SessionError::Kind::WsClosed, {}));
    if (own->value == stream) {
      host_.post_line(texts::kOwnStream);
      co_return std::expected<void, SessionError>{};
    }
    const std::string label = host_.member_label(SessionId{stream});
    if (legs_.contains(stream)) {
      host_.post_line(fmt::format(fmt::runtime(texts::kAlreadyWatching), label));
      co_return std::expected<void, SessionError>{};
    }
    const bool announced = host_.stream_low_latency(stream);
    // Low latency needs both the viewer's request and the publisher's announcement. With remote
    // control asked for but not announced, low is false and the leg runs buffered, while
    // low_latency_request still records the request.
    const bool low = remote_control_mode && announced;
    const auto now = host_.clock().now();

    session::WatchLegCore core;
    core.stream = stream;
    // Copies what is needed out of the status in one read, so no reference into it is kept. The
    // name stays empty when no member has this session id.
    const auto [updates, name] = host_.status().read([&](const session::SessionStatus& s) {
      std::string member;
      for (const auto& m : s.members)
        if (m.session.value == stream) member = m.name;
      return std::pair{s.reception_updates, member};
    });
    // An attempt number is drawn only when the session has reception updates; otherwise the core
    // keeps its default. Relaxed order is enough, since the number only has to be unique.
    if (updates) core.attempt = next_watch_attempt.fetch_add(1, std::memory_order_relaxed);
    core.publisher_name = name;
    core.began = now;
    core.remote_control_mode = remote_control_mode;
    core.status.stream = stream;
    core.status.publisher = label;
    core.status.color_announced = host_.stream_color(stream);
    core.status.low_latency = low;
    core.status.remote_control_mode = remote_control_mode;
    LegClock clock = options_.make_clock ? options_.make_clock(low) : LegClock(low);
    auto leg = std::make_unique<WatchLeg>(std::move(core), std::move(clock), now);
    leg->tick.control.controller_active = options_.controller_active;
    leg->low_latency_request = remote_control_mode;
    leg->publisher_label = label;
    sync_status(*leg);
    // Read before the move below, which leaves `leg` null.
    const auto attempt = leg->core.attempt;
    legs_.insert_or_assign(stream, std::move(leg));
    host_.publish_watching_list();

    auto sent = co_await host_.send_to_server(ClientMessage{ClientMessage::Watch{attempt, SessionId{stream}, {}}});
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Three outcomes: low latency gives the remote control suffix, a request without the
    // announcement gives the buffered one, and a plain watch gives none.
    const char* suffix = low ? texts::kRemoteControlSuffix : remote_control_mode ? texts::kBufferedSuffix : "";
    host_.post_line(fmt::format(fmt::runtime(texts::kAskingToWatch), label, suffix));
    co_return std::expected<void, SessionError>{};
  }

  // Starts a fresh leg, then lays the viewer's saved choices over it: volume, mute, height limit,
  // start time, identity key and name. The choices go on after the start because start_watching
  // builds its core from scratch.
  asio::awaitable<void> resume_watching(session::PendingWatch pending) override {
    const std::uint64_t stream = pending.stream;
    const std::string label =
        pending.status.publisher.empty() ? host_.member_label(SessionId{stream}) : pending.status.publisher;
    auto started = co_await start_watching(stream, pending.remote_control_mode);
    if (!started) {
      host_.post_line(fmt::format(fmt::runtime(texts::kCannotResume), label, started.error().to_string()));
      // No Unwatch goes out, since the watch itself failed; this only removes the leg that
      // start_watching may have left behind.
      co_await stop_watching(stream, false);
      co_return;
    }
    // Looked up again because the start suspended, and because a start can succeed without
    // creating a leg, as for one's own stream.
    if (auto* l = find(stream)) {
      l->core.volume = pending.volume;
      l->core.muted = pending.muted;
      l->core.status.volume = pending.volume;
      l->core.status.muted = pending.muted;
      // Does nothing while the leg has no audio pipeline; the values wait in the core.
      apply_audio_choice(*l);
      l->core.max_height = pending.status.max_height;
      l->core.status.max_height = pending.status.max_height;
      l->core.began = pending.began;
      l->core.identity_key = pending.identity_key;
      // An empty saved name must not wipe the one start_watching just read from the member list.
      if (!pending.publisher_name.empty()) l->core.publisher_name = pending.publisher_name;
      // A new watch carries no height limit, so the saved one is sent again. A failed send is only
      // logged and the resume goes on. The leg pointer is not used after this suspension.
      if (auto height = pending.status.max_height) {
        auto sent = co_await host_.send_to_server(ClientMessage{ClientMessage::SetLayer{SessionId{stream}, height}});
        if (!sent) core::log::warn(texts::kSetLayerOnResume, {{"err", sent.error().to_string()}});
      }
    }
    const auto seq = host_.next_resume_event();
    // The old id, so the window moves what it kept for the stream (the same id moves nothing).
    const std::uint64_t previous = pending.previous_stream != 0 ? pending.previous_stream : stream;
    session::status_push_watch_resume(host_.status(), seq, previous, stream);
    host_.repaint_now();
    host_.post_line(fmt::format(fmt::runtime(texts::kResumed), label));
    host_.publish_watching_list();
  }

  // Takes the leg down locally first, then tells the server if asked to. An unknown stream returns
  // silently, so a second stop is harmless. References to the leg are dead once this has run.
  asio::awaitable<void> stop_watching(std::uint64_t stream, bool send_unwatch) override {
    auto it = legs_.find(stream);
    if (it == legs_.end()) co_return;
    // Moved out and erased before it is destroyed, so a lookup made during the teardown no longer
    // finds the leg.
    auto dropped = std::move(it->second);
    legs_.erase(it);
    dropped.reset();
    session::status_remove_watched(host_.status(), stream);
    host_.repaint_now();
    host_.publish_watching_list();
    if (send_unwatch && host_.websocket_open()) {
      auto sent = co_await host_.send_to_server(ClientMessage{ClientMessage::Unwatch{SessionId{stream}}});
      if (!sent) host_.post_line(fmt::format(fmt::runtime(texts::kUnwatchNotSent), sent.error().to_string()));
    }
    host_.post_line(fmt::format(fmt::runtime(texts::kStoppedWatching), host_.member_label(SessionId{stream})));
  }

  asio::awaitable<void> stop_all_watching() override {
    for (auto stream : streams()) co_await stop_watching(stream, false);
  }

  // Only destroys the leg: unlike stop_watching, it leaves the status and the published list
  // alone, posts no line and sends nothing to the server.
  void drop_leg(std::uint64_t stream) override { legs_.erase(stream); }

  // Polls the peer until it reports a timeout, closes or fails, gathering the effects of each
  // event in one outcome that finish_drive then acts on. The result is the instant to come back
  // at, or nothing when the leg or its peer is absent.
  asio::awaitable<std::expected<std::optional<core::Instant>, SessionError>> handle_event(
      std::uint64_t stream) override {
    WatchLeg* l = find(stream);
    if (!l) co_return std::nullopt;
    WatchPeer* peer = peer_of(*l);
    if (!peer) co_return std::nullopt;
    note_control(*l);
    DriveOutcome outcome;
    for (;;) {
      auto polled = co_await peer->poll_output(options_.send_limit);
      // Compares the pointer rather than testing for presence, since the same stream id may have
      // been stopped and started again as another leg.
      if (find(stream) != l) co_return std::nullopt;  // the leg went while the peer was sending
      if (!polled) {
        outcome.error = polled.error().to_string();
        break;
      }
      if (polled->kind == client::PeerOutput::Kind::Timeout) {
        outcome.deadline = polled->at;
        break;
      }
      // An output that is neither a timeout nor carries an event is handled as a close, so the
      // dereference below always has an event.
      if (polled->kind == client::PeerOutput::Kind::Closed || !polled->event) {
        outcome.closed = true;
        break;
      }
      // The context is built anew for each event, so each one gets a current `now` even after a
      // long send.
      handle_peer_event(context(*l, *peer), std::move(*polled->event), outcome);
    }
    co_return co_await finish_drive(stream, *l, *peer, std::move(outcome));
  }

  void release_due(core::Instant now) override {
    for (auto& [id, l] : legs_) {
      // Without a running decoder the packets stay in the reorder buffer instead of being taken
      // out with nowhere to go.
      if (!l->media.video) continue;
      l->released.clear();
      l->media.reorder.release(now, l->released);
      // A refused push ends this leg's release for the round; the next packet restarts the decoder.
      push_video_packets(l->media, options_.push, l->released, now);
      // Cleared again after the push so the leg does not hold these packets until the next round.
      l->released.clear();
    }
  }

  // The earliest deadline over the legs' reorder buffers: with one due in 30 ms, one in 12 ms and
  // one with none, the result is the 12 ms one. Empty when no buffer has a deadline.
  std::optional<core::Instant> next_deadline() const override {
    std::optional<core::Instant> earliest;
    for (const auto& [id, l] : legs_) {
      if (auto due = l->media.reorder.next_deadline(); due && (!earliest || *due < *earliest)) earliest = due;
    }
    return earliest;
  }

  asio::awaitable<void> tick(core::Instant now) override {
    std::vector<TickLeg> legs;
    legs.reserve(legs_.size());
    for (auto& [id, l] : legs_) {
      // Called for its effect: it refreshes the leg's peer pointer before the tick uses the leg.
      peer_of(*l);
      note_control(*l);
      legs.push_back({l->core, l->media, l->tick, l->tick_peer});
    }
    reception_tick(host_, legs, now, options_.tick_hooks);
    // The tick may change what a leg reports, so the status is synchronised afterwards for every
    // leg.
    for (auto& [id, l] : legs_) sync_status(*l);
    co_return;
  }

  // Drops the video pipeline and returns the status to Connecting, provided the watchdog's gate
  // allows a retry now. It starts no decoder itself; a later packet does that, which is why
  // decoder_given_up is cleared. The audio pipeline is left running.
  asio::awaitable<void> retry(std::uint64_t stream) override {
    WatchLeg* l = find(stream);
    if (!l) co_return;
    if (!reception_retry_gate(l->media.watchdog, host_.clock().now())) co_return;
    l->decoder_given_up = false;
    l->media.video.reset();
    l->media.status.state.value = session::ViewerState::Connecting{};
    l->media.status.failure_reason.reset();
    sync_status(*l);
    host_.publish_watching_list();
  }

  // Expects the caller to have changed volume or mute in the core already, through leg(); this
  // copies them to the status and to the running audio element.
  void audio_changed(std::uint64_t stream) override {
    if (auto* l = find(stream)) {
      l->core.status.volume = l->core.volume;
      l->core.status.muted = l->core.muted;
      apply_audio_choice(*l);
    }
  }

  WatchLeg* find(std::uint64_t stream) {
    auto it = legs_.find(stream);
    return it == legs_.end() ? nullptr : it->second.get();
  }

private:

  // Refreshes and returns l.peer. The peer_of option wins when set; otherwise the leg's own peer
  // is wrapped in a view, which is cached and rebuilt only when the core holds a different peer
  // object. With no peer, the stale view is dropped and the result is null.
  WatchPeer* peer_of(WatchLeg& l) {
    if (options_.peer_of) return l.peer = options_.peer_of(l.core);
    if (!l.core.peer) {
      l.own_peer_view.reset();
      return l.peer = nullptr;
    }
    if (!l.own_peer_view || l.own_peer_view->peer() != &*l.core.peer)
      l.own_peer_view = std::make_unique<ClientWatchPeer>(*l.core.peer);
    return l.peer = l.own_peer_view.get();
  }

  // The viewer's share of remote control follows the session's control record.
  static void note_control(WatchLeg& l) {
    // Set but not cleared here, so it remembers that control was held at some time, even after the
    // control record is gone.
    if (l.core.control) l.tick.control.ever = true;
  }

  void apply_audio_choice(WatchLeg& l) {
    // The arguments pass through C varargs, so each must have exactly the type its property is
    // read with, and the list must end in null. The volume is held to 0 to 1: 1.5 becomes 1.0 and
    // -0.2 becomes 0.0.
    if (l.media.audio && l.media.audio->volume)
      g_object_set(l.media.audio->volume, "mute", l.core.muted ? TRUE : FALSE, "volume",
                   static_cast<double>(std::clamp(l.core.volume, 0.0f, 1.0f)), nullptr);
  }

  // Builds the callback that runs for a decoded frame. With a presenter it is the host's plain
  // repaint; without one it also stamps the frame's trace and emits the finished record. It
  // captures the hook, clock and emitter rather than `this`, since it runs on a streaming thread
  // and must not touch the legs.
  RepaintRequest repaint_for(const std::shared_ptr<FrameHook>& hook) {
    auto repaint = host_.repaint_soon();
    if (options_.presenter) return repaint;
    const core::Clock* clock = &host_.clock();
    return [repaint = std::move(repaint), hook, clock, emit = options_.decoders.hooks.trace_emit] {
      std::shared_ptr<FrameSlot> slot;
      std::shared_ptr<ReceiverLatencyTrace> trace;
      {
        // The lock covers only taking strong references; stamping and emitting run outside it, so
        // they cannot hold up start_decoder.
        std::lock_guard lock(hook->mutex);
        slot = hook->slot.lock();
        trace = hook->trace.lock();
      }
      if (slot && trace) {
        // The presentation time is the key that links the frame to its trace, so a frame without
        // one cannot be stamped.
        if (auto frame = slot->latest(); frame && frame->pts) {
          auto done = trace->stamp_texture(*frame->pts, clock->now(), clock->wall_now());
          if (done && emit) emit(frame_rx_record(*done, trace->stream.load(std::memory_order_relaxed)));
        }
      }
      if (repaint) repaint();
    };
  }

  LegContext context(WatchLeg& l, WatchPeer& peer) {
    LegContext c{l, peer, host_, options_, host_.clock().now(), {}};
    // Captures the leg and peer by reference, so the context must not outlive the call it is made
    // for.
    c.start_decoder = [this, &l, &peer](std::uint8_t pt, core::Instant now) { return start_decoder(l, peer, pt, now); };
    return c;
  }

  std::expected<void, std::string> start_decoder(WatchLeg& l, WatchPeer& peer, std::uint8_t pt, core::Instant now) {
    // Each start gets its own hook, so a late callback from the previous pipeline cannot stamp the
    // new one's trace.
    auto hook = std::make_shared<FrameHook>();
    // The decoder start keeps the clip buffer to its codec.
    std::swap(l.media.packets, l.core.clip);
    auto started = start_video_decoder(l.media, peer, pt, repaint_for(hook), now, options_.decoders);
    std::swap(l.media.packets, l.core.clip);
    // Frames that arrive before this point find an empty hook: they still ask for a repaint but
    // get no texture stamp.
    if (started && l.media.video) {
      std::lock_guard lock(hook->mutex);
      hook->slot = l.media.video->frame_slot;
      hook->trace = l.media.video->trace;
    }
    return started;
  }

  // Turns the gathered outcome into posted lines, server messages and the next deadline. `l` and
  // `peer` are references, so after each send the leg is looked up again before they are touched;
  // if it has gone, nothing more is done.
  asio::awaitable<std::expected<std::optional<core::Instant>, SessionError>> finish_drive(std::uint64_t stream,
                                                                                          WatchLeg& l,
                                                                                          WatchPeer& peer,
                                                                                          DriveOutcome outcome) {
    const std::string label = host_.member_label(SessionId{stream});
    if (outcome.audio_message) {
      if (outcome.audio_retry)
        host_.post_line(fmt::format(fmt::runtime(texts::kAudioStopped), label, *outcome.audio_message,
                                    outcome.audio_retry->count()));
      else
        host_.post_line(fmt::format(fmt::runtime(texts::kAudioUnavailable), label, *outcome.audio_message));
    }
    if (outcome.direct_lost) {
      const bool sfu = host_.status().read([](const session::SessionStatus& s) { return s.sfu_available; });
      host_.post_line(fmt::format(fmt::runtime(texts::kDirectLost), label, *outcome.direct_lost,
                                  sfu ? texts::kToSfu : texts::kNoSfu));
      auto sent = co_await host_.send_to_server(ClientMessage{ClientMessage::P2pFailed{SessionId{stream}, *outcome.direct_lost}});
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      if (find(stream) != &l) co_return std::nullopt;
    }
    if (outcome.connected) host_.post_line(fmt::format(fmt::runtime(texts::kMediaConnected), label));
    if (outcome.first_decoder_start) {
      const auto& m = l.media.status;
      host_.post_line(fmt::format(fmt::runtime(texts::kWatchingWith), label, m.codec_name, m.decoder_label));
      if (l.core.epoch) {
        // Path and epoch are taken before the send, so the message and the line posted after it
        // agree.
        const auto path = route_path(l, peer);
        const std::uint64_t epoch = *l.core.epoch;
        auto sent = co_await host_.send_to_server(ClientMessage{ClientMessage::RouteConnected{SessionId{stream}, epoch, path}});
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        if (find(stream) != &l) co_return std::nullopt;
        if (l.core.pending_direct) l.core.pending_direct->reported = true;
        if (path)
          host_.post_line(fmt::format(fmt::runtime(texts::kDirectActive), label, epoch,
                                      *path == protocol::ConnectedPath::Relay ? texts::kByRelay : ""));
      }
    }
    for (const auto& fault : outcome.controller_faults)
      host_.post_line(fmt::format(fmt::runtime(texts::kControllerFault), label, fault));

    const auto now = host_.clock().now();
    // Either case ends the watch, and an error takes precedence in the text. stop_watching
    // destroys the leg, so `l` and `peer` must not be used after it; the returned instant is one
    // second after the `now` read above.
    if (outcome.error || outcome.closed) {
      if (outcome.error) host_.post_line(fmt::format(fmt::runtime(texts::kWatchError), label, *outcome.error));
      else host_.post_line(fmt::format(fmt::runtime(texts::kMediaClosed), label));
      co_await stop_watching(stream, true);
      co_return now + std::chrono::seconds{1};
    }
    // Synchronised before publishing, so the list shows the state this drive has just produced.
    sync_status(l);
    if (outcome.status_changed) host_.publish_watching_list();
    co_return outcome.deadline;
  }

  // The path of route_connected: none without a direct route; "direct" under the no-relay test switch,
  // else "relay" when the direct peer uses only its relay or the traffic comes from the other side's.
  static std::optional<protocol::ConnectedPath> route_path(WatchLeg& l, WatchPeer& peer) {
    if (!l.core.pending_direct && !l.core.direct_up) return std::nullopt;
    const auto mode = client::direct_relay_mode_from_switches();
    if (mode == client::DirectRelayMode::NoRelay) return protocol::ConnectedPath::Direct;
    if (mode == client::DirectRelayMode::RelayOnly || peer.is_relayed()) return protocol::ConnectedPath::Relay;
    return protocol::ConnectedPath::Direct;
  }

  // Held by reference: the host must outlive this object.
  session::WatchHost& host_;
  ReceptionOptions options_;
  std::map<std::uint64_t, std::unique_ptr<WatchLeg>> legs_;
};

}  // namespace

// Gives null for an unknown stream and also for a Reception of another type. The pointer lasts
// only as long as the leg stays in the map.
WatchLeg* find_watch_leg(session::Reception& reception, std::uint64_t stream) {
  auto* side = dynamic_cast<ReceptionSide*>(&reception);
  return side ? side->find(stream) : nullptr;
}

// Hands the packet to the appsrc without copying its bytes: the packet moves to the heap and the
// buffer wraps that memory, with a callback that deletes it when GStreamer releases the last
// reference. Returns false for a null source or any flow result other than OK.
bool push_rtp_packet(GstElement* source, RtpBytes packet) {
  if (!source) return false;
  auto* owned = new RtpBytes(std::move(packet));
  // Marked read-only, so an element that wants to modify the bytes has to work on a copy.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0,
                                                  owned->size(), owned,
                                                  [](gpointer p) { delete static_cast<RtpBytes*>(p); });
  // The push takes ownership of the buffer even when it is refused, so unreferencing it here would
  // free it twice.
  return gst_app_src_push_buffer(GST_APP_SRC(source), buffer) == GST_FLOW_OK;
}

std::unique_ptr<session::Reception> make_reception(session::WatchHost& host) {
  return make_reception(host, ReceptionOptions{});
}

std::unique_ptr<session::Reception> make_reception(session::WatchHost& host, ReceptionOptions options) {
  return std::make_unique<ReceptionSide>(host, std::move(options));
}

}  // namespace tavimo::decode

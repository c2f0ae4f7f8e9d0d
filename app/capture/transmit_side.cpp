// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/capture/transmit_side.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gst/gst.h>

#include <fmt/format.h>

#include <algorithm>

#include "app/capture/answers.hpp"
#include "app/capture/control_input.hpp"
#include "app/capture/cursor_visibility.hpp"
#include "app/capture/dxgi/capture_counters.hpp"
#include "app/capture/encoder_choice.hpp"
#include "app/capture/encoder_control.hpp"
#include "app/capture/leg_events.hpp"
#include "app/capture/capture_restart.hpp"
#include "app/capture/live_change.hpp"
#include "app/capture/live_change_swap.hpp"
#include "app/capture/periodic_work.hpp"
#include "app/capture/texts.hpp"
#include "app/capture/transmit_peers.hpp"
#include "app/capture/viewer_layer.hpp"
#include "app/capture/transmission_start.hpp"
#include "app/capture/transmit_leg.hpp"
#include "app/session/local_address.hpp"
#include "app/session/payload_lookup.hpp"
#include "app/session/session_updates.hpp"
#include "core/log.hpp"

namespace tavimo::capture {

namespace asio = boost::asio;
using session::SessionError;

namespace {

using namespace std::chrono_literals;

SessionError gst_error(std::string text) { return SessionError::with_text(SessionError::Kind::Gst, std::move(text)); }

// A player with only the gamepad permission does not count, and an empty list gives false. The
// start uses the answer to leave the cursor out of the captured picture and to run the cursor
// reader instead.
bool has_keyboard_or_mouse(const std::vector<protocol::Player>& players) {
  return std::ranges::any_of(players, [](const protocol::Player& p) { return p.permissions.keyboard || p.permissions.mouse; });
}

// Releases what the leg holds before its peer, in the teardown order; the rest goes with the record.
void release_before_peer(TransmitLeg& leg) {
  // Each reset leaves an empty member, so the same resets in ~TransmitLeg later find nothing to
  // do. The peer, the timer, the direct connections and the socket readers stay, because a step
  // that is still waiting may hold the record and use them.
  leg.mixer.reset();
  leg.cursor_reader.reset();
  leg.injector.reset();
  leg.camera_overlay.reset();
  leg.published_layers.clear();
  leg.pipeline.reset();
}

// Holds at most one transmission in leg_, which is empty when nothing runs, so calls test it or
// pass the null on. The pointer is shared because coroutines keep a copy across their waits: a
// stop in the meantime empties leg_ while the copy keeps the record alive. Comparing leg_ with the
// copy after a wait tells whether the same transmission still runs. The usual order is start,
// accepted answer, start_pipeline, then drive steps and ticks until the stop.
class Side final : public session::TransmitSide {
public:
  Side(session::TransmitHost& host, TransmitSideOptions options) : host_(host), options_(std::move(options)) {}
  // Releases without a word to the server or the status; Unpublish is sent by stop_transmission
  // alone.
  ~Side() override { drop_leg(); }

  session::TransmissionCore* core() override { return leg_ ? &leg_->core : nullptr; }

  asio::awaitable<std::expected<void, SessionError>> start_transmission(session::TransmitRequest request,
                                                                        protocol::ColorSpec color) override;
  asio::awaitable<void> stop_transmission(bool send_unpublish) override;
  protocol::ColorSpec effective_stream_color(const session::TransmitRequest& request) override;
  session::TransmitRequest effective_transmit_options(session::TransmitRequest request) override {
    return capture::effective_transmit_options(request.target, request, options_.environment.monitors);
  }

  asio::awaitable<std::expected<std::optional<core::Instant>, SessionError>> handle_event() override;
  std::optional<core::Duration> periodic_tick(core::Instant now) override;
  std::expected<bool, client::PeerError> send_to_controller(session::SessionId controller, bool lossy,
                                                            std::span<const std::uint8_t> bytes) override;

  std::expected<void, SessionError> answer_accepted(std::string_view sdp) override;
  std::expected<bool, SessionError> answer_accepted_direct(std::uint64_t epoch, std::string_view sdp) override;
  std::expected<void, SessionError> start_pipeline() override;
  std::optional<session::BusMessage> try_take_bus_message() override {
    if (!has_bus()) return std::nullopt;
    GstMessage* message = leg_->pipeline->bus->try_receive();
    if (message == nullptr) return std::nullopt;
    return session::adopt_bus_message(message);
  }
  // False until start_pipeline has attached the bus, so messages posted before that are not taken
  // through here.
  bool has_bus() override { return leg_ && leg_->pipeline && leg_->pipeline->bus && leg_->pipeline->bus->attached(); }

  void request_live_change(std::uint64_t request_id, std::uint64_t revision, session::TransmitRequest request) override {
    capture::request_live_change(host_, leg_.get(), live_setting(), request_id, revision, std::move(request));
  }
  void cancel_live_change() override { capture::cancel_live_change(host_, leg_.get()); }
  asio::awaitable<std::vector<session::OutgoingPacket>> advance_live_change() override;
  void confirm_live_change(const protocol::PublicationState& state) override {
    if (!leg_) return;
    if (capture::confirm_live_change(host_, *leg_, state)) {
      // The running reader was made for the target before the change. It goes first, and the new
      // one is made for leg_->capture_target as it stands now.
      leg_->cursor_reader.reset();
      start_cursor_reader(*leg_);
    }
  }
  void apply_live_change(std::uint64_t publication_id, std::uint64_t request_id, std::string reason) override {
    if (leg_) roll_back_live_change(host_, *leg_, publication_id, request_id, std::move(reason));
  }
  void switch_monitor(std::int8_t step) override {
    capture::switch_monitor(host_, leg_.get(), live_setting(), display(), step);
  }
  asio::awaitable<void> restart_capture(std::string reason) override;
  void set_cursor_choice(bool show_cursor) override {
    if (leg_) leg_->cursor.show_cursor = show_cursor;
  }

  asio::awaitable<std::expected<void, SessionError>> panic_revoke_control() override {
    co_return co_await capture::panic_revoke_control(host_, leg_ ? leg_->injector.get() : nullptr, leg_ != nullptr);
  }
  asio::awaitable<void> players_changed(std::vector<protocol::Player> players) override {
    if (leg_ && leg_->injector) {
      // An empty list means nobody is left in control, so held input, pads and the viewers already
      // told are all cleared. Any other list replaces the players and leaves the pads as they are.
      if (players.empty()) leg_->injector->release_and_reset();
      else leg_->injector->set_players(std::move(players));
    }
    co_return;
  }
  asio::awaitable<void> set_capture_cursor_visible(bool remote_controlled) override;
  void ensure_cursor_reader() override {
    // Does nothing while a reader runs. If an earlier start failed, cursor_reader is still null
    // and this call tries again.
    if (leg_ && !leg_->cursor_reader) start_cursor_reader(*leg_);
  }
  void stop_cursor_reader() override {
    if (leg_) leg_->cursor_reader.reset();
  }
  void reset_virtual_pads() override {
    if (leg_ && leg_->injector) leg_->injector->reset_pads();
  }
  void release_idle_controller(core::Instant now) override {
    if (!leg_) return;
    if (leg_->injector) leg_->injector->release_keyboard_mouse();
    // Idle time counts from this release onward, so one quiet spell is not taken for a new one
    // straight after.
    leg_->control.last_controller_input = now;
  }

  void note_direct_watchers() override {
    if (leg_) capture::note_direct_watchers(host_, leg_->core, leg_->events);
  }
  std::optional<std::pair<session::EgressLimit, std::uint32_t>> clamp_egress_bitrate() override;
  void select_viewer_layer(std::uint64_t epoch, std::optional<std::uint32_t> max_height) override;

  session::MixerCommandOutcome set_mixer(std::uint64_t mixer, std::uint64_t revision,
                                         settings::MixerConfig config) override {
    if (!leg_ || !leg_->mixer) return {};
    return leg_->mixer->set_config(mixer, revision, std::move(config));
  }
  void set_transmit_muted(bool muted) override {
    if (leg_ && leg_->mixer) leg_->mixer->set_muted(muted);
  }
  std::optional<session::MixerStatus> take_mixer_status() override {
    if (!leg_ || !leg_->mixer) return std::nullopt;
    return leg_->mixer->take_status();
  }
  void sync_mixer_request() override {
    // started stands for the playing pipeline: it is false between the start and the first
    // start_pipeline that succeeds.
    if (leg_ && leg_->mixer) leg_->mixer->set_target(leg_->capture_target, leg_->preset.audio, leg_->started);
  }

private:
  class Actions;
  // All four must hold: a running mixer is not enough, since leg_->audio is cleared when the
  // answer has no Opus and a mixer may carry no sound. The status and the start line both take
  // their audio flag from here.
  bool sound_goes_out() const { return leg_ && leg_->audio && leg_->mixer && leg_->mixer->carries_sound(); }
  void start_cursor_reader(TransmitLeg& leg);
  LiveChangeSetting live_setting() const { return {options_.environment, options_.live_change_sleep}; }
  platform::DisplayFacility& display() const {
    return options_.display ? *options_.display : platform::default_display();
  }
  // Takes the leg away and releases it; a drive step still running keeps the record until it returns.
  void drop_leg();
  std::optional<LayerKind> single_viewer_layer() const;

  session::TransmitHost& host_;
  TransmitSideOptions options_;
  std::shared_ptr<TransmitLeg> leg_;
};

// What the drive step asks of the side.
class Side::Actions final : public LegActions {
public:
  // Keeps its own share of the leg that the drive step began with. The side may have stopped or
  // replaced it since, which is why the calls below compare side_.leg_ with it before acting on
  // the side.
  Actions(Side& side, std::shared_ptr<TransmitLeg> leg) : side_(side), leg_(std::move(leg)) {}

  asio::awaitable<std::expected<void, SessionError>> fall_back_to_sfu(std::vector<LostConnection> lost) override {
    if (lost.empty()) co_return std::expected<void, SessionError>{};
    // The session removes the connections and tells the server.
    std::vector<session::FailedDirect> failed;
    for (auto& l : lost) {
      // The payload types sit in a map beside the connections, keyed by epoch, so removing the
      // connection in the session would not remove them.
      leg_->direct_payloads.erase(l.epoch);
      failed.push_back({l.epoch, std::move(l.reason)});
    }
    co_return co_await side_.host_.fall_back_to_sfu(std::move(failed));
  }
  asio::awaitable<void> stop_transmission() override {
    // A step that outlived its transmission must not stop the one that replaced it.
    if (side_.leg_ == leg_) co_await side_.stop_transmission(true);
  }
  void switch_monitor(std::int8_t step) override { side_.switch_monitor(step); }
  void restart_cursor_reader() override {
    if (side_.leg_ != leg_) return;
    leg_->cursor_reader.reset();
    side_.start_cursor_reader(*leg_);
  }

private:
  Side& side_;
  std::shared_ptr<TransmitLeg> leg_;
};

// --- Start -----------------------------------------------------------------------------------------

asio::awaitable<std::expected<void, SessionError>> Side::start_transmission(session::TransmitRequest request,
                                                                          protocol::ColorSpec color) {
  const auto& env = options_.environment;
  // 1. Controlled: a player of the own stream holds the keyboard or the mouse (as this host granted it).
  const bool controlled = has_keyboard_or_mouse(host_.own_players());
  // Two values are kept from here on: with show_cursor true and a controlling player, cursor_shown
  // is false and the pipeline captures no cursor, while leg->cursor.show_cursor still records the
  // true that was asked for.
  const bool cursor_shown = request.show_cursor && !controlled;

  // 2 to 9. Refusals, encoder, ladder, light layer.
  StartConditions conditions;
  conditions.connected = host_.websocket_open();
  conditions.sfu = host_.status().read([](const session::SessionStatus& s) { return s.sfu_available; });
  conditions.lookup = env.lookup;
  conditions.window_size = env.window_size;
  auto plan = plan_transmission(request, conditions);
  // From here to drop_leg an error return leaves a transmission already in leg_ untouched; what
  // was built for the new one goes with the local objects.
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  for (auto& line : plan->lines) host_.post_line(std::move(line));

  auto leg = std::make_shared<TransmitLeg>();
  // The pipeline gets the sending end through the outlet and the core keeps the receiving end, so
  // the two share nothing but this bounded queue.
  auto [packets_tx, packets_rx] = core::make_channel<session::OutgoingPacket>(session::kPublishPacketQueue);
  leg->core.packets = std::move(packets_rx);

  // 10, 11. The pipeline, PAUSED, on the blocking pool.
  PublishStart start;
  start.target = request.target;
  start.request = request;
  start.request.show_cursor = cursor_shown;
  start.encoder = plan->encoder;
  // The pipeline is built before an answer exists, so it starts with these two from RTP's dynamic
  // range. The leg's own payload types stay empty until answer_accepted.
  start.video_payload_type = 96;
  start.audio_payload_type = 111;
  start.layers = plan->ladder;
  start.epoch = 0;
  start.allow_hdr = true;
  start.light = plan->light;
  // try_send does not wait: when the queue takes no more, the packet is given up and the pipeline
  // learns it from the false. The clock is held by address, so the host must outlive the pipeline.
  start.outlet = [tx = std::move(packets_tx), clock = &host_.clock()](RtpPacket&& packet) mutable {
    return tx.try_send(to_outgoing_packet(std::move(packet), clock->wall_now())).has_value();
  };
  start.wake = host_.waker();
  // Two levels of result: an empty optional means the build never left a result, an error inside
  // means it ran and failed. They are told apart after the wait.
  std::optional<std::expected<PublishPipeline, SessionError>> built;
  // Captures this coroutine's locals by reference, which holds only because the wait below ends
  // after the work has run.
  std::function<void()> build = [&] {
    auto pipeline = start_publish_pipeline(start, env);
    if (pipeline) {
      if (auto paused = set_pipeline_state(pipeline->pipeline, GST_STATE_PAUSED); !paused) {
        built.emplace(std::unexpected(gst_error(paused.error())));
        return;  // the record sets NULL and lets go
      }
    }
    built.emplace(std::move(pipeline));
  };
  co_await host_.run_blocking(std::move(build));
  // Lets go of whatever start still holds of the outlet, so that no sending end stays in this
  // frame through the waits that follow.
  start.outlet = {};
  if (!built) co_return std::unexpected(gst_error(std::string(texts::kStateUnchanged)));
  if (!*built) co_return std::unexpected(std::move(built->error()));
  leg->pipeline.emplace(std::move(**built));
  built.reset();

  // 12. The mixer, on the blocking pool; its failure releases the pipeline with the record.
  MixerStart mixer_start{request.target, request.preset.mixer, request.preset.audio, request.preset.audio_kbps,
                         request.preset.mode == settings::TransmitMode::RemoteControl, true};
  std::optional<std::expected<std::unique_ptr<AudioMixer>, std::string>> mixer;
  std::function<void()> start_mixer = [&] {
    // Without a factory the result is a null mixer and not an error: the transmission goes on, and
    // sound_goes_out() is false for it.
    if (options_.ports.mixer) mixer.emplace(options_.ports.mixer(mixer_start));
    else mixer.emplace(std::unique_ptr<AudioMixer>{});
  };
  co_await host_.run_blocking(std::move(start_mixer));
  // A mixer that failed gives its own text; one that left no result gives an empty text.
  if (!mixer || !*mixer) co_return std::unexpected(gst_error(mixer && !*mixer ? mixer->error() : std::string{}));
  leg->mixer = std::move(**mixer);
  if (leg->mixer) {
    if (auto packets = leg->mixer->take_packets()) {
      leg->core.mixer_packets = std::move(*packets);
      leg->core.has_mixer = true;
    }
  }

  // 13, 14, 15, 16.
  leg->transmission_number = take_transmission_number();
  leg->preset = request.preset;
  // From here the preset says whether the pipeline really has audio, not whether it was asked for.
  // The status and sync_mixer_request read this value.
  leg->preset.audio = leg->pipeline->audio;
  leg->color = leg->pipeline->color;
  for (const auto& notice : leg->pipeline->notices) host_.post_line(notice);
  if (plan->layer_notice) host_.post_line(*plan->layer_notice);

  // 17, 18, 19. Local address and peer.
  auto local = co_await options_.local_address(host_);
  if (!local) co_return std::unexpected(std::move(local.error()));
  auto config = session::rtc_media_config(request.preset.codec, true, wants_main10(leg->color));
  // With its host candidate: the media server answers checks but starts none, so the leg must pair first.
  auto peer = client::Peer::create(host_.executor(), std::move(config), rtc::SocketAddress{*local, 0}, true, host_.clock());
  if (!peer) co_return std::unexpected(SessionError::from_leg(std::move(peer.error())));
  leg->core.peer.emplace(std::move(*peer));

  // 20, 21, 22, 23.
  leg->ladder = plan->ladder;
  // Needs leg->ladder from the line above: with an empty ladder a layered share would be paced by
  // the preset's rate instead of the sum of its layers.
  leg->core.peer->set_pacing(keyframe_pacing(leg->preset, leg->ladder));
  leg->core.readers = host_.spawn_socket_readers(leg->core.peer->sockets(), session::Leg::publish());
  const auto advance_value = environment_value(kSequenceAdvanceVariable);
  // Counter and base go together into the core below. An advance of 200000 has the base 196608, so
  // the first packets are numbered from 3392 while the counter already stands past three turns of
  // 16 bits. Unset or malformed gives 0 for both and posts no line.
  const auto advance = sequence_advance(advance_value);
  if (advance.counter != 0)
    host_.post_line(fmt::format(fmt::runtime(texts::kSequenceAdvance), advance.counter, kSequenceAdvanceVariable));
  leg->video_sequence = advance;
  leg->audio_sequence = advance;
  // The writer numbers packets from the core's counters less their bases.
  leg->core.video_packets.fill(advance.counter);
  leg->core.audio_packets = advance.counter;
  leg->core.seq_bases.fill(advance.base);
  leg->core.audio_seq_base = advance.base;

  // 24, 25. Injector, timer, the record.
  leg->injector = options_.ports.injector ? options_.ports.injector(request.target) : nullptr;
  leg->timer_resolution = host_.raise_timer_resolution();
  leg->codec = request.preset.codec;
  leg->encoder = plan->encoder;
  leg->published_layers = plan->ladder;
  leg->layer_rids = plan->rids;
  leg->light_layer = plan->light;
  leg->capture_target = request.target;
  leg->camera_overlay = request.camera_overlay;
  leg->cursor.show_cursor = request.show_cursor;
  leg->cursor.cursor_shown = cursor_shown;
  // Counts the start as the last input, so a new leg does not look idle at its first check.
  leg->control.last_controller_input = host_.clock().now();
  leg->periodic.last_sample = host_.clock().now();
  leg->encoders.ladder = plan->ladder;
  leg->encoders.rids = plan->rids;
  if (plan->light) {
    leg->encoders.light_kbps = plan->light->kbps;
    leg->encoders.light_encoder = std::string(plan->light->encoder.factory);
  }
  leg->encoders.encoder_name = std::string(plan->encoder.factory);
  leg->encoders.preset_kbps = request.preset.kbps;
  // The request as it was asked for, with its own show_cursor and audio choice; the adjusted
  // copies went to the pipeline and go to the status.
  leg->core.request = request;
  // Simulcast only with two or more layers, as the rids: one layer is the line's single stream without rid.
  if (!plan->rids.empty()) leg->core.offered_layers = plan->ladder;
  leg->core.rids = plan->rids;
  leg->core.dropped = leg->pipeline->dropped_packets;
  // The writer stamps each frame's sending into the pipeline's trace, which then writes its frame_tx record.
  leg->core.latency_trace = leg->pipeline->latency_trace;
  leg->core.pipeline_generation = leg->pipeline->epoch;
  // The earlier transmission, if there is one, is released only now that the new leg is complete.
  // Doing it through drop_leg and not by plain assignment keeps the release order even when a
  // drive step still holds the old record.
  drop_leg();
  leg_ = std::move(leg);

  // 26, 27. A transmission that starts under control.
  if (controlled) {
    // This injector is new and has not heard of any player, so it is given the current list here.
    if (leg_->injector) leg_->injector->set_players(host_.own_players());
    leg_->events.last_keyframe_request = host_.clock().now();
    if (!leg_->cursor_reader) start_cursor_reader(*leg_);
  }

  // 28. The status.
  session::TransmissionStart published;
  published.key = leg_->transmission_number;
  published.request = request;
  // The status shows what really runs: the preset with the pipeline's audio, and the cursor as
  // captured.
  published.request.preset = leg_->preset;
  published.request.show_cursor = cursor_shown;
  // The caller's intended colour; the Publish message below carries the one the pipeline came up
  // with.
  published.color_intended = color;
  published.encoder = std::string(plan->encoder.factory);
  published.hardware = plan->encoder.hardware;
  // sound_goes_out() reads leg_, so this works only after the leg is installed.
  published.audio = sound_goes_out();
  published.layers = leg_->ladder;
  published.preview = leg_->pipeline->preview;
  session::status_transmission_started(host_.status(), std::move(published));
  host_.repaint_now();

  // 29. Publish; a failure leaves the leg installed.
  protocol::ClientMessage::Publish publish;
  // A ladder of one is announced without layers, matching the peer's offer, which has no rids then
  // either.
  if (leg_->ladder.size() >= 2) publish.layers = leg_->ladder;
  publish.color = leg_->color;
  publish.capabilities.low_latency = leg_->preset.mode == settings::TransmitMode::RemoteControl;
  // Named first: g++ 12 mishandles a temporary with heap parts inside a co_await's argument list.
  protocol::ClientMessage message{std::move(publish)};
  // The transmission may be stopped during this wait, so leg_ has to be tested again before
  // anything below reads it.
  auto sent = co_await host_.send_to_server(std::move(message));
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  // 30, 31.
  if (!leg_) co_return std::expected<void, SessionError>{};
  host_.post_line(transmitting_line(leg_->encoder, sound_goes_out()));
  if (auto line = layers_line(leg_->ladder, leg_->preset.fps)) host_.post_line(std::move(*line));
  co_return std::expected<void, SessionError>{};
}

// A failure is logged and the transmission goes on without a reader; cursor_reader stays as it
// was, and ensure_cursor_reader can try again. Without a factory there is no reader and no
// warning.
void Side::start_cursor_reader(TransmitLeg& leg) {
  if (!options_.ports.cursor_reader) return;
  auto reader = options_.ports.cursor_reader(leg.capture_target, host_.cursor_sender());
  if (!reader) {
    core::log::warn("cursor reader thread", {{"err", reader.error()}});
    return;
  }
  leg.cursor_reader = std::move(*reader);
}

// --- Stop ----------------------------------------------------------------------------------------

void Side::drop_leg() {
  // Emptied before the release, so anything that looks at the side meanwhile sees no transmission.
  auto leg = std::move(leg_);
  if (!leg) return;
  release_before_peer(*leg);
  // A drive step in flight holds the record; the peer and what follows it go when that step returns.
}

asio::awaitable<void> Side::stop_transmission(bool send_unpublish) {
  // Taken before the first wait: a second stop that comes in during the send finds leg_ empty and
  // returns, so Unpublish and the closing line go out once for each transmission.
  auto leg = std::move(leg_);
  if (!leg) co_return;
  // Done while the injector still exists, so no key or button stays held on this machine after the
  // stop.
  if (leg->injector) leg->injector->release_keyboard_mouse();
  // The pipeline is brought to NULL before its record is released. A refusal is only logged, since
  // the rest has to be torn down either way.
  if (leg->pipeline && leg->pipeline->pipeline) {
    if (auto stopped = set_pipeline_state(leg->pipeline->pipeline, GST_STATE_NULL); !stopped)
      core::log::warn(texts::kPipelineToNull, {{"err", stopped.error()}});
  }
  release_before_peer(*leg);
  leg.reset();

  // Sent after the release, so a slow server does not hold capture or sound open. If the send
  // fails a line is posted, and the status is still set to stopped.
  if (send_unpublish && host_.websocket_open()) {
    protocol::ClientMessage message{protocol::ClientMessage::Unpublish{}};
    auto sent = co_await host_.send_to_server(std::move(message));
    if (!sent) host_.post_line(fmt::format(fmt::runtime(texts::kUnpublishNotSent), sent.error().to_string()));
  }
  std::optional<std::uint64_t> own_stream;
  if (auto own = host_.own_session()) own_stream = own->value;
  session::status_transmission_stopped(host_.status(), own_stream);
  host_.repaint_now();
  host_.post_line(std::string(texts::kTransmissionStopped));
}

asio::awaitable<void> Side::restart_capture(std::string reason) {
  const auto outcome = capture::restart_capture(host_, leg_.get(), live_setting(), std::move(reason));
  // Both outcomes mean that capture does not go on; every other outcome leaves the transmission
  // running.
  if (outcome == RestartOutcome::Stop || outcome == RestartOutcome::Repeated) co_await stop_transmission(true);
}

asio::awaitable<std::vector<session::OutgoingPacket>> Side::advance_live_change() {
  auto leg = leg_;  // a send may stop the transmission; the record lives until the step returns
  if (!leg) co_return std::vector<session::OutgoingPacket>{};
  auto packets = co_await capture::advance_live_change(host_, *leg, options_.environment.window_size);
  // The send inside may have let a stop or a new start through. The packets then belong to a
  // transmission that is gone and are dropped.
  if (leg_ != leg) co_return std::vector<session::OutgoingPacket>{};
  if (leg->restart_failed) {
    leg->restart_failed = false;
    host_.post_line(std::string(texts::kRestartFailed));
    co_await stop_transmission(true);
    co_return std::vector<session::OutgoingPacket>{};
  }
  // Taken up only when no change is pending any more. The epoch tells whose failure it was: one
  // noted for pipeline 0 is dropped if the change has put pipeline 1 in its place, because the
  // failed capture went with the old one.
  if (!leg->live_change && leg->deferred_restart) {
    auto [epoch, reason] = std::move(*leg->deferred_restart);
    leg->deferred_restart.reset();
    if (leg->pipeline && leg->pipeline->epoch == epoch) co_await restart_capture(std::move(reason));
  }
  co_return packets;
}

protocol::ColorSpec Side::effective_stream_color(const session::TransmitRequest& request) {
  const auto& env = options_.environment;
  if (request.preset.color != settings::ColorPolicy::PreserveHdr) return sdr_color();
  auto encoder = encoder_candidates(request.preset.codec, env.lookup);
  // HDR needs three things: the preset asks to preserve it, an encoder is found, and that encoder,
  // the target and the monitors support it. If one is lacking the answer is SDR, not an error.
  if (!encoder || !supports_hdr(request.target, request.preset, encoder->factory, env.monitors)) return sdr_color();
  return hdr_color();
}

// --- Answers and pipeline --------------------------------------------------------------------------

std::expected<void, SessionError> Side::answer_accepted(std::string_view sdp) {
  // An answer that arrives after the stop, or before there is a peer, is ignored and counts as
  // success.
  if (!leg_ || !leg_->core.peer || !leg_->pipeline) return {};
  auto& leg = *leg_;
  SfuAnswerTarget target{*leg.core.peer,      *leg.pipeline,          leg.codec,   leg.color, leg.layer_rids,
                         leg.audio,           leg.video_payload_type, leg.audio_payload_type, leg.started,
                         host_.waker()};
  auto line = capture::answer_accepted(target, sdp);
  if (!line) return std::unexpected(std::move(line.error()));
  // The call above updated the leg's payload types and audio flag; the packet writer works from
  // the core, so they are copied over before anything else is sent.
  leg.core.video_pt = leg.video_payload_type;
  leg.core.audio_pt = leg.audio_payload_type;
  leg.core.video_negotiated = leg.video_payload_type.has_value();
  // A payload type alone is not enough: with leg.audio false, audio counts as not negotiated.
  leg.core.audio_negotiated = leg.audio && leg.audio_payload_type.has_value();
  session::status_set_audio_enabled(host_.status(), sound_goes_out());
  host_.repaint_now();
  host_.post_line(std::move(*line));
  return {};
}

std::expected<bool, SessionError> Side::answer_accepted_direct(std::uint64_t epoch, std::string_view sdp) {
  if (!leg_) return false;
  auto& leg = *leg_;
  auto it = std::ranges::find_if(leg.core.direct, [&](const session::DirectConnection& d) { return d.epoch == epoch; });
  // The viewer may have left while its answer was on the way; false then asks for nothing more.
  if (it == leg.core.direct.end() || !it->peer) return false;
  std::optional<settings::VideoCodec> light_codec;
  if (leg.light_layer) light_codec = leg.light_layer->codec;
  auto answer = direct_answer_accepted(*it->peer, epoch, sdp, leg.codec, leg.color, light_codec, leg.audio);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Kept by epoch for select_viewer_layer, which needs to know what this viewer can receive each
  // time it picks a layer.
  leg.direct_payloads[epoch] = {answer->payloads.video, answer->light};
  // The session's packet writer sends each kind to this viewer with the payload type its answer took.
  it->ladder_pt = answer->payloads.video;
  it->light_pt = answer->light;
  it->audio_pt = answer->payloads.audio;
  host_.post_line(std::move(answer->line));
  // True while the pipeline is not playing yet, so the caller knows that this answer is the one to
  // start it for.
  return !leg.started;
}

std::expected<void, SessionError> Side::start_pipeline() {
  // Later answers come through here too; started makes all but the first successful call do
  // nothing.
  if (!leg_ || !leg_->pipeline || leg_->started) return {};
  auto& pipeline = *leg_->pipeline;
  if (auto playing = set_pipeline_state(pipeline.pipeline, GST_STATE_PLAYING); !playing)
    return std::unexpected(gst_error(playing.error()));
  if (auto bus = attach_pipeline_bus(pipeline, host_.waker()); !bus) return std::unexpected(bus.error());
  // Set after both steps succeeded: if PLAYING or the bus fails, started stays false and a later
  // call tries both again.
  leg_->started = true;
  return {};
}

// --- Drive ---------------------------------------------------------------------------------------

asio::awaitable<std::expected<std::optional<core::Instant>, SessionError>> Side::handle_event() {
  if (!leg_) co_return std::nullopt;
  auto leg = leg_;  // the step may stop the transmission; the record lives until it returns
  // These three live in this coroutine's frame and refer to each other and to the record, so the
  // step is awaited here and not handed on.
  CorePeers peers(leg->core);
  Actions actions(*this, leg);
  LegEventsContext ctx{host_,
                       peers,
                       actions,
                       leg->events,
                       leg->control,
                       leg->injector.get(),
                       leg->bandwidth,
                       leg->encoders,
                       leg->pipeline ? leg->pipeline->pipeline : nullptr,
                       leg->preset.mode == settings::TransmitMode::RemoteControl};
  co_return co_await drive_leg_events(ctx);
}

std::optional<core::Duration> Side::periodic_tick(core::Instant now) {
  if (!leg_) return std::nullopt;
  auto& leg = *leg_;
  CorePeers peers(leg.core);
  PeriodicContext ctx{host_, peers, leg.periodic, leg.control, leg.encoders};
  ctx.remote_control = leg.preset.mode == settings::TransmitMode::RemoteControl;
  ctx.target_fps = leg.preset.fps;
  ctx.make_record = options_.telemetry_record;
  ctx.counters.sfu_bytes = leg.core.video_bytes + leg.core.audio_bytes;
  ctx.counters.sfu_frames = leg.core.frames;
  // Sums the viewers connected now, so the total can fall when one leaves.
  std::uint64_t direct_bytes = 0;
  for (const auto& d : leg.core.direct)
    if (d.peer) direct_bytes += d.peer->state().stats_bytes_sent;
  ctx.counters.direct_bytes = direct_bytes;
  // Relaxed reads are enough: these are figures for the telemetry, and no other data depends on
  // their order.
  if (leg.core.dropped) ctx.counters.handoff_dropped = leg.core.dropped->load(std::memory_order_relaxed);
  if (leg.pipeline && leg.pipeline->own_capture) {
    if (auto counters = leg.pipeline->own_capture->counters()) {
      ctx.counters.own_captured = counters->pushed.load(std::memory_order_relaxed);
      ctx.counters.own_skipped = counters->dropped.load(std::memory_order_relaxed);
    }
  }
  if (leg.injector) ctx.injector = injector_counters(leg.injector->stats());
  // Must follow the line above, which assigns the whole of ctx.injector and would overwrite this
  // field.
  if (options_.own_injected_messages) ctx.injector.input_self_filtered = options_.own_injected_messages();
  if (leg.pipeline) {
    ctx.pipeline = leg.pipeline->pipeline;
    ctx.keyframe_trackers = leg.pipeline->last_keyframe_ms;
    ctx.keyframe_clock_start = leg.pipeline->started_at;
    ctx.latency = leg.pipeline->latency_trace.get();
  }
  // Only a window gets the validity check; for a monitor or a camera both fields stay at their
  // defaults.
  if (std::holds_alternative<session::WindowTarget>(leg.capture_target)) {
    ctx.window = leg.capture_target;
    ctx.target_valid = options_.environment.target_valid;
  }
  return send_periodic_keyframes(ctx, now).idle;
}

asio::awaitable<void> Side::set_capture_cursor_visible(bool remote_controlled) {
  if (!leg_) co_return;
  CursorTarget target;
  target.pipeline = leg_->pipeline ? leg_->pipeline->pipeline : nullptr;
  target.profile = options_.environment.profile;
  // Holds a share of the flag for as long as target carries the bare pointer to it. Without an own
  // capture the pointer is null.
  std::shared_ptr<std::atomic<bool>> own_cursor;
  if (leg_->pipeline && leg_->pipeline->own_capture) own_cursor = leg_->pipeline->own_capture->cursor_flag();
  target.own_capture_cursor = own_cursor.get();
  target.live_change_pending = leg_->live_change.has_value();
  target.request_restart = [this](bool show_cursor) {
    // Looks at leg_ again when called, since the transmission may be gone by then.
    if (leg_) request_cursor_restart(host_, *leg_, live_setting(), show_cursor);
  };
  capture::set_capture_cursor_visible(host_, leg_->cursor, remote_controlled, target);
  co_return;
}

std::optional<LayerKind> Side::single_viewer_layer() const {
  // With no direct viewer, or with two or more, there is no single layer to name and the clamp is
  // told none.
  if (!leg_ || leg_->core.direct.size() != 1) return std::nullopt;
  return to_layer_kind(leg_->core.direct.front().layer);
}

std::optional<std::pair<session::EgressLimit, std::uint32_t>> Side::clamp_egress_bitrate() {
  if (!leg_) return std::nullopt;
  auto& leg = *leg_;
  // Widened before the multiplication: in 32 bits the product would wrap above 4,294,967 kbps.
  // 6000 kbps gives 6,000,000 bit/s.
  const std::uint64_t configured = std::uint64_t{leg.encoders.preset_rate()} * 1000;
  auto note = capture::clamp_egress_bitrate(leg.bandwidth, leg.encoders, single_viewer_layer(), configured,
                                            leg.pipeline ? leg.pipeline->pipeline : nullptr);
  // No note means there is nothing to report to the caller. With a note, limited tells whether the
  // direct viewers or the configured rate set the new figure.
  if (!note) return std::nullopt;
  return std::pair{note->limited ? session::EgressLimit::DirectViewers : session::EgressLimit::Configured, note->kbps};
}

void Side::select_viewer_layer(std::uint64_t epoch, std::optional<std::uint32_t> max_height) {
  if (!leg_) return;
  auto& leg = *leg_;
  auto it = std::ranges::find_if(leg.core.direct, [&](const session::DirectConnection& d) { return d.epoch == epoch; });
  if (it == leg.core.direct.end()) return;
  // Stored on the connection before the choice is made, and kept there even if the viewer has not
  // connected or answered yet.
  it->max_height = max_height;
  ViewerLink link;
  // Asked only of a connected peer; until then the link keeps its default. The payload types
  // likewise stay empty until the viewer's answer was accepted.
  if (it->connected && it->peer) link.relayed = it->peer->is_relayed();
  if (auto found = leg.direct_payloads.find(epoch); found != leg.direct_payloads.end()) {
    link.video_payload_type = found->second.video;
    link.light_payload_type = found->second.light;
  }
  capture::select_viewer_layer(host_, leg.core, epoch, LegLayers{leg.ladder, leg.layer_rids, leg.light_layer}, link,
                               leg.pipeline ? leg.pipeline->pipeline : nullptr);
}

std::expected<bool, client::PeerError> Side::send_to_controller(session::SessionId controller, bool lossy,
                                                                std::span<const std::uint8_t> bytes) {
  if (!leg_) return false;
  CorePeers peers(leg_->core);
  // Lossy input goes on its own data channel, apart from the messages that use the regular control
  // channel.
  return capture::send_to_controller(peers, controller, lossy ? client::kControlLossyChannel : client::kControlChannel,
                                     bytes);
}

}  // namespace

// Finds the address that the start gives the peer as its host candidate, chosen by the way to the
// server in use. With no server address the start fails as not connected, before any peer is made.
// The lambda captures nothing, so its coroutine depends only on the host passed in.
LocalAddressFinder address_toward_server() {
  return [](session::TransmitHost& host) -> asio::awaitable<std::expected<rtc::IpAddress, SessionError>> {
    auto server = host.server_address();
    if (!server) co_return std::unexpected(SessionError::from_io(std::make_error_code(std::errc::not_connected)));
    auto ip = co_await session::choose_local_address(*server, {}, host.media_ipv4_only());
    if (!ip) co_return std::unexpected(SessionError::from_io(ip.error()));
    co_return *ip;
  };
}

std::unique_ptr<session::TransmitSide> make_transmit_side(session::TransmitHost& host) {
  return make_transmit_side(host, TransmitSideOptions{});
}

std::unique_ptr<session::TransmitSide> make_transmit_side(session::TransmitHost& host, TransmitSideOptions options) {
  return std::make_unique<Side>(host, std::move(options));
}

}  // namespace tavimo::capture

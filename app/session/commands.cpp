// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/session/commands.hpp"
#include "app/session/direct_legs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/session/connect.hpp"
#include "app/session/packet_writer.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/texts.hpp"
#include "core/log.hpp"

namespace tavimo::session {

namespace asio = boost::asio;
using CM = protocol::ClientMessage;
using Result = std::expected<void, SessionError>;

namespace {

std::string label(SessionState& state, std::uint64_t stream) { return member_label(state.status, SessionId{stream}); }

// The parked watch for this stream, or null when there is none. The pointer leads into
// `pending_watches`, so use it before the list gains or loses entries.
PendingWatch* pending_of(SessionState& state, std::uint64_t stream) {
  for (auto& p : state.pending_watches)
    if (p.stream == stream) return &p;
  return nullptr;
}

void republish(SessionState& state) { state.hosts.publish_watching_list(); }

bool records_input(const protocol::ControlMessage::Body& body, std::uint32_t seq) {
  using CMsg = protocol::ControlMessage;
  // Keys, buttons, wheel, text and releases are single actions, so every one of them is recorded.
  if (std::holds_alternative<CMsg::KeyDown>(body) || std::holds_alternative<CMsg::KeyUp>(body) ||
      std::holds_alternative<CMsg::Button>(body) || std::holds_alternative<CMsg::Wheel>(body) ||
      std::holds_alternative<CMsg::ReleaseAll>(body) || std::holds_alternative<CMsg::Text>(body))
    return true;
  // Movement and gamepad state come in long runs, so they are sampled by sequence number: 16 is
  // recorded, 17 to 23 are not. The numbering is shared by all kinds, so if a key press takes 16,
  // the moves around it go unrecorded until one lands on 24.
  if (std::holds_alternative<CMsg::MouseMove>(body) || std::holds_alternative<CMsg::MouseAbs>(body) ||
      std::holds_alternative<CMsg::Gamepad>(body))
    return seq % 8 == 0;
  return false;
}

// Writes `seq` into the message when its kind carries one.
void stamp_seq(protocol::ControlMessage::Body& body, std::uint32_t seq) {
  // The check must be made at compile time, because `m.seq` would not compile for a kind without
  // that field. A new input kind with a sequence number has to be added to this list and to
  // records_input, or it goes out unstamped and unrecorded.
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        using CMsg = protocol::ControlMessage;
        if constexpr (std::is_same_v<T, CMsg::KeyDown> || std::is_same_v<T, CMsg::KeyUp> ||
                      std::is_same_v<T, CMsg::MouseMove> || std::is_same_v<T, CMsg::MouseAbs> ||
                      std::is_same_v<T, CMsg::Button> || std::is_same_v<T, CMsg::Wheel> ||
                      std::is_same_v<T, CMsg::ReleaseAll> || std::is_same_v<T, CMsg::Gamepad> ||
                      std::is_same_v<T, CMsg::Text>)
          m.seq = seq;
      },
      body);
}

// Best effort: with no running transmission or a failed encoding the message is dropped in
// silence, and a failed send is only logged, so the session goes on. `message` is a reference held
// by a coroutine, so callers must co_await the call in the same expression that creates the
// argument.
asio::awaitable<void> send_to_own_controller(SessionState& state, SessionId controller,
                                             const protocol::ControlMessage& message, std::string_view what) {
  if (!state.transmit || !state.transmit->transmitting()) co_return;
  auto encoded = message.encode();
  if (!encoded) co_return;
  bool lossy = message.channel() == protocol::ControlChannel::ControlLossy;
  auto r = state.transmit->send_to_controller(controller, lossy, encoded->bytes);
  if (!r) core::log::debug(what, {{"err", r.error().to_string()}, {"msg", message.kind_name()}});
}

}  // namespace

// Finds who may drive this session's own stream: the first player listed there with keyboard or
// mouse permission. A player with neither is passed over, and there is no answer until the session
// has its own id.
std::optional<SessionId> has_control_permission(const SessionStatus& status) {
  if (!status.own_session) return std::nullopt;
  for (const auto& e : status.players) {
    if (e.stream != status.own_session->value) continue;
    for (const auto& p : e.players)
      if (p.permissions.keyboard || p.permissions.mouse) return p.session;
  }
  return std::nullopt;
}

// Rounds down to whole units: 59 s gives "59 s", 60 s gives "1 min" and 119 s still gives "1 min".
std::string idle_text(core::Duration idle) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
  if (secs < 60) return fmt::format("{} s", secs);
  return fmt::format("{} min", secs / 60);
}

// Runs one user command to its end. Problems the user can simply read about, such as a stream that
// can't be watched, become a posted line and count as success. An error is returned when a message
// to the server can't be sent or the panic revoke fails, and the rest of that branch is then
// skipped. Commands whose transmit or reception side is absent mostly do nothing.
asio::awaitable<Result> handle_command(SessionState& state, SessionCommand command) {
  using namespace command;
  if (std::holds_alternative<Join>(command)) {
    state.post_line(std::string(texts::kAlreadyInRoom));
  } else if (auto* start = std::get_if<StartTransmission>(&command)) {
    if (!state.transmit) {
      state.post_line(fmt::format(fmt::runtime(texts::kCannotTransmit), "transmissão indisponível"));
    } else if (state.transmit->transmitting()) {
      state.post_line(std::string(texts::kAlreadyTransmitting));
    } else {
      // The colour is worked out from the adjusted request, and before that request is moved into
      // the start.
      auto request = state.transmit->effective_transmit_options(std::move(start->request));
      auto color = state.transmit->effective_stream_color(request);
      auto r = co_await state.transmit->start_transmission(std::move(request), color);
      if (!r) {
        state.post_line(fmt::format(fmt::runtime(texts::kCannotTransmit), r.error().to_string()));
        co_await state.transmit->stop_transmission(true);
      }
    }
  } else if (auto* change = std::get_if<ChangeTransmission>(&command)) {
    if (state.transmit) {
      // The user's own cursor choice is stored before the override below. While someone holds
      // keyboard or mouse control the live change goes out with the cursor hidden, but the stored
      // choice stays as the user made it.
      if (state.transmit->transmitting()) state.transmit->set_cursor_choice(change->request.show_cursor);
      bool controlled = state.status.read([](const SessionStatus& s) { return has_control_permission(s).has_value(); });
      if (controlled) change->request.show_cursor = false;
      state.transmit->request_live_change(change->publication, change->revision, std::move(change->request));
    }
  } else if (std::holds_alternative<CancelChange>(command)) {
    if (state.transmit) state.transmit->cancel_live_change();
  } else if (auto* sw = std::get_if<SwitchMonitor>(&command)) {
    if (state.transmit) state.transmit->switch_monitor(sw->step);
  } else if (auto* mixer = std::get_if<SetMixer>(&command)) {
    if (state.transmit && state.transmit->transmitting()) {
      // Volumes are percentages capped at 100, for each application and for the whole mix: 130
      // becomes 100. They are unsigned, so no lower bound is needed.
      for (auto& [key, app] : mixer->config.applications) app.volume = std::min<std::uint8_t>(app.volume, 100);
      mixer->config.volume = std::min<std::uint8_t>(mixer->config.volume, 100);
      auto outcome = state.transmit->set_mixer(mixer->mixer, mixer->revision, std::move(mixer->config));
      if (outcome.kind == MixerCommandOutcome::Kind::Unavailable) {
        state.post_line(outcome.text);
      } else if (outcome.kind == MixerCommandOutcome::Kind::Applied) {
        // The status takes the configuration the transmission reports as applied, not the one
        // asked for, together with the revision it answers. Outcomes other than Unavailable and
        // Applied change nothing here.
        status_set_mixer_config(state.status, std::move(outcome.applied));
        state.status.update([revision = mixer->revision](SessionStatus& s) { s.mixer_applied_version = revision; });
        state.repaint();
      }
    }
  } else if (std::holds_alternative<StopTransmission>(command)) {
    if (state.transmit) co_await state.transmit->stop_transmission(true);
  } else if (std::holds_alternative<PanicRevoke>(command)) {
    if (state.transmit) {
      auto r = co_await state.transmit->panic_revoke_control();
      if (!r) co_return std::unexpected(std::move(r.error()));
    }
    state.grants.clear();
  } else if (std::holds_alternative<ResetVirtualPads>(command)) {
    if (state.transmit) state.transmit->reset_virtual_pads();
    status_clear_virtual_gamepad(state.status);
    state.repaint();
  } else if (std::holds_alternative<RestartCapture>(command)) {
    if (state.transmit && state.transmit->transmitting()) co_await state.transmit->restart_capture("solicitado pelo usuário");
  } else if (auto* muted = std::get_if<SetTransmitMuted>(&command)) {
    if (state.transmit && state.transmit->transmitting()) state.transmit->set_transmit_muted(muted->muted);
  } else if (auto* retry = std::get_if<RetryReception>(&command)) {
    // The viewing side restarts the leg's reception when its watchdog allows it (once per 5 s).
    if (state.reception && state.reception->leg(retry->stream)) co_await state.reception->retry(retry->stream);
    republish(state);
  } else if (auto* watch = std::get_if<Watch>(&command)) {
    if (!state.reception) {
      state.post_line(fmt::format(fmt::runtime(texts::kCannotWatch), label(state, watch->stream), "recepção indisponível"));
    } else {
      auto r = co_await state.reception->start_watching(watch->stream, watch->remote_control_mode);
      if (!r) {
        state.post_line(fmt::format(fmt::runtime(texts::kCannotWatch), label(state, watch->stream), r.error().to_string()));
        co_await state.reception->stop_watching(watch->stream, false);
      }
    }
  } else if (auto* stop = std::get_if<StopWatching>(&command)) {
    auto pending = std::ranges::find_if(state.pending_watches,
                                        [&](const PendingWatch& p) { return p.stream == stop->stream; });
    // A parked watch is looked for first. When there is one, dropping it is the whole job and the
    // reception side isn't asked to stop anything. `name` is a copy, so it outlives the erased
    // entry.
    if (pending != state.pending_watches.end()) {
      // The publisher has left: the label the watch had, else the name it was parked with.
      auto name = pending->status.publisher.empty() ? pending->publisher_name : pending->status.publisher;
      state.pending_watches.erase(pending);
      state.post_line(fmt::format(fmt::runtime(texts::kStoppedWaiting), name));
      republish(state);
    } else if (state.reception) {
      co_await state.reception->stop_watching(stop->stream, true);
      // Runs after the watch has stopped, so that no control request of ours stays on show for a
      // stream we no longer watch.
      status_drop_own_control_request(state.status, stop->stream);
      state.repaint();
    }
  } else if (auto* m = std::get_if<SetMuted>(&command)) {
    // The choice is written twice, to the working field and to the status that is shown, and the
    // two must stay equal. A parked watch takes it as well, but has no audio to notify. SetVolume
    // follows the same pattern.
    if (auto* leg = state.reception ? state.reception->leg(m->stream) : nullptr) {
      leg->muted = m->muted;
      leg->status.muted = m->muted;
      state.reception->audio_changed(m->stream);
    } else if (auto* p = pending_of(state, m->stream)) {
      p->muted = m->muted;
      p->status.muted = m->muted;
    }
    republish(state);
  } else if (auto* v = std::get_if<SetVolume>(&command)) {
    // Volume here is a fraction, unlike the mixer's percentages: 1.4 becomes 1.0 and -0.2 becomes
    // 0.0.
    float volume = std::clamp(v->volume, 0.0f, 1.0f);
    if (auto* leg = state.reception ? state.reception->leg(v->stream) : nullptr) {
      leg->volume = volume;
      leg->status.volume = volume;
      state.reception->audio_changed(v->stream);
    } else if (auto* p = pending_of(state, v->stream)) {
      p->volume = volume;
      p->status.volume = volume;
    }
    republish(state);
  } else if (auto* layer = std::get_if<SetLayer>(&command)) {
    if (auto* leg = state.reception ? state.reception->leg(layer->stream) : nullptr) {
      // The choice is stored and published before the send, so the list shows it without waiting
      // for the network. An empty height means automatic quality.
      leg->max_height = layer->max_height;
      leg->status.max_height = layer->max_height;
      republish(state);
      auto r = co_await send_to_server(state, CM{CM::SetLayer{SessionId{layer->stream}, layer->max_height}});
      if (!r) co_return std::unexpected(std::move(r.error()));
      auto choice = layer->max_height ? fmt::format(fmt::runtime(texts::kUpToHeight), *layer->max_height)
                                      : std::string(texts::kAutomatic);
      state.post_line(fmt::format(fmt::runtime(texts::kQualityOf), label(state, layer->stream), choice));
    } else {
      // With no live leg the height is only noted on the parked watch, and the server is not told.
      if (auto* p = pending_of(state, layer->stream)) p->status.max_height = layer->max_height;
      republish(state);
    }
  } else if (auto* whip = std::get_if<RequestWhipToken>(&command)) {
    auto r = co_await send_to_server(state, CM{CM::WhipToken{whip->color}});
    if (!r) co_return std::unexpected(std::move(r.error()));
  } else if (auto* share = std::get_if<RequestShareLink>(&command)) {
    // ShareToken carries no stream, so the stream is remembered here, and before the send, because
    // other work may run while it is awaited. A second request replaces the first.
    state.pending_share_link = share->stream;
    auto r = co_await send_to_server(state, CM{CM::ShareToken{}});
    if (!r) co_return std::unexpected(std::move(r.error()));
  } else if (auto* clip = std::get_if<SetClipSettings>(&command)) {
    // Nothing is written yet: both values are read by save_clip at the next save.
    state.clip_folder = clip->folder;
    state.clip_length = std::chrono::seconds(clip->seconds);
  } else if (auto* save = std::get_if<SaveClip>(&command)) {
    save_clip(state, save->target);
  } else if (auto* req = std::get_if<RequestControl>(&command)) {
    // Asking for control of a stream that isn't being watched starts the watch first, with remote
    // control mode on. If that fails, the user gets a line, the request is never sent, and the
    // session continues because the result is a success. An existing leg is left as it is.
    if (state.reception && !state.reception->leg(req->stream)) {
      auto r = co_await state.reception->start_watching(req->stream, true);
      if (!r) {
        state.post_line(fmt::format(fmt::runtime(texts::kCannotWatch), label(state, req->stream), r.error().to_string()));
        co_await state.reception->stop_watching(req->stream, false);
        co_return Result{};
      }
    }
    auto r = co_await send_to_server(state, CM{CM::ControlRequest{SessionId{req->stream}, req->kind}});
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Added only once the send has succeeded, so a request that never left is not shown as
    // waiting.
    status_add_own_control_request(state.status, req->stream, req->kind, state.clock.now());
    state.repaint();
    state.post_line(fmt::format(fmt::runtime(texts::kRequestSent), label(state, req->stream),
                                req->kind == protocol::ControlKind::Control ? texts::kKindControl : texts::kKindPlay));
  } else if (auto* grant = std::get_if<GrantControl>(&command)) {
    status_remove_control_request(state.status, grant->controller);
    state.repaint();
    // Grants are kept by the controller's session value, one entry each, so a later
    // SetControlPermissions overwrites this one and a revoke erases it.
    state.grants[grant->controller.value] = grant->permissions;
    auto r = co_await send_to_server(state, CM{CM::ControlGrant{grant->controller, grant->permissions}});
    if (!r) co_return std::unexpected(std::move(r.error()));
  } else if (auto* set = std::get_if<SetControlPermissions>(&command)) {
    state.grants[set->controller.value] = set->permissions;
    auto r = co_await send_to_server(state, CM{CM::ControlSet{set->controller, set->permissions}});
    if (!r) co_return std::unexpected(std::move(r.error()));
  } else if (auto* idle = std::get_if<SetControlIdleLimit>(&command)) {
    apply_control_idle_limit(state, idle->seconds);
  } else if (auto* refuse = std::get_if<RefuseControl>(&command)) {
    // Refusing is local: the request leaves the list on screen and no message is sent.
    status_remove_control_request(state.status, refuse->session);
    state.repaint();
  } else if (auto* revoke = std::get_if<RevokeControl>(&command)) {
    // A revoke that names a session also forgets its grant. One without a session goes to the
    // server for the whole stream and leaves `grants` alone.
    if (revoke->session) state.grants.erase(revoke->session->value);
    auto r = co_await send_to_server(state, CM{CM::ControlRevoke{SessionId{revoke->stream}, revoke->session}});
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  co_return Result{};
}

// A limit fixed by the environment wins over the user's setting for the whole run. Otherwise the
// new value is stored with `from_env` false, so that later changes are still accepted.
void apply_control_idle_limit(SessionState& state, std::uint32_t seconds) {
  if (state.control_idle.from_env) {
    core::log::debug("limite de ociosidade ignorado: fixado pelo ambiente", {{"secs", state.control_idle.seconds}});
    return;
  }
  state.control_idle = {seconds, false};
  status_set_control_idle(state.status, state.control_idle.duration());
  state.repaint();
}

// The member may have left while the clip was still buffered, so an unknown stream gets a label
// made from its number.
std::string clip_label(const SessionStatus& status, std::uint64_t stream) {
  for (const auto& m : status.members)
    if (m.session.value == stream) return m.name;
  return fmt::format(fmt::runtime(texts::kUnknownMember), stream);
}

// Collects the buffered packets of the own transmission or of a watched stream and hands them to
// the clip writer. The writer gets the expected value whole, so it also receives the reason when
// there is nothing to save. Only a failure to start the writer is posted from here.
void save_clip(SessionState& state, const command::ClipTarget& target) {
  const auto now = state.clock.now();
  // Starts out as the "no keyframe" error, which stays in place whenever a source exists but no
  // clip can be assembled from it. The paths below replace it with packets or with a more exact
  // reason.
  std::expected<decode::ClipSnapshot, std::string> snapshot = std::unexpected(std::string(texts::kClipNoKeyframe));
  std::string label;
  if (std::holds_alternative<command::OwnTransmission>(target)) {
    label = std::string(texts::kClipOwnLabel);
    auto* tx = state.transmit ? state.transmit->core() : nullptr;
    if (!tx) {
      snapshot = std::unexpected(std::string(texts::kClipNotTransmitting));
    } else {
      // The codec actually in use comes first, and the one from the requested preset serves only
      // while none is known.
      const auto codec = decode_codec(tx->codec.value_or(tx->request.preset.codec));
      if (auto s = decode::assemble_clip_packets(tx->clip, codec, now, state.clip_length)) snapshot = std::move(*s);
    }
  } else {
    const auto stream = std::get<command::ClipOfStream>(target).stream;
    auto* leg = state.reception ? state.reception->leg(stream) : nullptr;
    if (!leg) {
      snapshot = std::unexpected(std::string(texts::kClipNotWatched));
    } else {
      label = state.status.read([&](const SessionStatus& s) { return clip_label(s, stream); });
      // The viewer's buffer is keyed by the codec it was filled with.
      if (auto codec = decode::video_codec_from_index(leg->clip.layer)) {
        // Not reached when the buffer's index matches no known codec, and the "no keyframe" error
        // then stands.
        if (auto s = decode::assemble_clip_packets(leg->clip, *codec, now, state.clip_length)) snapshot = std::move(*s);
      }
    }
  }
  if (!state.start.start_clip_writer) {
    core::log::debug("clipe: nenhum gravador de clipes nesta execução");
    return;
  }
  auto started = state.start.start_clip_writer(std::move(snapshot), std::move(label), state.clip_folder,
                                               state.line_poster());
  if (!started) state.post_line(fmt::format(fmt::runtime(texts::kClipNotSaved), started.error()));
}

// Numbers, encodes and writes a batch in order, with no retry. Each event uses up a number even if
// it is then lost, so the other side may see gaps. With `next_input_seq` at 40 and three events of
// which the second is dropped, 40 and 42 are written, the next batch starts at 43 and
// `inputs_sent` grows by 2.
void write_input_events(WatchControlRecord& control, std::uint64_t stream,
                        std::vector<protocol::ControlMessage>& events, const ControlWriter& write, core::Instant at,
                        std::uint64_t sent_us, const TelemetrySink& telemetry) {
  for (auto& event : events) {
    auto seq = control.next_input_seq++;
    stamp_seq(event.body, seq);
    auto kind = event.kind_name();
    auto encoded = event.encode();
    if (!encoded) continue;
    auto channel = event.channel() == protocol::ControlChannel::ControlLossy ? client::kControlLossyChannel
                                                                              : client::kControlChannel;
    // An empty writer, as when the leg has no peer, counts as a channel that isn't ready: the
    // input is dropped with a debug line, not treated as an error.
    auto written = write ? write(channel, encoded->bytes) : std::expected<bool, client::PeerError>(false);
    if (!written) {
      core::log::debug("input not written", {{"err", written.error().to_string()}, {"msg", kind}});
      continue;
    }
    if (!*written) {
      core::log::debug("control channel not ready; input dropped", {{"stream", stream}, {"msg", kind}});
      continue;
    }
    // Counts each written input, whether or not it is then sampled. Unrecorded ones also skip the
    // telemetry below.
    ++control.inputs_sent;
    if (!records_input(event.body, seq)) continue;
    // Newest at the back, so the trim that follows removes the oldest and the list never keeps
    // more than kSentInputsKept entries.
    control.sent_inputs.push_back({at, seq, sent_us});
    while (control.sent_inputs.size() > kSentInputsKept) control.sent_inputs.pop_front();
    if (telemetry)
      telemetry(fmt::format(R"({{"kind":"input_tx","msg":"{}","seq":{},"stream":{},"t_sent_us":{}}})", kind, seq,
                            stream, sent_us));
  }
}

// Takes a batch only for a stream with a live leg that has a control record. Anything else is
// dropped without a message.
void forward_input_batch(SessionState& state, RemoteInputBatch batch) {
  auto* leg = state.reception ? state.reception->leg(batch.stream) : nullptr;
  if (!leg || !leg->control) return;
  // Both time stamps once per batch.
  auto at = state.clock.now();
  auto wall = state.clock.wall_now().time_since_epoch();
  // A wall clock set before 1970 gives a negative count, which would turn into a huge unsigned
  // number, so it is sent as 0.
  std::uint64_t micros = wall.count() < 0 ? 0 : static_cast<std::uint64_t>(
                                                    std::chrono::duration_cast<std::chrono::microseconds>(wall).count());
  ControlWriter write;
  if (leg->peer) {
    // The lambda holds a bare pointer to the leg's peer. That holds good because this function is
    // no coroutine and the writer is used up before it returns, so the leg can't go away in
    // between.
    write = [peer = &*leg->peer](std::size_t channel, std::span<const std::uint8_t> bytes) {
      return peer->send_data(channel, bytes);
    };
  }
  write_input_events(*leg->control, batch.stream, batch.events, write, at, micros, state.start.telemetry);
}

asio::awaitable<void> forward_cursor(SessionState& state, CursorUpdate update) {
  // Looked up again for each update, so cursor messages end as soon as the status no longer shows
  // a controller.
  auto controller = state.status.read([](const SessionStatus& s) { return has_control_permission(s); });
  if (!controller) co_return;
  co_await send_to_own_controller(state, *controller, update, "cursor not written");
}

// Goes to the controller named in the message, not to the one has_control_permission would pick.
// When no gamepad slot was free, the local user is told as well.
asio::awaitable<void> forward_controller_message(SessionState& state, ControllerMessage message) {
  if (auto* u = std::get_if<protocol::ControlMessage::GamepadUnavailable>(&message.message.body);
      u && u->reason == protocol::GamepadUnavailableReason::NoSlot) {
    state.post_line(fmt::format(fmt::runtime(texts::kNoPadSlot), member_label(state.status, message.controller)));
  }
  co_await send_to_own_controller(state, message.controller, message.message, "pad message not written");
}

asio::awaitable<Result> handle_outgoing_packet(SessionState& state, OutgoingPacket packet) {
  co_return co_await handle_direct_leg_event(state, std::move(packet));
}

// The session's periodic step: parked watches first, then the transmission, the reception and the
// direct legs. A failed send of the idle revoke returns at once, so the reception and direct legs
// get no tick that time.
asio::awaitable<Result> leg_tick(SessionState& state, core::Instant now) {
  // Pending watches older than 150 s.
  std::vector<PendingWatch> expired;
  std::erase_if(state.pending_watches, [&](PendingWatch& p) {
    // The limit itself counts as expired: a watch parked exactly kPendingWatchKept ago is removed.
    if (now - p.parked_at < kPendingWatchKept) return false;
    expired.push_back(std::move(p));
    return true;
  });
  for (const auto& p : expired) state.post_line(fmt::format(fmt::runtime(texts::kPendingGone), p.publisher_name));
  // The list is published once, after all removals, however many watches expired.
  if (!expired.empty()) republish(state);

  // The transmission's periodic work and the idle revoke.
  if (state.transmit && state.transmit->transmitting()) {
    // The call does the transmission's regular work each time. Only when it answers with an idle
    // time is there a controller to release.
    if (auto idle = state.transmit->periodic_tick(now)) {
      auto controller = state.status.read([](const SessionStatus& s) { return has_control_permission(s); });
      if (controller && state.room) {
        // Control is released here and the grant forgotten before the server is told, so a failed
        // send can't leave the idle controller in charge. The room is needed for the session id in
        // that message.
        state.transmit->release_idle_controller(now);
        state.grants.erase(controller->value);
        state.post_line(fmt::format(fmt::runtime(texts::kIdleRevoked), member_label(state.status, *controller),
                                    idle_text(*idle)));
        auto r = co_await send_to_server(state, CM{CM::ControlRevoke{state.room->own_session, *controller}});
        if (!r) co_return std::unexpected(std::move(r.error()));
      }
    }
  }
  if (state.reception) co_await state.reception->tick(now);
  co_return co_await direct_leg_tick(state, now);
}

}  // namespace tavimo::session

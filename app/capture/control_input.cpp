/*
 * Handles one data-channel message at a time for the host of a transmission. handle_control_data
 * works out who sent it, decodes it and sends it down one of three paths: a pong, a monitor switch
 * noted for later, or handle_input, which hands it to the injector and turns the outcome into a
 * reply. The permission list in the context decides what a sender may do. Lasting facts go into
 * ControlState, while findings for the current step go into ControlReport for the caller to act
 * on. panic_revoke_control stands apart and takes control back from everyone.
 */
#include "app/capture/control_input.hpp"

#include <fmt/format.h>

#include "app/capture/encoder_control.hpp"
#include "app/capture/leg_texts.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/overloaded.hpp"

namespace tavimo::capture {
namespace {

namespace lt = leg_texts;
using CM = protocol::ControlMessage;

// Times before 1970 become 0; a negative count cast to unsigned would otherwise turn into a huge
// timestamp.
std::uint64_t unix_micros(core::WallTime t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// The result points into `players`, so it lasts only as long as that vector stays unchanged. Null
// means the sender is not on the list at all, which differs from being listed with every
// permission off.
const protocol::ControlPermissions* permissions_of(const std::vector<protocol::Player>& players, SessionId sender) {
  for (const auto& p : players)
    if (p.session == sender) return &p.permissions;
  return nullptr;
}

// Overload resolution prefers the exact types over the generic lambda, so a new message body
// counts as not input until it gets its own line here.
bool is_input(const CM& m) {
  return std::visit(core::Overloaded{
                        [](const CM::KeyDown&) { return true; },
                        [](const CM::KeyUp&) { return true; },
                        [](const CM::MouseMove&) { return true; },
                        [](const CM::MouseAbs&) { return true; },
                        [](const CM::Button&) { return true; },
                        [](const CM::Wheel&) { return true; },
                        [](const CM::ReleaseAll&) { return true; },
                        [](const CM::Gamepad&) { return true; },
                        [](const CM::Text&) { return true; },
                        [](const auto&) { return false; },
                    },
                    m.body);
}

// Moves and pads are acknowledged every 8th sequence number; the rest always.
bool sampled_ack(const CM& m) {
  return std::holds_alternative<CM::MouseMove>(m.body) || std::holds_alternative<CM::MouseAbs>(m.body) ||
         std::holds_alternative<CM::Gamepad>(m.body);
}

// The `requires` test is settled at compile time for each body type, so bodies without a `seq`
// member compile too and yield 0.
std::uint32_t input_seq(const CM& m) {
  return std::visit(
      [](const auto& body) -> std::uint32_t {
        if constexpr (requires { body.seq; })
          return body.seq;
        else
          return 0;
      },
      m.body);
}

// Best effort: a message that can't be encoded is dropped silently and a failed send is only
// logged, so callers never see a reply fail.
void reply(ControlContext& ctx, SessionId to, const CM& message, std::string_view failure_log) {
  auto encoded = message.encode();
  if (!encoded) return;
  auto r = send_to_controller(ctx.peers, to, client::kControlChannel, encoded->bytes);
  if (!r) core::log::debug(failure_log, {{"err", r.error().to_string()}});
}

void handle_input(ControlContext& ctx, SessionId sender, const CM& message) {
  const auto* permissions = permissions_of(ctx.permissions, sender);
  if (permissions == nullptr) {
    ++ctx.state.ignored_control_messages;
    return;
  }
  const std::uint32_t allowed = allowed_kinds(*permissions);
  const auto& clock = ctx.host.clock();
  // Noted before the injector is consulted, so input that is later denied, refused or not injected
  // still counts as controller activity.
  if (permissions->keyboard || permissions->mouse) ctx.state.last_controller_input = clock.now();
  // Taken before apply, so the acknowledgement and the telemetry carry the moment just before
  // injection and leave out the time apply takes.
  const std::uint64_t t_inject = unix_micros(clock.wall_now());
  if (ctx.injector == nullptr) {
    core::log::debug("input not injected", {{"err", "sem injetor"}, {"msg", message.kind_name()}});
    return;
  }
  const auto outcome = ctx.injector->apply(sender, allowed, message);
  // Asked after each apply whatever its outcome, because taking the state clears it. Only the
  // sender of this input gets the reply; the report passes the change on to the rest of the step.
  if (auto elevated = ctx.injector->take_elevated_state()) {
    reply(ctx, sender, CM{CM::InputBlocked{*elevated == ElevatedState::Blocked}}, "input_blocked not written");
    ctx.report.elevated = elevated;
  }
  switch (outcome.kind) {
    case InjectOutcome::Kind::Injected: {
      const std::uint32_t seq = input_seq(message);
      // A mouse move with seq 16 is answered, 17 to 23 are not, and 24 is again. Leaving here also
      // skips the telemetry record, so both follow the same sampling.
      if (sampled_ack(message) && seq % 8 != 0) break;
      reply(ctx, sender, CM{CM::Injected{seq, t_inject}}, "injected ack not written");
      ctx.host.record_telemetry(input_rx_record(sender, seq, t_inject, message.kind_name()));
      break;
    }
    case InjectOutcome::Kind::NotAllowed:
      core::log::trace("input denied", {{"class", outcome.input_class}, {"msg", message.kind_name()}});
      break;
    case InjectOutcome::Kind::PadsUnavailable:
      if (auto pad = ctx.injector->pad_error_for_viewer(sender)) {
        const auto reason = pad->kind == PadError::Kind::DriverMissing ? protocol::GamepadUnavailableReason::NoDriver
                                                                       : protocol::GamepadUnavailableReason::Failed;
        reply(ctx, sender, CM{CM::GamepadUnavailable{reason}}, "gamepad_unavailable not written");
        ctx.report.gamepad_error = std::move(*pad);
      }
      break;
    case InjectOutcome::Kind::Refused: {
      // The first refusal creates the sender's gate, so one viewer's refusals don't use up
      // another's allowance. The fast result limits replies to the viewer, the slow one entries in
      // the report.
      auto [fast, slow] = session::two_rate_gate(ctx.state.refusal_gates[sender], clock.now());
      if (fast) reply(ctx, sender, CM{CM::InputRefused{outcome.refusal}}, "input_refused not written");
      if (slow) ctx.report.refused.emplace_back(sender, outcome.refusal);
      break;
    }
    case InjectOutcome::Kind::Failed:
      core::log::debug("input not injected", {{"err", outcome.error}, {"msg", message.kind_name()}});
      break;
  }
}

}  // namespace

std::string PadError::display() const {
  if (kind == Kind::DriverMissing) return std::string(lt::kPadDriverMissing);
  return fmt::format(fmt::runtime(lt::kPadFailure), failure);
}

// Each permission sets one bit: keyboard and gamepad without mouse give 1 + 65536 = 65537.
std::uint32_t allowed_kinds(const protocol::ControlPermissions& permissions) {
  return (permissions.keyboard ? kAllowKeyboard : 0) | (permissions.mouse ? kAllowMouse : 0) |
         (permissions.gamepad ? kAllowGamepad : 0);
}

std::string input_rx_record(SessionId from, std::uint32_t seq, std::uint64_t t_inject_us, std::string_view kind) {
  core::JsonWriter w;
  w.begin_object();
  w.key("kind").string("input_rx");
  w.key("from").integer(from.value);
  w.key("seq").integer(seq);
  w.key("t_inject_us").integer(t_inject_us);
  w.key("msg").string(kind);
  w.end_object();
  return w.take();
}

void handle_control_data(ControlContext& ctx, PeerSlot from, std::optional<SessionId> direct_viewer,
                         std::uint16_t channel_id, std::span<const std::uint8_t> data) {
  // Tested before counting, so `received` covers control channels only.
  const auto kind = ctx.peers.channel_kind(from, channel_id);
  if (kind != client::ChannelKind::Control && kind != client::ChannelKind::ControlLossy) return;
  ++ctx.report.received;

  SessionId sender;
  if (from.sfu) {
    // Without a complete sender id the message can't be attributed. Exactly 8 bytes pass and leave
    // an empty payload for decode to judge.
    if (data.size() < kRelaySenderBytes) {
      ++ctx.state.ignored_control_messages;
      return;
    }
    std::uint64_t id = 0;
    // The lowest byte comes first: 02 01 followed by six zeros gives 2 + 256 = 258. Widening each
    // byte before the shift matters, since shifting an int by 32 or more would be undefined.
    for (std::size_t i = 0; i < kRelaySenderBytes; ++i) id |= std::uint64_t(data[i]) << (8 * i);
    sender = SessionId{id};
    data = data.subspan(kRelaySenderBytes);
  } else {
    sender = direct_viewer.value_or(SessionId{});
  }

  auto decoded = CM::decode(data);
  if (!decoded) {
    core::log::debug("control message ignored", {{"err", decoded.error().message()}});
    return;
  }
  const CM& message = *decoded;
  // The permission test comes before the insert, so a sender without keyboard or mouse isn't
  // remembered and can still trigger the report once granted. Any decodable message counts, a ping
  // included, as this runs before the dispatch.
  if (const auto* p = permissions_of(ctx.permissions, sender);
      p && (p->keyboard || p->mouse) && ctx.state.controllers_heard.insert(sender).second)
    ctx.report.controller_reached = true;
  if (const auto* ping = std::get_if<CM::Ping>(&message.body)) {
    const auto host_us = unix_micros(ctx.host.clock().wall_now());
    reply(ctx, sender, CM{CM::Pong{ping->seq, ping->sent_us, host_us}}, "pong not written");
    return;
  }
  // The report holds one step value, so of several switches within one drive step the last one
  // wins.
  if (const auto* sw = std::get_if<CM::SwitchMonitor>(&message.body)) {
    const auto* permissions = permissions_of(ctx.permissions, sender);
    if (permissions != nullptr && (permissions->keyboard || permissions->mouse))
      ctx.report.monitor_switch = sw->step;
    else
      ++ctx.state.ignored_control_messages;
    return;
  }
  if (is_input(message)) {
    handle_input(ctx, sender, message);
    return;
  }
  core::log::debug("control message ignored on the publish leg", {{"msg", message.kind_name()}});
}

boost::asio::awaitable<std::expected<void, session::SessionError>> panic_revoke_control(session::TransmitHost& host,
                                                                                        ControlInjector* injector,
                                                                                        bool publishing) {
  auto own = host.own_session();
  if (!publishing || !own || host.own_players().empty()) {
    host.post_line(std::string(lt::kPanicNobody));
    co_return std::expected<void, session::SessionError>{};
  }
  // Held keys and buttons go up before the send is awaited, so they don't stay down while the
  // server is slow or when the send fails.
  if (injector != nullptr) injector->release_keyboard_mouse();
  host.post_line(std::string(lt::kPanicRevoked));
  co_return co_await host.send_to_server(protocol::ClientMessage{protocol::ClientMessage::ControlRevoke{*own, std::nullopt}});
}

}  // namespace tavimo::capture

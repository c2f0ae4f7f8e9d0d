/*
 * Lets a test run the transmit leg's event step without real connections. A test queues poll
 * results and sets canned answers on a ScriptedLeg, calls drive(), and then reads what the step
 * wrote, applied or requested from the recorded vectors and counters. Poll results are consumed
 * from the front of each peer's queue, while the leg, control and bandwidth states stay in the
 * ScriptedLeg, so successive drives continue from one another. Everything runs on the host's
 * single io_context, which run_on restarts for each piece of work.
 */
#pragma once
// Scripted peers, injector and leg actions for the transmit side's event rules: each peer answers its
// polls from a list, records what was written to it, and runs on the manual clock of a LegHost.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <map>
#include <utility>

#include "app/capture/control_input.hpp"
#include "app/capture/leg_events.hpp"
#include "app/capture/transmit_peers.hpp"
#include "leg_host.hpp"

namespace tavimo::capture::leg_testing {

using PollResult = std::expected<client::PeerOutput, client::PeerError>;

struct ScriptedPeer {
  std::deque<PollResult> script;  // an empty script answers a timeout at `idle_at`
  // One hour on the manual clock, so an idle peer's deadline lies far behind those a test sets in
  // seconds or milliseconds.
  core::Instant idle_at{std::chrono::hours(1)};
  std::map<std::uint16_t, client::ChannelKind> channels{{1, client::ChannelKind::Control},
                                                        {3, client::ChannelKind::ControlLossy}};
  std::optional<rtc::Mid> video_mid = rtc::Mid("0");
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> written;  // channel, bytes
  // Stays set after a failed write, so each later write fails too until the test clears it.
  std::optional<client::PeerError> write_error;
  bool channel_open = true;
  core::Duration longest_wait{};
  std::size_t polls = 0;

  void event(rtc::Event e) { script.push_back(client::PeerOutput::of_event(std::move(e))); }
  void timeout(core::Instant at) { script.push_back(client::PeerOutput::timeout(at)); }
  void closed() { script.push_back(client::PeerOutput::closed()); }
  void error(std::string text) { script.push_back(std::unexpected(client::PeerError::rtc(std::move(text)))); }
  // Control messages as written, without a relay prefix.
  std::vector<protocol::ControlMessage> messages(bool relayed = false) const {
    std::vector<protocol::ControlMessage> out;
    for (const auto& [channel, bytes] : written) {
      std::span<const std::uint8_t> body(bytes);
      // The relay prefix takes eight bytes. With `relayed` set, every recorded write must be at
      // least that long, as subspan requires; bytes that do not decode afterwards are left out of
      // the result.
      if (relayed) body = body.subspan(8);
      if (auto m = protocol::ControlMessage::decode(body)) out.push_back(*m);
    }
    return out;
  }
};

class ScriptedPeers final : public TransmitPeers {
public:
  std::optional<ScriptedPeer> sfu;
  std::deque<std::pair<DirectView, ScriptedPeer>> directs;  // references stay valid as viewers are added

  ScriptedPeer& add_direct(std::uint64_t epoch, std::uint64_t viewer, bool reported = true) {
    return directs.emplace_back(DirectView{epoch, protocol::SessionId{viewer}, reported, {}}, ScriptedPeer{}).second;
  }

  bool has_media_server() const override { return sfu.has_value(); }
  std::size_t direct_count() const override { return directs.size(); }
  DirectView direct(std::size_t i) const override { return directs.at(i).first; }
  boost::asio::awaitable<PollResult> poll_output(PeerSlot slot) override {
    auto& p = peer(slot);
    // Counted before the script is looked at, so polls answered by the idle timeout count as well.
    ++p.polls;
    if (p.script.empty()) co_return client::PeerOutput::timeout(p.idle_at);
    auto out = std::move(p.script.front());
    p.script.pop_front();
    co_return out;
  }
  std::expected<bool, client::PeerError> send_data(PeerSlot slot, std::size_t channel,
                                                   std::span<const std::uint8_t> bytes) override {
    auto& p = peer(slot);
    // An error takes precedence over a closed channel. The closed channel is no error: it reports
    // false, and in both cases nothing is recorded.
    if (p.write_error) return std::unexpected(*p.write_error);
    if (!p.channel_open) return false;
    // The bytes are copied because the span belongs to the caller and may be gone by the time the
    // test reads `written`.
    p.written.emplace_back(channel, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return true;
  }
  core::Duration take_longest_send_wait(PeerSlot slot, core::Instant) override {
    // Reading the wait also resets it to zero, so a value set by the test is reported once.
    return std::exchange(peer(slot).longest_wait, core::Duration::zero());
  }
  client::ChannelKind channel_kind(PeerSlot slot, std::uint16_t id) const override {
    // peer() is not const, since the other overrides change the script through it; the cast lets
    // this const lookup share it and nothing is modified here.
    const auto& channels = const_cast<ScriptedPeers*>(this)->peer(slot).channels;
    auto it = channels.find(id);
    return it == channels.end() ? client::ChannelKind::Other : it->second;
  }
  std::optional<rtc::Mid> video_mid(PeerSlot slot) const override {
    return const_cast<ScriptedPeers*>(this)->peer(slot).video_mid;
  }

  // `sfu` must hold a peer before a slot with `slot.sfu` is used, because the optional is
  // dereferenced unchecked. A direct index out of range throws from at().
  ScriptedPeer& peer(PeerSlot slot) { return slot.sfu ? *sfu : directs.at(slot.index).second; }
};

// Applies nothing; answers from a per-kind table and records what reached it.
class ScriptedInjector final : public ControlInjector {
public:
  std::vector<std::pair<protocol::SessionId, protocol::ControlMessage>> applied;
  std::vector<std::uint32_t> masks;
  // The same answer is given to each apply() until the test replaces it.
  InjectOutcome outcome;
  std::deque<ElevatedState> elevated;
  std::optional<PadError> pad_error;
  std::size_t releases = 0;

  InjectOutcome apply(protocol::SessionId sender, std::uint32_t allowed, const protocol::ControlMessage& m) override {
    applied.emplace_back(sender, m);
    masks.push_back(allowed);
    return outcome;
  }
  std::optional<ElevatedState> take_elevated_state() override {
    if (elevated.empty()) return std::nullopt;
    auto e = elevated.front();
    elevated.pop_front();
    return e;
  }
  // The viewer is ignored: whoever asks first takes the error, and later calls get nothing until
  // the test sets it again.
  std::optional<PadError> pad_error_for_viewer(protocol::SessionId) override { return std::exchange(pad_error, {}); }
  void release_keyboard_mouse() override { ++releases; }
};

class RecordingActions final : public LegActions {
public:
  std::vector<std::vector<LostConnection>> fallbacks;
  std::optional<session::SessionError> fallback_error;
  std::size_t stops = 0;
  std::vector<std::int8_t> switches;
  std::size_t cursor_restarts = 0;

  boost::asio::awaitable<std::expected<void, session::SessionError>> fall_back_to_sfu(
      std::vector<LostConnection> lost) override {
    fallbacks.push_back(std::move(lost));
    // The lost connections are recorded above, before this check, so a fallback that fails still
    // shows up in `fallbacks`.
    if (fallback_error) co_return std::unexpected(*fallback_error);
    co_return std::expected<void, session::SessionError>{};
  }
  boost::asio::awaitable<void> stop_transmission() override {
    ++stops;
    co_return;
  }
  void switch_monitor(std::int8_t step) override { switches.push_back(step); }
  void restart_cursor_reader() override { ++cursor_restarts; }
};

// Runs an awaitable to its end on the host's io_context.
template <class T>
T run_on(LegHost& host, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(host.io, std::move(work), boost::asio::use_future);
  // run() leaves the io_context stopped when it runs out of work, and a stopped context would
  // return from the next run() at once. Without the restart the second call on the same host would
  // never start its coroutine, and get() would wait forever.
  host.io.restart();
  host.io.run();
  // get() also rethrows an exception that left the coroutine, so it surfaces in the calling test.
  return future.get();
}

// A whole leg around scripted peers, for one drive step at a time.
struct ScriptedLeg {
  LegHost host;
  ScriptedPeers peers;
  RecordingActions actions;
  ScriptedInjector injector;
  LegEventState state;
  ControlState control;
  BandwidthState bandwidth;
  EncoderPlan encoders;
  bool remote_control = false;

  // Puts the host's status into a started transmission first, with a single 6000 kbps layer that
  // matches the preset's rate.
  ScriptedLeg() {
    encoders.ladder = {{"1080", 1920, 1080, 6000}};
    encoders.encoder_name = "x264enc";
    encoders.preset_kbps = 6000;
    session::TransmissionStart start;
    session::status_transmission_started(host.status(), std::move(start));
  }

  std::expected<std::optional<core::Instant>, session::SessionError> drive() {
    // Built anew for each step, so fields changed between two drives are picked up. The coroutine
    // finishes inside run_on, before `ctx` goes out of scope.
    LegEventsContext ctx{host, peers, actions, state, control, &injector, bandwidth, encoders, nullptr, remote_control};
    return run_on(host, drive_leg_events(ctx));
  }
};

// Control message bytes, optionally behind a relay prefix naming `sender`.
inline std::vector<std::uint8_t> control_bytes(const protocol::ControlMessage& m,
                                               std::optional<std::uint64_t> sender = std::nullopt) {
  // The encode result is dereferenced unchecked, so the message must be one that can be encoded.
  auto body = m.encode()->bytes;
  if (!sender) return body;
  return protocol::relay_frame(protocol::SessionId{*sender}, body);
}

inline rtc::Event channel_data(std::uint16_t id, std::vector<std::uint8_t> bytes) {
  return rtc::events::ChannelData{id, true, std::move(bytes)};
}

}  // namespace tavimo::capture::leg_testing

#pragma once
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Recording stand-ins for the publishing and viewing sides: every call is noted in a shared journal, and
// each side notes its own release, so tests see what the session asked and in which order it let go.
#include <atomic>
#include <utility>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/session/reception.hpp"
#include "app/session/session_utils.hpp"
#include "app/session/transmit_side.hpp"

namespace tavimo::session::testing {

struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;

  void note(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return entries;
  }
  bool has(const std::string& entry) {
    std::lock_guard lock(mutex);
    for (const auto& e : entries)
      if (e == entry) return true;
    return false;
  }
};

// Notes "<name> released" when the last copy of the callable goes.
struct ReleaseMark {
  std::shared_ptr<Journal> journal;
  std::string name;
  ~ReleaseMark() {
    if (journal) journal->note(name + " released");
  }
};

inline std::function<void()> marked_notifier(std::shared_ptr<Journal> journal, std::string name) {
  auto mark = std::make_shared<ReleaseMark>();
  mark->journal = std::move(journal);
  mark->name = std::move(name);
  return [mark] {};
}

class FakeTransmitSide final : public TransmitSide {
public:
  FakeTransmitSide(TransmitHost& host, std::shared_ptr<Journal> journal) : host_(host), journal_(std::move(journal)) {}
  ~FakeTransmitSide() override {
    // Whether the status cell was already closed when the side went.
    journal_->note(std::string("transmit released, status ") + (host_.status() ? "open" : "closed"));
  }

  std::optional<TransmissionCore> running;
  // Runs on the session thread after each start (a test gives the transmission its peer or settings).
  std::function<void(TransmitHost&, TransmissionCore&)> on_start;
  // Work of the start on the blocking pool (a pipeline that takes its time to start); none: none.
  std::function<void()> blocking_start;
  // Each room-loop pass's live-change step while transmitting: the packets it hands to the writer.
  std::function<std::vector<OutgoingPacket>(TransmitHost&, TransmissionCore&)> on_advance;
  // The media server's answer; without it every answer is taken.
  std::function<std::expected<void, SessionError>(TransmissionCore&, std::string_view)> on_answer;

  TransmissionCore* core() override { return running ? &*running : nullptr; }
  boost::asio::awaitable<std::expected<void, SessionError>> start_transmission(TransmitRequest request,
                                                                               protocol::ColorSpec) override {
    journal_->note("start_transmission");
    if (blocking_start) {
      co_await host_.run_blocking(blocking_start);
      journal_->note("start_transmission done");
    }
    running.emplace();
    running->request = std::move(request);
    if (on_start) on_start(host_, *running);
    co_return std::expected<void, SessionError>{};
  }
  boost::asio::awaitable<void> stop_transmission(bool send_unpublish) override {
    journal_->note(std::string("stop_transmission ") + (send_unpublish ? "unpublish" : "quiet"));
    running.reset();
    co_return;
  }
  protocol::ColorSpec effective_stream_color(const TransmitRequest&) override { return {}; }
  // The adjustment of a user's start; none: unchanged.
  std::function<TransmitRequest(TransmitRequest)> adjust;
  TransmitRequest effective_transmit_options(TransmitRequest request) override {
    return adjust ? adjust(std::move(request)) : request;
  }
  // Drives the transmission's peers (a test that lets media flow); none: nothing to drive.
  std::function<std::optional<core::Instant>(TransmitHost&, TransmissionCore&)> on_event;
  boost::asio::awaitable<std::expected<std::optional<core::Instant>, SessionError>> handle_event() override {
    if (on_event && running) co_return on_event(host_, *running);
    co_return std::nullopt;
  }
  // The controller's inactivity the tick reports; none: no idle controller.
  std::function<std::optional<core::Duration>(core::Instant)> on_tick;
  std::optional<core::Duration> periodic_tick(core::Instant now) override {
    if (on_tick) return on_tick(now);
    return std::nullopt;
  }
  std::expected<bool, client::PeerError> send_to_controller(SessionId, bool, std::span<const std::uint8_t>) override {
    return false;
  }
  std::expected<void, SessionError> answer_accepted(std::string_view sdp) override {
    journal_->note("answer_accepted");
    if (on_answer && running) return on_answer(*running, sdp);
    return {};
  }
  // A direct viewer's answer; without it every answer is taken and the pipeline counts as started.
  std::function<std::expected<bool, SessionError>(TransmissionCore&, std::uint64_t, std::string_view)> on_direct_answer;
  std::expected<bool, SessionError> answer_accepted_direct(std::uint64_t epoch, std::string_view sdp) override {
    journal_->note("answer_accepted_direct " + std::to_string(epoch));
    if (on_direct_answer && running) return on_direct_answer(*running, epoch, sdp);
    return false;
  }
  std::expected<void, SessionError> start_pipeline() override {
    journal_->note("start_pipeline");
    return {};
  }
  std::optional<BusMessage> try_take_bus_message() override { return std::nullopt; }
  bool has_bus() override { return false; }
  void request_live_change(std::uint64_t, std::uint64_t, TransmitRequest) override { journal_->note("request_live_change"); }
  void cancel_live_change() override { journal_->note("cancel_live_change"); }
  boost::asio::awaitable<std::vector<session::OutgoingPacket>> advance_live_change() override {
    if (on_advance && running) co_return on_advance(host_, *running);
    co_return std::vector<session::OutgoingPacket>{};
  }
  void confirm_live_change(const protocol::PublicationState&) override {}
  void apply_live_change(std::uint64_t, std::uint64_t, std::string) override {}
  void switch_monitor(std::int8_t step) override { journal_->note("switch_monitor " + std::to_string(step)); }
  boost::asio::awaitable<void> restart_capture(std::string reason) override {
    journal_->note("restart_capture " + reason);
    co_return;
  }
  void set_cursor_choice(bool) override {}
  boost::asio::awaitable<std::expected<void, SessionError>> panic_revoke_control() override {
    journal_->note("panic_revoke_control");
    co_return std::expected<void, SessionError>{};
  }
  // "players_changed 7:km 9:g since 5": each player with its permissions, and the controlled-since time
  // (whole seconds of the clock) when one is set.
  boost::asio::awaitable<void> players_changed(std::vector<protocol::Player> players) override {
    std::string entry = "players_changed";
    for (const auto& p : players) {
      entry += " " + std::to_string(p.session.value) + ":";
      if (p.permissions.keyboard) entry += "k";
      if (p.permissions.mouse) entry += "m";
      if (p.permissions.gamepad) entry += "g";
    }
    if (running && running->controlled_since)
      entry += " since " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              running->controlled_since->time_since_epoch())
                                              .count());
    journal_->note(std::move(entry));
    co_return;
  }
  boost::asio::awaitable<void> set_capture_cursor_visible(bool remote_controlled) override {
    journal_->note(std::string("remote controlled ") + (remote_controlled ? "1" : "0"));
    co_return;
  }
  void ensure_cursor_reader() override { journal_->note("ensure_cursor_reader"); }
  void stop_cursor_reader() override { journal_->note("stop_cursor_reader"); }
  void reset_virtual_pads() override { journal_->note("reset_virtual_pads"); }
  void release_idle_controller(core::Instant) override { journal_->note("release_idle_controller"); }
  void note_direct_watchers() override { journal_->note("note_direct_watchers"); }
  std::optional<std::pair<EgressLimit, std::uint32_t>> clamp_egress_bitrate() override { return std::nullopt; }
  void select_viewer_layer(std::uint64_t, std::optional<std::uint32_t>) override {}
  MixerCommandOutcome set_mixer(std::uint64_t, std::uint64_t, settings::MixerConfig) override { return {}; }
  void set_transmit_muted(bool muted) override { journal_->note(std::string("set_transmit_muted ") + (muted ? "1" : "0")); }
  // The room loop's mixer sync: the passes that synced it, and the status the next take hands out.
  std::atomic<int> mixer_syncs{0};
  std::optional<MixerStatus> pending_mixer_status;
  void sync_mixer_request() override { ++mixer_syncs; }
  std::optional<MixerStatus> take_mixer_status() override { return std::exchange(pending_mixer_status, std::nullopt); }

private:
  TransmitHost& host_;
  std::shared_ptr<Journal> journal_;
};

class FakeReception final : public Reception {
public:
  FakeReception(WatchHost& host, std::shared_ptr<Journal> journal) : host_(host), journal_(std::move(journal)) {}
  ~FakeReception() override {
    journal_->note(std::string("reception released, status ") + (host_.status() ? "open" : "closed"));
  }

  std::map<std::uint64_t, WatchLegCore> legs;
  std::vector<std::map<std::uint64_t, WatchLegCore>::node_type> retired_;  // in place: their peers do not move
  // A start that fails with this error.
  std::optional<SessionError> refuse;
  // Runs on the session thread after each start (a test gives the leg its attempt or peer).
  std::function<void(WatchHost&, WatchLegCore&)> on_watch;

  WatchLegCore* leg(std::uint64_t stream) override {
    auto it = legs.find(stream);
    return it == legs.end() ? nullptr : &it->second;
  }
  std::vector<std::uint64_t> streams() const override {
    std::vector<std::uint64_t> out;
    for (const auto& [k, v] : legs) out.push_back(k);
    return out;
  }
  boost::asio::awaitable<std::expected<void, SessionError>> start_watching(std::uint64_t stream, bool rc) override {
    journal_->note("start_watching " + std::to_string(stream));
    if (refuse) co_return std::unexpected(*refuse);
    auto& leg = legs[stream];
    leg.stream = stream;
    leg.remote_control_mode = rc;
    leg.began = host_.clock().now();
    leg.status.stream = stream;
    leg.attempt = 1;  // the epoch comes with the route
    // The publisher's identity, as the viewing side keeps it for a resume.
    host_.status().read([&](const SessionStatus& s) {
      for (const auto& m : s.members)
        if (m.session.value == stream) {
          leg.identity_key = member_identity_key(m);
          leg.publisher_name = m.name;
        }
    });
    if (on_watch) on_watch(host_, leg);
    co_return std::expected<void, SessionError>{};
  }
  boost::asio::awaitable<void> resume_watching(PendingWatch pending) override {
    journal_->note("resume_watching " + std::to_string(pending.stream) + " volume " +
                   std::to_string(static_cast<int>(pending.volume * 100)) + (pending.muted ? " muted" : "") +
                   (pending.status.max_height ? " up to " + std::to_string(*pending.status.max_height) : ""));
    co_return;
  }
  boost::asio::awaitable<void> stop_watching(std::uint64_t stream, bool send_unwatch) override {
    journal_->note("stop_watching " + std::to_string(stream) + (send_unwatch ? " unwatch" : ""));
    legs.erase(stream);
    co_return;
  }
  boost::asio::awaitable<void> stop_all_watching() override {
    journal_->note("stop_all_watching");
    // Kept until the side goes: a test's poll of a leg's peer may still be pending on the loop.
    while (!legs.empty()) retired_.push_back(legs.extract(legs.begin()));
    co_return;
  }
  void drop_leg(std::uint64_t stream) override { legs.erase(stream); }
  // Drives a leg's peer (a test that lets media flow); none: nothing to drive.
  std::function<std::optional<core::Instant>(WatchHost&, WatchLegCore&)> on_event;
  boost::asio::awaitable<std::expected<std::optional<core::Instant>, SessionError>> handle_event(
      std::uint64_t stream) override {
    auto* l = leg(stream);
    if (on_event && l) co_return on_event(host_, *l);
    co_return std::nullopt;
  }
  void release_due(core::Instant) override {}
  std::optional<core::Instant> next_deadline() const override { return std::nullopt; }
  boost::asio::awaitable<void> tick(core::Instant) override {
    host_.prune_own_control_requests();
    co_return;
  }
  boost::asio::awaitable<void> retry(std::uint64_t stream) override {
    journal_->note("retry " + std::to_string(stream));
    co_return;
  }
  void audio_changed(std::uint64_t stream) override { journal_->note("audio_changed " + std::to_string(stream)); }

private:
  WatchHost& host_;
  std::shared_ptr<Journal> journal_;
};

}  // namespace tavimo::session::testing

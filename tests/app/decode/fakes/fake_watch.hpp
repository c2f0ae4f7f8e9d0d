/*
 * Lets a test run reception coroutines on one io_context, in the calling thread, with answers
 * taken from public fields. The test sets those fields and queues peer steps first, then passes a
 * coroutine to run_on, which turns the loop until it ends, and last reads the lists and counters.
 * The host keeps references to the io_context and the clock, and the peer to the clock, so those
 * must outlive them.
 */
#pragma once
// Stand-ins for the reception's surroundings: a WatchHost that records what the reception asks of the
// session, and a scripted WatchPeer that yields a list of outputs.
// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/decode/watch_peer.hpp"
#include "app/session/reception.hpp"
#include "app/session/session_utils.hpp"
#include "core/clock.hpp"

namespace tavimo::decode::fakes {

class FakeWatchHost final : public session::WatchHost {
public:
  explicit FakeWatchHost(boost::asio::io_context& io, const core::Clock& clock)
      : io_(io), clock_(clock), writer_(std::make_shared<session::StatusCell>()) {}

  // What the reception did.
  std::vector<std::string> lines;
  std::vector<protocol::ClientMessage> sent;
  std::vector<std::string> telemetry;
  int publications = 0;
  int repaints = 0;
  // What the session answers.
  std::optional<session::SessionId> own{session::SessionId{1}};
  std::map<std::uint64_t, std::string> members;  // stream -> name
  std::set<std::uint64_t> low_latency_streams;
  bool ws_open = true;
  // Sends of these kinds (by tag, "watch") fail with this error.
  std::map<std::string, session::SessionError, std::less<>> failing_sends;
  std::uint64_t resume_events = 0;
  core::Duration clip = std::chrono::seconds{30};
  std::shared_ptr<std::atomic<int>> soon_repaints = std::make_shared<std::atomic<int>>(0);

  boost::asio::any_io_executor executor() override { return io_.get_executor(); }
  const core::Clock& clock() const override { return clock_; }
  boost::asio::awaitable<std::expected<void, session::SessionError>> send_to_server(
      protocol::ClientMessage message) override {
    // The tag is read before the message is moved into `sent`. The message is recorded whether or
    // not the send fails, so sent_tags also lists failed sends. As an Asio awaitable starts
    // lazily, nothing is recorded until the result is awaited.
    auto it = failing_sends.find(message.tag());
    sent.push_back(std::move(message));
    if (it != failing_sends.end()) co_return std::unexpected(it->second);
    co_return std::expected<void, session::SessionError>{};
  }
  bool websocket_open() const override { return ws_open; }
  void post_line(std::string text) override { lines.push_back(std::move(text)); }
  std::string member_label(session::SessionId session) override {
    auto it = members.find(session.value);
    // The lookup uses the session's value. With no entry for 9 the label is "membro 9", so a test
    // can tell a named member from an unknown one.
    return it != members.end() ? it->second : fmt::format("membro {}", session.value);
  }
  std::optional<session::SessionId> own_session() const override { return own; }
  session::StatusWriter& status() override { return writer_; }
  void repaint_now() override { ++repaints; }
  std::function<void()> repaint_soon() override {
    // The callback shares ownership of the counter instead of pointing at the host, so it may be
    // called after the host is gone, and the atomic allows calls from another thread.
    return [n = soon_repaints] { ++*n; };
  }
  std::function<void()> waker() override {
    return [] {};
  }
  void publish_watching_list() override { ++publications; }
  void prune_own_control_requests() override {}
  session::SocketReaders spawn_socket_readers(std::vector<client::UdpSocketHandle> sockets, session::Leg leg) override {
    // The real session function does this work: readers run on the host's io_context and feed the
    // host's own queue.
    return session::spawn_socket_readers(io_.get_executor(), std::move(sockets), leg, datagrams_);
  }
  boost::asio::awaitable<std::expected<rtc::IpAddress, std::error_code>> discover_local_address(
      std::vector<protocol::IceServer>) override {
    // Answers loopback at once, with no lookup and whatever servers are given.
    co_return rtc::IpAddress::v4(127, 0, 0, 1);
  }
  rtc::PeerConfig rtc_media_config() override { return {}; }
  bool media_ipv4_only() const override { return true; }
  core::Duration clip_length() const override { return clip; }
  // Counts up before returning, so the first event is 1; a test that sets resume_events to 10 gets
  // 11 next.
  std::uint64_t next_resume_event() override { return ++resume_events; }
  session::LoopSender<session::RemoteInputBatch> input_sender() override { return {}; }
  void record_telemetry(std::string record) override { telemetry.push_back(std::move(record)); }
  std::string host_stats_json(const protocol::HostStatsWindow&) override { return "{}"; }
  std::shared_ptr<void> raise_timer_resolution() override { return nullptr; }
  bool stream_low_latency(std::uint64_t stream) const override { return low_latency_streams.contains(stream); }

  // The tags of the messages sent, in order.
  std::vector<std::string> sent_tags() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.emplace_back(m.tag());
    return out;
  }

private:
  boost::asio::io_context& io_;
  const core::Clock& clock_;
  session::StatusWriter writer_;
  // This initializer reads io_, and members are initialized in declaration order, so io_ must stay
  // declared above it.
  session::DatagramQueue datagrams_ =
      std::make_shared<session::LoopQueue<session::Datagram>>(io_.get_executor(), session::kDatagramQueue);
};

// Yields its script, one output a poll; then a timeout a second after the clock's now.
class ScriptedPeer final : public WatchPeer {
public:
  explicit ScriptedPeer(const core::Clock& clock) : clock_(clock) {}

  // One scripted answer. An error wins over `closed`, and `closed` wins over the event; a step
  // with none of them set counts as closed.
  struct Step {
    std::optional<rtc::Event> event;
    bool closed = false;
    std::optional<client::PeerError> error;
  };
  std::deque<Step> script;
  std::map<std::uint8_t, rtc::Codec> codecs{{96, rtc::Codec::H264}, {111, rtc::Codec::Opus}};
  std::map<std::uint16_t, client::ChannelKind> channels{{0, client::ChannelKind::Control},
                                                        {1, client::ChannelKind::ControlLossy}};
  bool both_open = false;
  std::optional<std::string> audio{"1"};
  bool relayed = false;
  int keyframe_requests = 0;
  std::vector<std::vector<std::uint8_t>> data_sent;

  // Queues an event step. For a close or an error, a test pushes a Step onto `script` itself.
  void add(rtc::Event e) { script.push_back({std::move(e), false, std::nullopt}); }

  std::optional<rtc::Codec> codec_of_payload(std::uint8_t pt) const override {
    auto it = codecs.find(pt);
    if (it == codecs.end()) return std::nullopt;
    return it->second;
  }
  std::optional<rtc::PayloadParams> codec_params(std::uint8_t) const override { return std::nullopt; }
  bool request_keyframe() override {
    ++keyframe_requests;
    return true;
  }
  boost::asio::awaitable<std::expected<client::PeerOutput, client::PeerError>> poll_output(core::Duration) override {
    // The requested wait is ignored and no time passes here. With the clock at 5 s the answer is a
    // timeout at 6 s, and it stays 6 s until something advances the clock.
    if (script.empty()) co_return client::PeerOutput::timeout(clock_.now() + std::chrono::seconds{1});
    // The step is moved out before pop_front destroys its place in the queue.
    auto step = std::move(script.front());
    script.pop_front();
    if (step.error) co_return std::unexpected(std::move(*step.error));
    if (step.closed || !step.event) co_return client::PeerOutput::closed();
    co_return client::PeerOutput::of_event(std::move(*step.event));
  }
  std::expected<bool, client::PeerError> send_data(std::size_t, std::span<const std::uint8_t> bytes) override {
    // Copies the bytes, since the span belongs to the caller. The channel id is not kept, so a
    // test sees the payloads and their order but not their channel.
    data_sent.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  client::ChannelKind channel_kind(std::uint16_t id) const override {
    auto it = channels.find(id);
    // Ids outside the table, such as 2 by default, are Other.
    return it == channels.end() ? client::ChannelKind::Other : it->second;
  }
  bool control_channels_open() const override { return both_open; }
  std::optional<std::string> audio_mid() const override { return audio; }
  bool is_relayed() const override { return relayed; }

private:
  const core::Clock& clock_;
};

// Runs one awaitable to its end on `io` and gives its value.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // Optional, so T needs no default constructor and a task that threw leaves it empty.
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
                        [&](std::exception_ptr e) {
                          failure = e;
                          done = true;
                        });
  // An io_context that ran out of work is stopped, and run_one would then return at once without
  // running anything. The restart makes repeated calls on one `io` possible. The task must be able
  // to finish from work on `io` alone, because the loop ends only at completion.
  io.restart();
  while (!done) io.run_one();
  // Rethrown before the result is read, since there is no value after a failure.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// A separate overload because std::optional<void> does not exist; overload resolution prefers this
// non-template for awaitable<void>.
inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavimo::decode::fakes

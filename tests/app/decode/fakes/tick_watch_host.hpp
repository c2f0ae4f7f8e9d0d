/*
 * Gives tests of the reception tick a host and a peer whose answers are fixed or read from public
 * fields, with no loop turning. What the tick posts, publishes, prunes or writes ends up in lists
 * and counters that the test reads afterwards. The clock is held by reference and must outlive the
 * host.
 */
#pragma once
// A WatchHost for the reception tick that records what the reception tick asks of it, and a TickPeer with settable channels.
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "app/decode/reception_tick.hpp"
#include "app/session/reception.hpp"

namespace tavimo::decode::fakes {

class TickWatchHost final : public session::WatchHost {
public:
  explicit TickWatchHost(const core::Clock& clock) : clock_(clock) {}

  std::vector<std::string> lines;
  std::vector<std::string> telemetry;
  int published = 0;
  int prunes = 0;
  // Returned as is for whatever window is asked about, so a test can recognise this text in the
  // tick's output.
  std::string host_stats_text = R"({"window_ms":1000})";
  std::function<void()> on_publish;  // what a publication does besides being counted

  boost::asio::any_io_executor executor() override { return io_.get_executor(); }
  const core::Clock& clock() const override { return clock_; }
  boost::asio::awaitable<std::expected<void, session::SessionError>> send_to_server(protocol::ClientMessage) override {
    // Reports success and drops the message, so a test on this host cannot see what was sent to
    // the server.
    co_return std::expected<void, session::SessionError>{};
  }
  bool websocket_open() const override { return true; }
  void post_line(std::string text) override { lines.push_back(std::move(text)); }
  // Session 3 is labelled "m3"; there is no table of names here.
  std::string member_label(session::SessionId session) override { return "m" + std::to_string(session.value); }
  std::optional<session::SessionId> own_session() const override { return std::nullopt; }
  session::StatusWriter& status() override { return writer_; }
  void repaint_now() override {}
  std::function<void()> repaint_soon() override { return [] {}; }
  std::function<void()> waker() override { return [] {}; }
  void publish_watching_list() override {
    // Counted before the hook runs, so the hook sees a count that includes the current
    // publication.
    ++published;
    // Calling an empty std::function throws, and the hook is empty unless a test sets it.
    if (on_publish) on_publish();
  }
  void prune_own_control_requests() override { ++prunes; }
  session::SocketReaders spawn_socket_readers(std::vector<client::UdpSocketHandle>, session::Leg) override {
    return {};
  }
  boost::asio::awaitable<std::expected<rtc::IpAddress, std::error_code>> discover_local_address(
      std::vector<protocol::IceServer>) override {
    // Address discovery fails here at once, so code under test takes its error path if it asks.
    co_return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  rtc::PeerConfig rtc_media_config() override { return {}; }
  bool media_ipv4_only() const override { return false; }
  core::Duration clip_length() const override { return std::chrono::seconds{30}; }
  // The first number handed out is 1.
  std::uint64_t next_resume_event() override { return ++resumes_; }
  session::LoopSender<session::RemoteInputBatch> input_sender() override { return {}; }
  void record_telemetry(std::string record) override { telemetry.push_back(std::move(record)); }
  std::string host_stats_json(const protocol::HostStatsWindow&) override { return host_stats_text; }
  std::shared_ptr<void> raise_timer_resolution() override { return nullptr; }

private:
  const core::Clock& clock_;
  // Exists to provide an executor. Nothing in this class runs it, so work posted there stays
  // queued.
  boost::asio::io_context io_;
  session::StatusWriter writer_;
  std::uint64_t resumes_ = 0;
};

class FakeTickPeer final : public TickPeer {
public:
  bool is_connected = true;
  // The two channel flags are independent: setting `both` does not set `control`, so a test that
  // wants a consistent open state sets both fields.
  bool control = false;
  bool both = false;
  // What a write answers: true written, false not written, or an error text.
  std::expected<bool, std::string> write_answer = true;
  std::vector<std::vector<std::uint8_t>> sent;
  int keyframe_requests = 0;

  // Every payload type counts as H.264, with no parameters known.
  std::optional<rtc::Codec> codec_of_payload(std::uint8_t) const override { return rtc::Codec::H264; }
  std::optional<rtc::PayloadParams> codec_params(std::uint8_t) const override { return std::nullopt; }
  bool request_keyframe() override {
    ++keyframe_requests;
    return true;
  }
  bool connected() const override { return is_connected; }
  bool control_open() const override { return control; }
  bool control_channels_open() const override { return both; }
  std::expected<bool, std::string> send_control(std::span<const std::uint8_t> bytes) override {
    // Recorded before the answer is given, so a write that reports false or an error is in `sent`
    // as well. The bytes are copied because the span belongs to the caller.
    sent.emplace_back(bytes.begin(), bytes.end());
    return write_answer;
  }
};

}  // namespace tavimo::decode::fakes

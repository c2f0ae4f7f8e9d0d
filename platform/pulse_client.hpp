#pragma once
// PulseAudio in place of the Windows audio endpoints and sessions: endpoints are sinks (id = sink name),
// audio sessions are sink-inputs. One connection per owner, over libpulse's threaded main loop; every call
// waits at most the connection's time limit, and failures come back as texts. libpulse stays inside
// pulse_client.cpp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::platform {

inline constexpr std::chrono::milliseconds kPulseCallTimeout{3000};

struct PulseServerInfo {
  std::string server_name;
  std::string server_version;
  std::string default_sink;  // empty when the server has none
  std::string default_source;
};

struct PulseSink {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::string sample_format;  // libpulse's names: "float32le", "s16le", ...
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  std::vector<std::string> channel_map;  // position names: "front-left", "lfe", "aux0", ...
  std::optional<std::uint32_t> owner_module;
  std::string monitor_source;
};

struct PulseSinkInput {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;                 // index of the sink it plays on
  std::optional<std::uint32_t> pid;       // "application.process.id", when the client gave a number
  std::string icon_name;                  // "application.icon_name"
  std::string application_name;           // "application.name"
  std::string application_id;             // "application.id"
  std::string media_role;                 // "media.role"
  std::string media_name;                 // "media.name"
  std::uint8_t channels = 0;              // of the stream itself
  bool corked = false;
};

// The name under which module-stream-restore remembers the stream's output, volume and mute.
std::string stream_restore_key(const PulseSinkInput& input);

struct PulseModule {
  std::uint32_t index = 0;
  std::string name;
  std::string argument;
};

// Counters of the server's change events since the connection was made.
struct PulseChanges {
  std::uint64_t sinks = 0;
  std::uint64_t sink_inputs = 0;
  std::uint64_t server = 0;  // default sink or source changed, among others

  bool operator==(const PulseChanges&) const = default;
};

struct PulseRecordOptions {
  std::string source;                      // a source name ("<sink>.monitor"); empty: the server's default
  std::optional<std::uint32_t> sink_input;  // record only this sink-input, through its sink's monitor
  std::uint32_t rate = 48000;
  std::uint8_t channels = 2;
  // 8 channels in the 7.1 map (front, centre, lfe, rear, side), never up- or down-mixed by the server.
  bool surround_7_1 = false;
  // One value per fragment, the largest absolute sample, about 25 a second (mono, whatever `channels` says).
  bool peak_detect = false;
  // Fragment size asked of the server, in milliseconds of audio (0: the server's choice).
  std::uint32_t fragment_ms = 10;
  std::string stream_name = "tavimo-app";
};

struct PulsePlaybackOptions {
  std::string sink;  // empty: the default sink
  std::uint32_t rate = 48000;
  std::uint8_t channels = 2;
  bool surround_7_1 = false;     // 8 channels in the 7.1 map (the server converts for the sink)
  std::uint32_t target_ms = 40;  // the buffer the server keeps ahead
  bool start_corked = false;
  std::string stream_name = "tavimo-app";
};

class PulseConnection;

// A record stream of interleaved float samples. The server's thread fills it; the owner takes what came.
class PulseRecordStream {
public:
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  // The samples that arrived since the last call (interleaved, `channels` per frame).
  std::vector<float> take_samples();
  // The largest absolute value since the last call: 0 when nothing came, none until the stream runs.
  std::optional<float> take_peak();
  // Why the stream ended (its sink-input went away, the server failed); none while it runs.
  std::optional<std::string> failure() const;

  struct State;

private:
  friend class PulseConnection;
  explicit PulseRecordStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A playback stream of interleaved float samples that never waits: writes take what fits.
class PulsePlaybackStream {
public:
  ~PulsePlaybackStream();
  PulsePlaybackStream(const PulsePlaybackStream&) = delete;
  PulsePlaybackStream& operator=(const PulsePlaybackStream&) = delete;

  // Frames the server takes now.
  std::size_t writable_frames() const;
  // Frames written and not yet played: the write index less the read index of the stream's timing
  // information (kept up to date by the server); 0 until the first update.
  std::size_t queued_frames() const;
  // Writes as many whole frames of `samples` as fit; the frames written.
  std::expected<std::size_t, std::string> write(std::span<const float> samples);
  std::optional<std::string> failure() const;
  std::uint32_t index() const;  // the sink-input index, once the stream runs

  struct State;

private:
  friend class PulseConnection;
  explicit PulsePlaybackStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class PulseConnection {
public:
  // Connects to the server that PULSE_SERVER or the user's runtime folder names (never starts one).
  static std::expected<std::unique_ptr<PulseConnection>, std::string> connect(
      std::string_view client_name, std::chrono::milliseconds timeout = kPulseCallTimeout);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // False once the server closed the connection or failed.
  bool connected() const;
  PulseChanges changes() const;

  std::expected<PulseServerInfo, std::string> server_info();
  std::expected<std::vector<PulseSink>, std::string> sinks();
  std::expected<std::vector<PulseSinkInput>, std::string> sink_inputs();
  std::expected<std::vector<PulseModule>, std::string> modules();
  std::expected<void, std::string> move_sink_input(std::uint32_t sink_input, std::string_view sink);
  std::expected<std::uint32_t, std::string> load_module(std::string_view name, std::string_view arguments);
  std::expected<void, std::string> unload_module(std::uint32_t index);
  std::expected<void, std::string> set_default_sink(std::string_view sink);
  // The output module-stream-restore remembers under `key` ("" none); none when it has no such entry.
  // Fails where the server does not offer the extension.
  std::expected<std::optional<std::string>, std::string> restored_device(std::string_view key);
  // Forgets that output, keeping the entry's volume and mute; nothing to do without an entry.
  std::expected<void, std::string> clear_restored_device(std::string_view key);

  // Ready once the server accepted the stream (within the time limit).
  std::expected<std::unique_ptr<PulseRecordStream>, std::string> record(const PulseRecordOptions& options);
  std::expected<std::unique_ptr<PulsePlaybackStream>, std::string> playback(const PulsePlaybackOptions& options);

  struct Impl;

private:
  explicit PulseConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Whether a PulseAudio server accepts a connection within `timeout`.
bool pulse_server_running(std::chrono::milliseconds timeout = std::chrono::milliseconds{1000});

}  // namespace tavimo::platform

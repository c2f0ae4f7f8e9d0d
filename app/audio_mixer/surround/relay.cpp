/*
 * Copies sound from the virtual sink's monitor to the default sink on a thread of its own. Each
 * pass of run_relay() opens both streams and pumps blocks until the default sink changes, the stop
 * flag is set or something fails; relay_thread() decides whether to run it again at once, after a
 * pause, or not at all. relay_frames() picks each block's length from the playback queue and
 * resample_linear() brings the block to it. The owner shares only the stop flag and the message
 * channel with the thread.
 */
#include "app/audio_mixer/surround/relay.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/audio_mixer/texts.hpp"
#include "platform/pulse_client.hpp"

namespace tavimo::audio_mixer {

// `in` must not view `out`, which is cleared first. Samples beyond the last whole frame are
// ignored, and no channels, input frames or output frames give an empty result.
void resample_linear(std::span<const float> in, std::size_t channels, std::size_t out_frames, std::vector<float>& out) {
  out.clear();
  if (channels == 0) return;
  const std::size_t s = in.size() / channels;
  if (s == 0 || out_frames == 0) return;
  out.resize(out_frames * channels);
  // A single output frame would make the divisor below zero, so it takes the first input frame.
  if (out_frames == 1) {
    std::copy_n(in.begin(), channels, out.begin());
    return;
  }
  for (std::size_t i = 0; i < out_frames; ++i) {
    // The first and last frames map onto each other. For 480 frames into 482, i = 1 reads position
    // 479/481, about 0.996, between frames 0 and 1, and i = 481 reads exactly 479.
    const float p = static_cast<float>(i * (s - 1)) / static_cast<float>(out_frames - 1);
    const std::size_t i0 = std::min(static_cast<std::size_t>(p), s - 1);
    // The last frame has no right neighbour, so it is blended with itself rather than read past
    // the end.
    const std::size_t i1 = std::min(i0 + 1, s - 1);
    const float f = p - static_cast<float>(i0);
    for (std::size_t c = 0; c < channels; ++c)
      out[i * channels + c] = in[i1 * channels + c] * f + in[i0 * channels + c] * (1.0f - f);
  }
}

RelayFrames relay_frames(std::size_t frames, std::size_t queued, std::size_t priming, std::size_t room, bool silent) {
  std::size_t wanted = frames;
  // The depth is left alone inside a band around `priming`. With priming 720 and blocks of 480, a
  // queue of 600 gives 482, 700 gives 480 and 900 gives 478. The lower bound is written as a sum
  // because an unsigned subtraction could wrap.
  if (frames >= 8 && !silent) {
    if (queued + kRelayBand < priming) wanted = frames + kRelayCorrection;
    else if (queued > priming + kRelayBand) wanted = frames - kRelayCorrection;
  }
  // `room` limits only what is written: 482 wanted with room for 300 gives {482, 300}.
  return {wanted, std::min(room, wanted)};
}

namespace {

// Restart (true: the default sink changed), or the stop flag (false); a failure text otherwise.
std::expected<bool, std::string> run_relay(const std::string& device_id, const std::atomic<bool>& stop,
                                           const std::function<void()>& on_started) {
  auto pulse = platform::PulseConnection::connect("tavimo-app relay", std::chrono::milliseconds(1000));
  if (!pulse) return std::unexpected(pulse.error());
  auto& c = **pulse;
  auto info = c.server_info();
  if (!info) return std::unexpected(info.error());
  const std::string output = info->default_sink;
  // Playing into the sink being recorded would feed the relay its own sound.
  if (output == device_id) return std::unexpected(std::string(texts::kRelayOnVirtual));
  auto sinks = c.sinks();
  if (!sinks) return std::unexpected(sinks.error());
  auto device = std::find_if(sinks->begin(), sinks->end(), [&](const auto& s) { return s.name == device_id; });
  if (device == sinks->end()) return std::unexpected(fmt::format(fmt::runtime(texts::kSinkMissing), device_id));
  const bool surround = device->channels == 8;
  const std::size_t channels = surround ? 8 : 2;

  platform::PulseRecordOptions ro;
  ro.source = device->monitor_source;
  ro.surround_7_1 = surround;
  ro.channels = static_cast<std::uint8_t>(channels);
  ro.stream_name = "tavimo-app relay";
  auto record = c.record(ro);
  if (!record) return std::unexpected(record.error());
  platform::PulsePlaybackOptions po;
  po.sink = output;
  po.surround_7_1 = surround;
  po.channels = static_cast<std::uint8_t>(channels);
  po.target_ms = kRelayBufferMs;
  po.stream_name = "tavimo-app relay";
  auto play = c.playback(po);
  if (!play) return std::unexpected(play.error());
  // 48 frames per millisecond over 100 ms is 4800, so the smaller kRelayPriming, 720, is taken.
  const std::size_t priming = std::min<std::size_t>(48 * kRelayBufferMs, kRelayPriming);
  std::vector<float> block(priming * channels, 0.0f);
  // Silence fills the queue to its intended depth before the first recorded block; an empty queue
  // would have to be built up two frames at a time.
  if (auto w = (*play)->write(block); !w) return std::unexpected(w.error());
  // Called only once both streams are open and primed, so failed attempts before this point keep
  // lengthening the pause.
  on_started();
  auto last_check = std::chrono::steady_clock::now();
  std::vector<float> stretched;
  while (!stop.load()) {
    if (std::chrono::steady_clock::now() - last_check >= kRelayDefaultCheck) {
      auto now_info = c.server_info();
      if (!now_info) return std::unexpected(now_info.error());
      if (now_info->default_sink != output) return true;
      last_check = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(kRelayWait);
    if (auto f = (*record)->failure()) return std::unexpected(*f);
    if (auto f = (*play)->failure()) return std::unexpected(*f);
    block = (*record)->take_samples();
    const std::size_t frames = block.size() / channels;
    if (frames == 0) continue;
    const RelayFrames n = relay_frames(frames, (*play)->queued_frames(), priming, (*play)->writable_frames(), false);
    if (n.written == 0) continue;  // no room: the block is dropped
    // Cuts the view to whole frames. It points into `block`, which therefore must stay untouched
    // until the write.
    std::span<const float> out(block.data(), frames * channels);
    if (n.written != frames) {
      resample_linear(out, channels, n.written, stretched);
      out = stretched;
    }
    if (auto w = (*play)->write(out); !w) return std::unexpected(w.error());
  }
  return false;
}

void relay_thread(std::string device_id, std::shared_ptr<std::atomic<bool>> stop, core::Sender<RelayMessage> messages) {
  RelayPause pause;
  while (!stop->load()) {
    auto r = run_relay(device_id, *stop, [&] {
      pause.started();
      (void)messages.try_send(RelayMessage{});
    });
    if (r) {
      // A changed default sink is no failure: the next pass starts at once, without a message or a
      // pause.
      if (*r) continue;
      break;
    }
    (void)messages.try_send(RelayMessage{r.error()});
    // Waits in steps of 100 ms so a stop is noticed early. The pause grows only afterwards, so
    // failures in a row wait 0.5, 1, 2 and again 2 seconds.
    for (auto end = std::chrono::steady_clock::now() + pause.current();
         std::chrono::steady_clock::now() < end && !stop->load();)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pause.failed();
  }
}

}  // namespace

std::expected<std::unique_ptr<SurroundRelay>, std::string> SurroundRelay::start(std::string device_id) {
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<SurroundRelay> relay(new SurroundRelay());
  auto [sender, receiver] = core::make_channel<RelayMessage>(std::numeric_limits<std::size_t>::max());
  relay->messages_ = std::move(receiver);
  try {
    relay->thread_ = std::thread(relay_thread, std::move(device_id), relay->stop_, std::move(sender));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return relay;
}

// The flag must be set before the join, or the thread would go on relaying and the join would not
// return.
SurroundRelay::~SurroundRelay() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavimo::audio_mixer

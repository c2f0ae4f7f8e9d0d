// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/capture/live_change_prepare.hpp"

#include <gst/gst.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "app/capture/capture_target.hpp"
#include "app/capture/texts.hpp"
#include "media/pad_profile.hpp"

namespace tavimo::capture {

namespace {

using namespace std::chrono_literals;

// 32 MiB of payload (32 × 1024 × 1024), counted over all layers while the new pipeline is being
// proved.
constexpr std::uint64_t kPreparationByteCap = 33'554'432;
constexpr core::Duration kKeyframeWait = 5s;
constexpr core::Duration kBufferingLimit = 2s;
constexpr core::Duration kPollSleep = 2ms;

std::string text_of(std::string_view t) { return std::string(t); }

// The message of the first error among the messages waiting on the bus; the others are dropped.
std::optional<std::string> pending_bus_error(GstElement* pipeline) {
  // Returns a reference of our own, released at the end.
  GstBus* bus = gst_element_get_bus(pipeline);
  if (!bus) return std::nullopt;
  std::optional<std::string> error;
  while (!error) {
    // Does not wait: an empty bus gives null and ends the loop.
    GstMessage* message = gst_bus_pop(bus);
    if (!message) break;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* err = nullptr;
      gst_message_parse_error(message, &err, nullptr);
      // An error without text still counts: the result then holds an empty string, which differs
      // from none.
      error = err && err->message ? err->message : "";
      if (err) g_error_free(err);
    }
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  return error;
}

bool all_set(const std::vector<bool>& marks) {
  for (bool m : marks)
    if (!m) return false;
  return true;
}

}  // namespace

std::vector<PayloaderProfile> read_payloader_profiles(const PublishPipeline& pipeline,
                                                      const std::vector<protocol::Layer>& ladder) {
  std::vector<std::string> names;
  // A ladder with one layer uses the plain name as well, not the one with its rid.
  if (ladder.size() < 2) names.emplace_back("pay");
  else
    for (const auto& layer : ladder) names.push_back("pay_" + layer.rid);
  std::vector<PayloaderProfile> out;
  for (const auto& name : names)
    if (auto found = media::pad_profile(pipeline.pipeline, name.c_str()))
      out.push_back({std::move(found->first), std::move(found->second)});
  return out;
}

LiveChangeOutcome prepare_live_change(LiveChangeJob job) {
  // The acquire pairs with the release store in the pending change's destructor.
  const auto cancelled = [&] { return job.cancel && job.cancel->load(std::memory_order_acquire); };
  // 1, 2.
  if (cancelled()) return std::unexpected(text_of(texts::kChangeCancelled));
  const auto& env = job.environment;
  const bool valid = env.target_valid ? env.target_valid(job.request.target) : capture_target_valid(job.request.target);
  if (!valid) return std::unexpected(text_of(texts::kSourceGone));

  // 3. Without an outlet the packets stay in the new pipeline's own queue.
  PublishStart start;
  start.target = job.request.target;
  start.request = job.request;
  start.encoder = job.encoder;
  start.video_payload_type = job.video_payload_type;
  start.audio_payload_type = job.audio_payload_type;
  start.layers = job.layers;
  start.epoch = job.epoch;
  start.allow_hdr = true;
  start.light = job.light;
  // The callback holds its own reference to the outlet, so the sinks can go on writing after this
  // job is gone, also once the outlet forwards to the session.
  if (job.outlet) start.outlet = [outlet = job.outlet](RtpPacket&& packet) { return outlet->put(std::move(packet)); };
  auto started = start_publish_pipeline(start, env);
  if (!started) return std::unexpected(started.error().to_string());
  // From here on every return releases the pipeline (NULL, own capture joined) with this record.
  PublishPipeline pipeline(std::move(*started));
  // From here the loop below reads the held queue through the same field it would use without an
  // outlet.
  if (job.outlet)
    if (auto held = job.outlet->take_held()) pipeline.rtp_rx = std::move(*held);

  // 4, 5.
  if (GstElement* volume = gst_bin_get_by_name(GST_BIN(pipeline.pipeline), "capture_volume")) {
    // The mute state is set before PLAYING, so a muted transmission gives no moment of sound.
    // Setting a property that an element lacks would only log a GLib warning, hence the lookup.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(volume), "mute"))
      g_object_set(volume, "mute", job.audio_muted ? TRUE : FALSE, nullptr);
    gst_object_unref(volume);
  }
  if (auto playing = set_pipeline_state(pipeline.pipeline, GST_STATE_PLAYING); !playing)
    return std::unexpected(playing.error());

  // 6, 7.
  const core::Clock& clock = *env.clock;
  const auto begin = clock.now();
  const auto deadline = begin + kKeyframeWait;
  // One mark per layer, and one when there is no ladder, so an empty list cannot count as complete
  // at once.
  std::vector<bool> marks(std::max<std::size_t>(job.layers.size(), 1), false);
  std::vector<RtpPacket> buffer;
  std::uint64_t bytes = 0;
  // Both halves are needed: a marker shows that a frame ended in that layer, and the pipeline's
  // own flags show that keyframes were seen.
  const auto complete = [&] {
    if (!all_set(marks)) return false;
    for (const auto& seen : pipeline.keyframe_seen)
      if (!seen->load(std::memory_order_acquire)) return false;
    return true;
  };
  bool done = false;
  while (!done) {
    if (cancelled()) return std::unexpected(text_of(texts::kChangeCancelled));
    if (clock.now() >= deadline) return std::unexpected(text_of(texts::kNoFramesInTime));
    // The bus stream is attached only after this loop, so errors are picked up here by hand.
    if (auto error = pending_bus_error(pipeline.pipeline))
      return std::unexpected(fmt::format(fmt::runtime(texts::kNewCaptureFailed), *error));
    bool drained = false;
    // Takes packets without sleeping until the queue is empty or the proof is complete. Cancel,
    // deadline and bus are looked at again only after that, while the limits inside bound a queue
    // that never runs dry.
    while (!done) {
      auto packet = pipeline.rtp_rx.try_recv();
      if (!packet) {
        drained = true;
        break;
      }
      bytes += packet->payload ? packet->payload->size() : 0;
      if (bytes > kPreparationByteCap) return std::unexpected(text_of(texts::kPreparationLimit));
      if (!buffer.empty() && clock.now() - begin > kBufferingLimit)
        return std::unexpected(text_of(texts::kPreparationLimit));
      // The index is checked because it comes from the packet: with two layers, 1 sets the second
      // mark and 2 is ignored.
      if (packet->kind == 0 && packet->marker && packet->layer < marks.size()) marks[packet->layer] = true;
      buffer.push_back(std::move(*packet));
      // Asked after the packet is stored, so the packet that completes the proof is part of the
      // result.
      done = complete();
    }
    if (!done && drained) {
      if (job.sleep) job.sleep(kPollSleep);
      else std::this_thread::sleep_for(kPollSleep);
    }
  }

  // 8.
  if (pipeline.dropped_packets && pipeline.dropped_packets->load(std::memory_order_acquire) != 0)
    return std::unexpected(text_of(texts::kPreparationDropped));
  // Read only now, when packets have flowed and the payloaders have caps. One that still lacks
  // them shortens the list, and the length check then refuses the change.
  if (!profiles_compatible(job.profiles, read_payloader_profiles(pipeline, job.layers)))
    return std::unexpected(text_of(texts::kProfileWouldChange));
  // Last step, because the loop above pops messages from the same bus.
  if (auto bus = attach_pipeline_bus(pipeline, job.wake); !bus) return std::unexpected(bus.error().to_string());
  return PreparedLiveChange{std::move(pipeline), std::move(buffer)};
}

boost::asio::awaitable<void> live_change_task(session::TransmitHost& host, LiveChangeJob job,
                                              std::shared_ptr<LiveChangeTaskResult> result) {
  // The worker's own share of the outcome: it outlives this frame should the loop drop it first.
  auto outcome = std::make_shared<std::optional<LiveChangeOutcome>>();
  // The job is moved out when the work runs, so this function can run only once.
  std::function<void()> work = [outcome, job = std::move(job)]() mutable {
    try {
      outcome->emplace(prepare_live_change(std::move(job)));
    } catch (const std::exception& e) {
      // An exception becomes an ordinary refusal, so it does not leave the pool's work as an
      // exception.
      outcome->emplace(std::unexpected(fmt::format(fmt::runtime(texts::kPreparationInterrupted), e.what())));
    }
  };
  co_await host.run_blocking(std::move(work));
  // An outcome is written even when the work left none; advance_live_change would otherwise go on
  // seeing the change as still preparing.
  if (*outcome) result->outcome.emplace(std::move(**outcome));
  else result->outcome.emplace(std::unexpected(fmt::format(fmt::runtime(texts::kPreparationInterrupted), "")));
}

}  // namespace tavimo::capture

/*
 * Builds the GStreamer pipeline from a launch text and wraps it in the stage that the mixer thread
 * drives. build_mixer_pipeline hooks the packet outlet to "rtp", starts playback and hands "mix"
 * and "master" to GstMixerPipeline. On each pass reconcile applies the request to the master, the
 * surround branch and the inputs, then poll_bus sorts bus messages into levels, input failures and
 * mixer errors, which levels() reports. A mixer error stays set for the life of the stage and
 * keeps the master muted.
 */
#include "app/audio_mixer/mixer_pipeline.hpp"

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/audio_mixer/gst_inputs.hpp"
#include "app/audio_mixer/inputs.hpp"
#include "app/audio_mixer/surround/worker.hpp"
#include "app/audio_mixer/surround_branch.hpp"
#include "app/audio_mixer/texts.hpp"
#include "app/capture/rtp_handoff.hpp"
#include "app/capture/rtp_sink.hpp"

namespace tavimo::audio_mixer {
namespace {

std::mutex routes_seam_mutex;
SurroundRoutesSeam routes_seam;

// The loudest channel of a "level" message field (a GValueArray of doubles).
std::optional<float> loudest(const GstStructure* s, const char* field) {
  // Borrowed from the message, so it is not freed here and must not be used after the message is
  // released.
  const GValue* v = gst_structure_get_value(s, field);
  if (!v) return std::nullopt;
  // Starts as none rather than 0 because the values are decibels, normally negative: channels at
  // -12.0 and -7.5 give -7.5, whereas a 0 would beat both.
  std::optional<double> best;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_TYPE(v) == g_value_array_get_type()) {
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(v));
    for (guint i = 0; array && i < array->n_values; ++i) {
      const GValue* c = &array->values[i];
      if (G_VALUE_HOLDS_DOUBLE(c) && (!best || g_value_get_double(c) > *best)) best = g_value_get_double(c);
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!best) return std::nullopt;
  return static_cast<float>(*best);
}

// The input bin (a direct child of the pipeline) an element belongs to; empty for the mixer's own.
std::string owning_bin(GstObject* element, GstElement* pipeline) {
  // Climbs until the parent is the pipeline: an element inside "input_3" gives "input_3", while
  // "master" placed directly in the pipeline is no bin and gives an empty name.
  for (GstObject* o = element; o; o = GST_OBJECT_PARENT(o))
    if (GST_OBJECT_PARENT(o) == GST_OBJECT(pipeline)) return GST_IS_BIN(o) ? std::string(GST_OBJECT_NAME(o)) : std::string();
  return {};
}

// Owns one reference to each of the three elements, taken over from the builder. Calls are
// expected in the order reconcile, poll_bus, levels, since poll_bus relies on the time that
// reconcile stored.
class GstMixerPipeline final : public MixerStage {
public:
  GstMixerPipeline(GstElement* pipeline, GstElement* mix, GstElement* master, bool publish)
      : pipeline_(pipeline), mix_(mix), master_(master), publish_(publish),
        factory_(make_gst_input_factory(pipeline, mix)), inputs_(std::make_unique<InputSet>(*factory_)),
        surround_(std::make_unique<SurroundBranch>(default_surround_hooks())) {}
  // The input set refers to the factory, and the factory and its inputs use the pipeline and
  // "mix", so they are released in that order and the elements last.
  ~GstMixerPipeline() override {
    stop();
    surround_.reset();
    inputs_.reset();
    factory_.reset();
    gst_object_unref(master_);
    gst_object_unref(mix_);
    gst_object_unref(pipeline_);
  }

  void reconcile(const MixerRequest& request, std::span<const AudioApp> apps, core::Instant now) override {
    // Kept for poll_bus, which gets no time of its own but needs one to set retry instants.
    now_ = now;
    // The stored error is passed in on every pass; without it this call would undo the mute that
    // poll_bus set.
    MasterSettings m = master_settings(request, error_.has_value());
    g_object_set(master_, "volume", m.volume, "mute", m.muted ? TRUE : FALSE, nullptr);
    // Must come before the inputs: its result chooses between surround and process-tree sources,
    // and the factory needs the device before it creates a surround input.
    const bool surround = surround_->reconcile(request, apps, publish_, now);
    factory_->set_surround_device(surround_->device());
    inputs_->reconcile(desired_inputs(request, apps, surround), now);
  }

  void poll_bus() override {
    inputs_->poll(now_);
    GstBus* bus = gst_element_get_bus(pipeline_);
    // Popping does not wait, so the loop ends when the bus is empty. Each message popped is owned
    // here and released at the bottom of the loop.
    while (GstMessage* message = gst_bus_pop(bus)) {
      GstObject* src = GST_MESSAGE_SRC(message);
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT) {
        const GstStructure* s = gst_message_get_structure(message);
        if (s && src && gst_structure_has_name(s, "level")) {
          auto rms = loudest(s, "rms");
          auto peak = loudest(s, "peak");
          // An input's meter sits inside that input's bin, so the parent's name identifies the
          // input. The meter named "total" sits directly in the pipeline and gives the overall
          // level.
          GstObject* parent = GST_OBJECT_PARENT(src);
          if (rms && peak && parent && parent != GST_OBJECT(pipeline_))
            inputs_->record_level(GST_OBJECT_NAME(parent), *peak);
          else if (rms && peak && g_strcmp0(GST_OBJECT_NAME(src), "total") == 0)
            total_ = session::AudioLevel{*rms, *peak};
        }
      } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        // The text is copied before the GError that owns it is freed.
        std::string text = error && error->message ? std::string(error->message) : std::string(texts::kMixerUnknownError);
        if (error) g_error_free(error);
        // An input's own trouble ends that input only; the mixer's elements mute the transmission.
        const std::string bin = src ? owning_bin(src, pipeline_) : std::string();
        if (bin.empty() || !inputs_->fail_bin(bin, text, now_)) {
          error_ = std::move(text);
          // Mutes at once instead of waiting for the next reconcile, which then keeps the mute
          // because error_ is set.
          g_object_set(master_, "mute", TRUE, nullptr);
        }
      }
      gst_message_unref(message);
    }
    gst_object_unref(bus);
  }

  // Fills in only what the stage knows; mixer_pass adds the applications and the packet counters.
  MixerLevels levels() const override {
    MixerLevels l;
    l.error = error_;
    l.level = total_;
    l.surround_route = surround_->message();
    l.inputs = inputs_->inputs();
    l.input_failures = inputs_->failures();
    return l;
  }

  void stop() override {
    // The mixer thread calls stop and the destructor calls it again, so the second call must do
    // nothing.
    if (stopped_) return;
    stopped_ = true;
    surround_->stop();
    // An empty set withdraws routes sent earlier; when none were recorded, nothing is sent.
    if (!routes_.empty()) {
      routes_.clear();
      send_surround_routes({});
    }
    inputs_->clear();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
  }

  void routes_sent(SurroundRoutes routes) override { routes_ = std::move(routes); }

private:
  GstElement* pipeline_;
  GstElement* mix_;
  GstElement* master_;
  bool publish_;
  // Must stay declared before inputs_, whose initialiser dereferences it, because members are
  // initialised in declaration order.
  std::unique_ptr<InputFactory> factory_;
  std::unique_ptr<InputSet> inputs_;
  std::unique_ptr<SurroundBranch> surround_;
  core::Instant now_{};
  std::optional<std::string> error_;
  std::optional<session::AudioLevel> total_;
  SurroundRoutes routes_;
  bool stopped_ = false;
};

// Releases a failed build; `rtp`, when given, loses its handler (and the queue's sender) at once rather
// than whenever GStreamer lets go of the element.
std::unexpected<std::string> fail_build(GstElement* pipeline, std::string text, GstElement* rtp = nullptr) {
  // GStreamer requires the NULL state before the last reference goes. This function uses up the
  // caller's references to both the pipeline and `rtp`, so neither may be touched afterwards.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  if (rtp) {
    GstAppSinkCallbacks none{};
    gst_app_sink_set_callbacks(GST_APP_SINK(rtp), &none, nullptr, nullptr);
    gst_object_unref(rtp);
  }
  gst_object_unref(pipeline);
  return std::unexpected(std::move(text));
}

}  // namespace

// Kilobits to bits after clamping: 128 gives 128000, 16 is raised to 32000 and 600 is cut to
// 510000. Clamping first also keeps the multiplication within 32 bits.
std::uint32_t opus_bitrate(std::uint32_t opus_kbps) { return std::clamp<std::uint32_t>(opus_kbps, 32, 510) * 1000; }

std::string mixer_launch_text(std::uint32_t opus_kbps, bool low_delay) {
  return fmt::format(fmt::runtime(texts::kMixerLaunch), opus_bitrate(opus_kbps),
                     low_delay ? texts::kOpusLowDelay : texts::kOpusNormal);
}

MasterSettings master_settings(const MixerRequest& request, bool pipeline_error) {
  MasterSettings m;
  m.volume = std::min<double>(request.config.volume, 100) / 100.0;
  // Sound passes only when both flags are set, the request is not muted and the pipeline has no
  // error; any one of these failing mutes the master.
  m.muted = !(request.target_flag_a != 0 && !request.muted && request.target_flag_b != 0 && !pipeline_error);
  return m;
}

void set_surround_routes_seam(SurroundRoutesSeam seam) {
  std::lock_guard l(routes_seam_mutex);
  routes_seam = std::move(seam);
}

void send_surround_routes(const SurroundRoutes& routes) {
  SurroundRoutesSeam seam;
  {
    // Copied under the lock and called outside it, so a seam that sets another seam does not
    // deadlock.
    std::lock_guard l(routes_seam_mutex);
    seam = routes_seam;
  }
  if (seam) seam(routes);
  else send_surround_worker_routes(routes);
}

std::expected<std::unique_ptr<MixerStage>, std::string> build_mixer_pipeline(MixerBuild build) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  std::string launch = build.launch_text.empty() ? mixer_launch_text(build.opus_kbps, build.low_delay) : build.launch_text;
  GError* error = nullptr;
  GstElement* element = gst_parse_launch(launch.c_str(), &error);
  if (error) {
    std::string text = error->message ? error->message : texts::kMixerUnknownError;
    g_error_free(error);
    // The parser can return an element together with an error; that counts as a failure too, so
    // the partial result is released.
    if (element) gst_object_unref(element);
    return std::unexpected(text);
  }
  if (!element) return std::unexpected(std::string(texts::kMixerUnknownError));
  if (!GST_IS_PIPELINE(element)) {
    gst_object_unref(element);
    return std::unexpected(std::string(texts::kMixerNotPipeline));
  }
  // Lookup by name returns a new reference, which each path below must release or hand on.
  GstElement* rtp = gst_bin_get_by_name(GST_BIN(element), "rtp");
  if (!rtp) return fail_build(element, texts::kMixerNoRtp);
  if (!GST_IS_APP_SINK(rtp)) {
    gst_object_unref(rtp);
    return fail_build(element, texts::kMixerBadRtp);
  }
  capture::RtpSinkData data;
  data.kind = kMixerTrack;
  data.dropped = build.dropped;
  data.clock = build.clock;
  data.wake = build.wake;
  data.outlet = [sender = build.rtp, packets = build.packets, clock = build.clock](capture::RtpPacket&& p) mutable {
    // Counted before the queue is tried, so the total includes packets the queue refuses.
    if (packets) packets->fetch_add(1, std::memory_order_relaxed);
    session::OutgoingPacket out = capture::to_outgoing_packet(std::move(p), clock->wall_now());
    out.kind = session::OutgoingPacket::Kind::Audio;
    return sender.try_send(std::move(out)).has_value();
  };
  // Installed before the pipeline plays, so the first packets already find their handler.
  capture::install_rtp_sink(GST_APP_SINK(rtp), std::move(data));
  build.rtp.reset();  // the sink's handler holds the only sender now

  GstClock* clock = gst_system_clock_obtain();
  // Fixes the system clock so that the pipeline does not choose one offered by an element. The
  // pipeline takes its own reference, so the local one is released.
  gst_pipeline_use_clock(GST_PIPELINE(element), clock);
  gst_object_unref(clock);
  if (gst_element_set_state(element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail_build(element, texts::kMixerStateRefused, rtp);
  // Gives the state change up to 2 s to settle, well inside the starter's default wait of 5 s. The
  // result is not examined, so a change still in progress does not fail the build.
  gst_element_get_state(element, nullptr, nullptr, 2 * GST_SECOND);
  GstElement* mix = gst_bin_get_by_name(GST_BIN(element), "mix");
  if (!mix) return fail_build(element, texts::kMixerNoMix, rtp);
  GstElement* master = gst_bin_get_by_name(GST_BIN(element), "master");
  if (!master) {
    gst_object_unref(mix);
    return fail_build(element, texts::kMixerNoMaster, rtp);
  }
  // The pipeline itself keeps the sink alive; the references to the other three elements pass to
  // the stage.
  gst_object_unref(rtp);
  return std::make_unique<GstMixerPipeline>(element, mix, master, build.publish);
}

}  // namespace tavimo::audio_mixer

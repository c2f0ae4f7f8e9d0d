/*
 * Builds the mixer's live inputs. Each has a bin with an appsrc and a gain element inside the
 * mixer pipeline, filled either by a separate loopback pipeline or by a capture of a process's
 * sound. The factory builds the bin, attaches it to the mixer and then starts the sound; when a
 * step fails, the destructor of the half-built input undoes the earlier ones. Sources run on the
 * system clock with the mixer's base time, so their timestamps can be mixed without conversion.
 * Loopback inputs share one monitor watch with the factory, which tells them when the default
 * output has changed.
 */
#include "app/audio_mixer/gst_inputs.hpp"

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>

#include "app/audio_mixer/capture_feed.hpp"
#include "app/audio_mixer/surround/capture.hpp"
#include "app/audio_mixer/texts.hpp"
#include "platform/pulse_capture.hpp"
#include "platform/pulse_client.hpp"

namespace tavimo::audio_mixer {
namespace {

constexpr std::chrono::milliseconds kLoopbackConnectWait{500};
constexpr std::chrono::seconds kLoopbackReconnect{3};

// Takes ownership of the error and frees it, so callers must not touch it afterwards. A null error
// or message gives the generic text.
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : texts::kMixerUnknownError;
  if (error) g_error_free(error);
  return text;
}

// The default sink's monitor, followed over the server's change events.
struct MonitorWatch {
  std::unique_ptr<platform::PulseConnection> pulse;
  std::chrono::steady_clock::time_point last_connect{};
  bool tried = false;
  platform::PulseChanges seen;
  // False until the lists are read on the current connection, so that change counters of an
  // earlier connection are never compared with new ones.
  bool known = false;
  std::optional<std::string> monitor;  // none: `error` says why
  std::string error;

  // With `connect` false this never opens a connection, so the regular pass can't be held up by
  // one; creating a loopback input passes true.
  void refresh(bool connect) {
    // Losing the server leaves `monitor` as it was, so running inputs don't turn stale merely
    // because the connection dropped.
    if (pulse && !pulse->connected()) {
      pulse.reset();
      known = false;
    }
    if (!pulse) {
      if (!connect) return;
      auto now = std::chrono::steady_clock::now();
      // Within three seconds of the last attempt the earlier monitor or error stands, so several
      // loopback inputs created in one go don't each wait for a server that isn't answering.
      if (tried && now - last_connect < kLoopbackReconnect) return;
      tried = true;
      last_connect = now;
      auto c = platform::PulseConnection::connect("tavimo-app mixer", kLoopbackConnectWait);
      if (!c) {
        monitor.reset();
        error = c.error();
        return;
      }
      pulse = std::move(*c);
      known = false;
    }
    // The counters are read before the lists. A change that arrives in between then differs from
    // `seen` on the next call and causes another read, where the opposite order would miss it.
    const platform::PulseChanges changes = pulse->changes();
    if (known && changes.server == seen.server && changes.sinks == seen.sinks) return;
    seen = changes;
    known = true;
    monitor.reset();
    auto info = pulse->server_info();
    if (!info) {
      error = info.error();
      return;
    }
    auto sinks = pulse->sinks();
    if (!sinks) {
      error = sinks.error();
      return;
    }
    // Set in advance and left standing if no sink matches; callers read it only when `monitor` is
    // none.
    error = texts::kInputNoMonitor;
    for (const auto& s : *sinks)
      if (s.name == info->default_sink && !s.monitor_source.empty()) monitor = s.monitor_source;
  }
};

// Called by the appsink on the loopback pipeline's streaming thread for each new sample. A null
// sample means the sink has stopped or reached its end.
GstFlowReturn forward_samples(GstAppSink* sink, gpointer data) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_EOS;
  GstFlowReturn flow = GST_FLOW_OK;
  // The sample keeps its buffer while the push takes ownership of what it gets, hence the copy.
  // The copy carries the timestamps along, and these are valid in the mixer because both pipelines
  // share clock and base time.
  if (GstBuffer* buffer = gst_sample_get_buffer(sample))
    flow = gst_app_src_push_buffer(GST_APP_SRC(data), gst_buffer_copy(buffer));
  gst_sample_unref(sample);
  return flow;
}

// One input's branch of the mixer. Call build() first, make_source() for a loopback, then
// attach(), and start the sound last. The pipeline and mix pointers are borrowed and must outlive
// the input; the other GStreamer pointers are references it owns.
class GstInput final : public LiveInput {
public:
  GstInput(GstElement* pipeline, GstElement* mix) : pipeline_(pipeline), mix_(mix) {}
  // Must cope with any stage of construction, so each step tests what exists. The input is muted
  // and its source halted before the branch is taken apart.
  ~GstInput() override {
    if (gain_) g_object_set(gain_, "mute", TRUE, nullptr);
    if (source_) gst_element_set_state(source_, GST_STATE_NULL);
    if (added_) {
      // An element has to be in the NULL state before it is disposed of, and this also ends the
      // streaming inside the bin before its pad is unlinked.
      gst_element_set_state(bin_, GST_STATE_NULL);
      if (src_pad_ && mixer_pad_) gst_pad_unlink(src_pad_, mixer_pad_);
      // Releasing the pad removes it from the mixer but doesn't drop the reference held here; that
      // happens below.
      if (mixer_pad_) gst_element_release_request_pad(mix_, mixer_pad_);
      // This drops the pipeline's reference; the one taken in build() keeps bin_ valid until the
      // end of the destructor.
      gst_bin_remove(GST_BIN(pipeline_), bin_);
    }
    // A capture may go on pushing up to this point, which is harmless to memory because its
    // CaptureFeed holds its own reference to the appsrc.
    capture_.reset();
    if (source_) gst_object_unref(source_);
    if (src_pad_) gst_object_unref(src_pad_);
    if (mixer_pad_) gst_object_unref(mixer_pad_);
    if (feed_) gst_object_unref(feed_);
    if (gain_) gst_object_unref(gain_);
    if (bin_) gst_object_unref(bin_);
  }

  std::expected<void, std::string> build(const std::string& name, const DesiredInput& d) {
    GError* error = nullptr;
    // TRUE gives the bin ghost pads for its unlinked ends; attach() relies on the one named "src".
    bin_ = gst_parse_bin_from_description(texts::kInputBinLaunch, TRUE, &error);
    if (error || !bin_) return std::unexpected(error_text(error));
    // The new bin comes with a floating reference. Sinking it makes it ours, so gst_bin_add()
    // later takes a second one instead of consuming this one.
    gst_object_ref_sink(bin_);
    gst_object_set_name(GST_OBJECT(bin_), name.c_str());
    feed_ = gst_bin_get_by_name(GST_BIN(bin_), "feed");
    if (!feed_) return std::unexpected(std::string(texts::kInputNoFeed));
    if (!GST_IS_APP_SRC(feed_)) return std::unexpected(std::string(texts::kInputBadFeed));
    // Must agree with push_to_feed(), which counts two floats per frame at 48000 frames a second.
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING,
                                        "interleaved", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(feed_), caps);
    gst_caps_unref(caps);
    gain_ = gst_bin_get_by_name(GST_BIN(bin_), "gain");
    if (!gain_) return std::unexpected(std::string(texts::kInputNoGain));
    // Applied before the bin is attached, so a muted input isn't heard for a moment at the start.
    set_gain(d.volume, d.muted);
    return {};
  }

  std::expected<void, std::string> make_source(const std::string& launch, const std::string& device) {
    GError* error = nullptr;
    std::string text = fmt::format(fmt::runtime(texts::kSourcePipelineLaunch), launch);
    GstElement* made = gst_parse_launch(text.c_str(), &error);
    if (error) {
      // The parser can report an error and still return a partly built pipeline, which has to be
      // released.
      if (made) gst_object_unref(made);
      return std::unexpected(error_text(error));
    }
    if (!made) return std::unexpected(std::string(texts::kMixerUnknownError));
    source_ = GST_ELEMENT(gst_object_ref_sink(made));
    // A description of a single element yields that element without a pipeline around it, and
    // play_source() needs a real pipeline to set the clock.
    if (!GST_IS_PIPELINE(source_)) return std::unexpected(std::string(texts::kInputBadSource));
    GstElement* samples = gst_bin_get_by_name(GST_BIN(source_), "samples");
    if (!samples) return std::unexpected(std::string(texts::kInputNoSamples));
    if (!GST_IS_APP_SINK(samples)) {
      gst_object_unref(samples);
      return std::unexpected(std::string(texts::kInputBadSamples));
    }
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = forward_samples;
    // The appsink gets its own reference to the feed, released by gst_object_unref when the
    // callbacks go, so forward_samples() never sees a dead appsrc.
    gst_app_sink_set_callbacks(GST_APP_SINK(samples), &callbacks, gst_object_ref(feed_), gst_object_unref);
    gst_object_unref(samples);
    // The capturing element is the pipeline's only source; its device is never part of the text.
    GstIterator* it = gst_bin_iterate_sources(GST_BIN(source_));
    GValue item = G_VALUE_INIT;
    if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GObject* element = G_OBJECT(g_value_get_object(&item));
      // Sources without such a property are left alone.
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device"))
        g_object_set(element, "device", device.c_str(), nullptr);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    // Remembered so that stale() can compare it with the current monitor.
    device_ = device;
    return {};
  }

  std::expected<void, std::string> attach() {
    if (!gst_bin_add(GST_BIN(pipeline_), bin_)) return std::unexpected(std::string(texts::kInputAddRefused));
    // Set at once, so that a failure further down makes the destructor take the bin out again.
    added_ = true;
    mixer_pad_ = gst_element_request_pad_simple(mix_, "sink_%u");
    if (!mixer_pad_) return std::unexpected(std::string(texts::kInputNoMixerPad));
    src_pad_ = gst_element_get_static_pad(bin_, "src");
    if (!src_pad_) return std::unexpected(std::string(texts::kInputNoSrc));
    if (GstPadLinkReturn r = gst_pad_link(src_pad_, mixer_pad_); r != GST_PAD_LINK_OK)
      return std::unexpected(std::string(gst_pad_link_get_name(r)));
    // The mixer may already be playing while a new bin starts in NULL; without this step it would
    // stay silent.
    if (!gst_element_sync_state_with_parent(bin_)) return std::unexpected(std::string(texts::kInputSyncRefused));
    return {};
  }

  std::expected<void, std::string> play_source() {
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(source_), clock);
    gst_object_unref(clock);
    // With a start time of NONE the pipeline doesn't pick its own base time on the way to PLAYING,
    // so the mixer's value set next stays in force.
    gst_element_set_start_time(source_, GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(source_, base_time());
    if (gst_element_set_state(source_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(source_, GST_STATE_NULL);
      return std::unexpected(std::string(texts::kMixerStateRefused));
    }
    return {};
  }

  // The process tree's stereo sound, or its 7.1 sound on `surround_sink` folded to stereo.
  std::expected<void, std::string> start_capture(std::uint32_t pid, int process,
                                                 const std::optional<std::string>& surround_sink) {
    GstClock* clock = gst_system_clock_obtain();
    // Blocks are stamped against the same clock and base time that play_source() uses. The feed is
    // shared so that it lives as long as the callback that pushes into it.
    auto feed = std::make_shared<CaptureFeed>(feed_, clock, base_time());
    gst_object_unref(clock);
    std::expected<std::unique_ptr<platform::PulseTreeCapture>, std::string> capture;
    if (surround_sink) {
      capture = spawn_surround_capture(pid, process, *surround_sink, std::move(feed));
    } else {
      platform::TreeCaptureOptions o;
      o.pid = pid;
      o.pidfd = process;
      o.parent_of = process_parent;
      capture = platform::PulseTreeCapture::start(
          std::move(o), [feed](std::span<const float> samples) { return push_to_feed(*feed, samples); });
    }
    if (!capture) return std::unexpected(capture.error());
    capture_ = std::move(*capture);
    return {};
  }

  void watch_monitor(std::shared_ptr<const MonitorWatch> watch) { watch_ = std::move(watch); }

  void set_gain(double volume, bool muted) override {
    g_object_set(gain_, "volume", volume, "mute", muted ? TRUE : FALSE, nullptr);
  }

  // Never waits: it drains what the loopback's bus holds and looks once for the end of the
  // capture. Messages are removed as they are read, so an error is reported a single time.
  std::vector<std::string> take_failures() override {
    std::vector<std::string> out;
    if (source_) {
      GstBus* bus = gst_element_get_bus(source_);
      while (GstMessage* m = gst_bus_pop(bus)) {
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
          out.emplace_back(texts::kCaptureEnded);
        } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
          GError* error = nullptr;
          // Hands over a copy of the error, which error_text() frees.
          gst_message_parse_error(m, &error, nullptr);
          out.push_back(error_text(error));
        }
        gst_message_unref(m);
      }
      gst_object_unref(bus);
    }
    if (capture_) {
      auto end = capture_->ends().try_recv();
      if (end) out.push_back(end->kind == platform::TreeCaptureEnd::Kind::ProcessEnded ? std::string(texts::kCaptureEnded)
                                                                                        : std::move(end->text));
      else if (end.error() == core::RecvError::Closed) out.emplace_back(texts::kCaptureEnded);  // ended silently
    }
    return out;
  }

  // True for a loopback once the default output has moved to another monitor. Other inputs have no
  // watch, and an unknown monitor doesn't count as a change.
  bool stale() const override { return watch_ && watch_->monitor && *watch_->monitor != device_; }

private:
  GstClockTime base_time() const {
    GstClockTime t = gst_element_get_base_time(pipeline_);
    // The invalid time is the largest 64-bit value; used as a base it would pin every timestamp
    // from feed_pts() to 0.
    return GST_CLOCK_TIME_IS_VALID(t) ? t : 0;
  }

  GstElement* pipeline_;
  GstElement* mix_;
  GstElement* bin_ = nullptr;
  GstElement* feed_ = nullptr;
  GstElement* gain_ = nullptr;
  GstElement* source_ = nullptr;
  GstPad* mixer_pad_ = nullptr;
  GstPad* src_pad_ = nullptr;
  bool added_ = false;
  std::unique_ptr<platform::PulseTreeCapture> capture_;
  std::string device_;
  std::shared_ptr<const MonitorWatch> watch_;
};

class GstInputFactory final : public InputFactory {
public:
  GstInputFactory(GstElement* pipeline, GstElement* mix) : pipeline_(pipeline), mix_(mix) {}

  // The watch is shared, so this one refresh updates the answer of stale() for all loopback
  // inputs.
  void begin_pass() override { watch_->refresh(false); }

  std::expected<std::unique_ptr<LiveInput>, std::string> create(const std::string& bin_name, const DesiredInput& d,
                                                                int process) override {
    auto input = std::make_unique<GstInput>(pipeline_, mix_);
    if (auto ok = input->build(bin_name, d); !ok) return std::unexpected(ok.error());
    if (const auto* loopback = std::get_if<LoopbackSource>(&d.source)) {
      watch_->refresh(true);
      // Checked before attach(), like the surround device below, so an input that can't work never
      // touches the running mixer.
      if (!watch_->monitor) return std::unexpected(watch_->error);
      if (auto ok = input->make_source(loopback->launch, *watch_->monitor); !ok) return std::unexpected(ok.error());
      input->watch_monitor(watch_);
    }
    if (std::holds_alternative<SurroundSource>(d.source) && !surround_device_)
      return std::unexpected(std::string(texts::kSurroundUnavailable));
    // The branch must be linked before any sound starts, or the first blocks would reach a feed
    // that leads nowhere.
    if (auto ok = input->attach(); !ok) return std::unexpected(ok.error());
    if (std::holds_alternative<LoopbackSource>(d.source)) {
      if (auto ok = input->play_source(); !ok) return std::unexpected(ok.error());
    } else if (const auto* tree = std::get_if<ProcessTreeSource>(&d.source)) {
      if (auto ok = input->start_capture(tree->pid, process, std::nullopt); !ok) return std::unexpected(ok.error());
    } else if (const auto* surround = std::get_if<SurroundSource>(&d.source)) {
      if (auto ok = input->start_capture(surround->pid, process, surround_device_); !ok) return std::unexpected(ok.error());
    }
    return input;
  }

  // Used by inputs created from now on; a running surround capture keeps the device it was started
  // with.
  void set_surround_device(const std::optional<std::string>& device) override { surround_device_ = device; }

private:
  GstElement* pipeline_;
  GstElement* mix_;
  std::shared_ptr<MonitorWatch> watch_ = std::make_shared<MonitorWatch>();
  std::optional<std::string> surround_device_;
};

}  // namespace

std::unique_ptr<InputFactory> make_gst_input_factory(GstElement* pipeline, GstElement* mix) {
  return std::make_unique<GstInputFactory>(pipeline, mix);
}

}  // namespace tavimo::audio_mixer

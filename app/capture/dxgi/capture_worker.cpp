/*
 * Copies the desktop into GStreamer buffers and pushes them into an appsrc, on one thread.
 * Worker::start opens the duplication and fixes size, format and caps; loop then acquires frames
 * until it is told to stop, a push is refused or an error is fatal. A new frame goes through
 * process_frame, which limits the rate, fills a pool buffer and stamps it. When nothing new
 * arrives, repeat_last_frame keeps the stream alive, and after a lost duplication recover reopens
 * it. All pushes meet in push_to_capture_source, which keeps the last buffer for those repeats.
 */
#include "app/capture/dxgi/capture_worker.hpp"

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "app/capture/dxgi/capture_stats.hpp"
#include "app/capture/dxgi/cursor_composite.hpp"
#include "app/capture/dxgi/first_frame.hpp"
#include "app/capture/dxgi/frame_dump.hpp"
#include "app/capture/dxgi/frame_pool.hpp"
#include "app/capture/dxgi/recovery.hpp"
#include "app/capture/grab_stamp.hpp"
#include "app/capture/hdr_convert/hdr_converter.hpp"
#include "app/capture/texts.hpp"
#include "core/log.hpp"

namespace tavimo::capture::dxgi {

using namespace std::chrono_literals;

namespace {

// Nanoseconds on the worker's clock. Frame present times are subtracted from these, so both have
// to share one time base.
std::int64_t worker_ticks(core::Instant t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The negated test also catches NaN, which would pass `v <= 0` and make the cast undefined. The
// limit is applied before the cast for the same reason.
std::uint32_t round_clamped(double v, double max) {
  if (!(v > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(std::round(v), max));
}

// --- The appsrc and the wait of a real capture -----------------------------------------------

class AppsrcCaptureSource final : public CaptureSource {
public:
  // Takes its own reference on both elements and gives it back in the destructor, so they outlive
  // the worker's use of them.
  AppsrcCaptureSource(GstElement* pipeline, GstElement* appsrc)
      : pipeline_(GST_ELEMENT(gst_object_ref(pipeline))), appsrc_(GST_ELEMENT(gst_object_ref(appsrc))) {}
  ~AppsrcCaptureSource() override {
    gst_object_unref(appsrc_);
    gst_object_unref(pipeline_);
  }
  AppsrcCaptureSource(const AppsrcCaptureSource&) = delete;
  AppsrcCaptureSource& operator=(const AppsrcCaptureSource&) = delete;

  std::expected<void, std::string> set_caps(const std::string& text) override {
    GstCaps* caps = gst_caps_from_string(text.c_str());
    if (caps == nullptr) return std::unexpected(fmt::format(fmt::runtime(texts::kDxgiCapsFailed), text));
    gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
    // The appsrc holds its own reference to the caps, so the one from parsing is dropped here.
    gst_caps_unref(caps);
    return {};
  }

  // Clock time minus base time, and only while PLAYING: a clock at 105 s with a base of 100 s
  // gives 5 s. The zero timeout asks for the state without waiting for a change to finish. Callers
  // treat no value as a reason not to push yet.
  std::optional<std::uint64_t> running_time() override {
    GstState state = GST_STATE_NULL;
    if (gst_element_get_state(appsrc_, &state, nullptr, 0) == GST_STATE_CHANGE_FAILURE || state != GST_STATE_PLAYING)
      return std::nullopt;
    GstClock* clock = gst_element_get_clock(appsrc_);
    if (clock == nullptr) return std::nullopt;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(appsrc_);
    if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base)) return std::nullopt;
    return now > base ? now - base : 0;
  }

  std::uint64_t current_level_buffers() override {
    // The property is 64 bits wide and g_object_get writes through an untyped pointer, so the
    // variable must have exactly this type.
    guint64 level = 0;
    g_object_get(appsrc_, "current-level-buffers", &level, nullptr);
    return level;
  }

  // gst_app_src_push_buffer takes over the caller's reference whatever it returns, so the buffer
  // must not be unreffed after a refusal.
  PushResult push(GstBuffer* buffer) override {
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
    if (flow == GST_FLOW_OK) return {};
    if (flow == GST_FLOW_EOS) return {PushFlow::Eos, gst_flow_get_name(flow)};
    if (flow == GST_FLOW_FLUSHING) return {PushFlow::Flushing, gst_flow_get_name(flow)};
    return {PushFlow::Refused, gst_flow_get_name(flow)};
  }

  // The message takes ownership of the text and frees it with g_free, hence the g_strdup.
  void post_error(const std::string& text) override {
    gst_element_message_full(appsrc_, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ,
                             g_strdup(text.c_str()), nullptr, __FILE__, "tavimo::capture::dxgi::Worker::fail",
                             __LINE__);
  }

private:
  GstElement* pipeline_;
  GstElement* appsrc_;
};

class MonotonicFrameWait final : public FrameWait {
public:
  // Sleeps until an absolute time, so a signal that interrupts the sleep doesn't lengthen it: the
  // loop goes on with the same deadline.
  void wait(core::Duration d) override {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    at.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    // Keeps tv_nsec below one second, as clock_nanosleep requires: 0.9 s plus 0.2 s becomes one
    // more second and 0.1 s.
    if (at.tv_nsec >= 1'000'000'000) {
      at.tv_nsec -= 1'000'000'000;
      ++at.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
};

// --- The worker ------------------------------------------------------------------------------

struct KeyframeProbe {
  // Time of the original push; retries leave it alone, so their delays all count from here.
  core::Instant pushed_at;
  // The frame's PTS without kPtsBase, for comparison with the oldest entry in flight.
  std::uint64_t running_time = 0;
  std::uint32_t retries = 0;
};

class Worker {
public:
  // s_ is declared before clock_ and so initialised first; the reference has to come from s_,
  // because `s` has been moved from by then.
  explicit Worker(WorkerStart s) : s_(std::move(s)), clock_(*s_.clock) {}
  ~Worker() {
    if (last_frame_) gst_buffer_unref(last_frame_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run() {
    if (auto started = start(); !started) {
      (void)s_.ready.try_send(std::unexpected(std::move(started.error())));
      return;
    }
    loop();
    element_age_report(true, stats_, s_.ages, clock_.now());
    // A lost duplication was closed when the loss was noticed or when a reopen was rejected, so
    // only a live one is closed here.
    if (duplicator_ && !lost_) duplicator_->close();
  }

private:
  // Everything that can fail happens before the result is sent through `ready`. Size, format and
  // adapter found here hold for the worker's whole life, and recover() measures each reopened
  // duplication against them.
  std::expected<void, std::string> start() {
    auto output = s_.output();
    if (!output) return std::unexpected(output.error());
    rect_ = output->rect;
    adapter_ = output->adapter;
    duplicator_ = s_.duplicator();
    auto mode = duplicator_->open(rect_, s_.hdr);
    if (!mode) return std::unexpected(mode.error());
    width_ = mode->width;
    height_ = mode->height;
    // Follows the format actually opened, not the one asked for, so an HDR request can end up as
    // an ordinary BGRx capture with a warning.
    fp16_ = mode->format == platform::DuplicationFormat::Fp16;
    if (s_.hdr && !fp16_) core::log::warn(texts::kDxgiNotHdr);

    // A monitor with SDR white at 240 nits gives 240 / 80 = 3.0, the same as the fallback for an
    // unknown level.
    const float white_scale =
        s_.monitor && s_.monitor->sdr_white_nits ? *s_.monitor->sdr_white_nits / 80.0f : 3.0f;
    CaptureCaps caps = capture_caps(width_, height_, s_.fps, fp16_, s_.monitor);
    core::log::info(texts::kDxgiCapsLog, {{"caps", caps.caps}, {"hdr", fp16_ ? "true" : "false"}});
    if (auto set = s_.source->set_caps(caps.caps); !set) return std::unexpected(set.error());
    auto pool = FramePool::create(caps.caps, kFramePoolMin, kFramePoolMax);
    if (!pool) return std::unexpected(pool.error());
    pool_.emplace(std::move(*pool));
    cursor_ = std::make_unique<CursorCompositor>(width_, height_, mode->format, white_scale);
    if (fp16_) {
      auto converter = HdrConverter::create(width_, height_, white_scale);
      if (!converter) return std::unexpected(converter.error());
      converter_ = std::move(*converter);
    }

    // Ticks are nanoseconds of the worker's clock.
    constexpr double kFrequency = 1e9;
    const double per_frame = kFrequency / static_cast<double>(std::max<std::uint32_t>(s_.fps, 1));
    // At 60 fps this is 16,666,666 ticks. The comparison comes first because casting a double
    // beyond the integer's range is undefined.
    ticks_per_frame_ = per_frame >= static_cast<double>(std::numeric_limits<std::int64_t>::max())
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(per_frame);
    white_scale_ = white_scale;
    dump_path_ = std::move(s_.dump_path);
    stats_.window_start = clock_.now();
    loop_started_ = stats_.window_start;
    (void)s_.ready.try_send(caps.color);
    // The starter has its answer; from here on errors reach it through fail() and the bus.
    s_.ready.reset();
    core::log::info(texts::kDxgiRunning, {{"width", width_},
                                          {"height", height_},
                                          {"adapter", adapter_},
                                          {"fps_nominal", s_.fps},
                                          {"hdr", converter_ ? "true" : "false"}});
    return {};
  }

  void loop() {
    for (;;) {
      if (s_.stop->load()) return;
      bool refused = false;
      if (lost_) {
        const Step step = recover();
        if (step == Step::Fatal) return;
        refused = step == Step::Refused;
      } else {
        auto acquired = duplicator_->acquire();
        if (std::holds_alternative<platform::AcquireTimeout>(acquired)) {
          ++stats_.timeouts;
          // A timeout also proves that the duplication works again, so it ends a recovery just as
          // a frame does.
          duplication_restored();
          s_.wait->wait(500us);
          // The screen copy is only for a capture that has pushed nothing yet; once there is a
          // last frame, repeating it covers the quiet time.
          if (last_frame_ == nullptr && !first_frame_done_ && clock_.now() - loop_started_ >= kFirstFrameAfter)
            first_frame();
          else
            refused = repeat_last_frame();
        } else if (std::holds_alternative<platform::AccessLost>(acquired)) {
          ++stats_.access_lost;
          duplicator_->close();
          // From now on the loop calls recover(), which dereferences episode_ unchecked and relies
          // on duplication_lost below having filled it.
          lost_ = true;
          if (duplication_lost(episode_, clock_.now())) core::log::warn(texts::kDxgiLost);
        } else if (auto* error = std::get_if<std::string>(&acquired)) {
          fail(fmt::format(fmt::runtime(texts::kDxgiAcquireFailed), *error));
          return;
        } else {
          auto frame = std::get<platform::DuplicatedFrame>(std::move(acquired));
          auto processed = process_frame(frame);
          if (!processed) {
            fail(processed.error());
            return;
          }
          refused = *processed;
        }
      }
      // A refused push ends the loop without posting an error: the appsrc takes nothing more,
      // whether through end of stream, flushing or another refusal.
      if (refused) return;
      element_age_report(false, stats_, s_.ages, clock_.now());
    }
  }

  enum class Step : std::uint8_t { Done, Refused, Fatal };

  // One step of the recovery of a lost duplication; the last frame keeps flowing meanwhile.
  Step recover() {
    // The episode outlasts a successful reopen and is cleared only by duplication_restored().
    LostDuplication& lost = *episode_;
    const core::Instant now = clock_.now();
    const auto secs = [&] { return std::chrono::duration_cast<std::chrono::seconds>(now - lost.lost_since).count(); };
    if (now - lost.last_warning >= 10s) {
      lost.last_warning = now;
      core::log::warn(texts::kDxgiStillLost, {{"attempts", lost.attempts},
                                               {"reopened", lost.reopened},
                                               {"secs", secs()},
                                               {"last_error", lost.last_error.value_or("-")}});
    }
    // Seconds are whole, so this needs at least three reopens and three full seconds of loss.
    // claim_give_up comes last and is asked only when both hold.
    if (lost.reopened > 2 && secs() > 2 && claim_give_up(now)) {
      fail(fmt::format(fmt::runtime(texts::kDxgiGaveUp), lost.reopened,
                       std::chrono::duration<double>(now - lost.lost_since).count()));
      return Step::Fatal;
    }
    if (now < lost.next_attempt) {
      if (repeat_last_frame()) return Step::Refused;
      // Waits 10 ms at most, even if the next attempt is further off, so the stop flag is checked
      // often.
      s_.wait->wait(std::min<core::Duration>(lost.next_attempt - now, 10ms));
      return Step::Done;
    }
    auto output = s_.output();
    if (!output) {
      reopening_failed(lost, now, output.error());
      return Step::Done;
    }
    if (output->adapter != adapter_) {
      fail(fmt::format(fmt::runtime(texts::kDxgiOtherAdapter), adapter_, output->adapter));
      return Step::Fatal;
    }
    // Asks for the format the pipeline already runs with, not the one first requested, since the
    // caps can't change any more.
    auto mode = duplicator_->open(output->rect, fp16_);
    if (!mode) {
      reopening_failed(lost, now, mode.error());
      return Step::Done;
    }
    const bool now_fp16 = mode->format == platform::DuplicationFormat::Fp16;
    if (now_fp16 != fp16_) {
      // Caps, pool and converter were built for the old format, so the capture ends. Closing here
      // matters because lost_ is still set and run() won't close it. The size check below does the
      // same.
      duplicator_->close();
      fail(fmt::format(fmt::runtime(texts::kDxgiHdrChanged), now_fp16 ? texts::kDxgiHdrEntered : texts::kDxgiHdrLeft));
      return Step::Fatal;
    }
    if (mode->width != width_ || mode->height != height_) {
      duplicator_->close();
      fail(fmt::format(fmt::runtime(texts::kDxgiModeChanged), width_, height_, mode->width, mode->height));
      return Step::Fatal;
    }
    rect_ = output->rect;
    ++lost.attempts;
    ++lost.reopened;
    // Only lets the loop acquire again; the loss counts as over once an acquire returns a frame or
    // a timeout.
    lost_ = false;
    return Step::Done;
  }

  void duplication_restored() {
    if (!episode_) return;
    core::log::info(texts::kDxgiBack,
                    {{"attempts", episode_->attempts},
                     {"reopened", episode_->reopened},
                     {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - episode_->lost_since).count()}});
    episode_.reset();
  }

  void release_frame() {
    if (auto released = duplicator_->release_frame(); !released)
      core::log::debug(texts::kDxgiReleaseFrame, {{"err", released.error()}});
  }

  // False when the frame ended its iteration normally, true when a push was refused; an error is fatal.
  std::expected<bool, std::string> process_frame(const platform::DuplicatedFrame& frame) {
    duplication_restored();
    // The rate limit, the latency figures and the grab stamp all count from this moment, so later
    // work in this method doesn't shift them.
    const core::Instant acquired_at = clock_.now();
    const std::int64_t counter = worker_ticks(acquired_at);

    // Done before any early return, so a pointer change is kept even when its frame is not sent.
    // Without a mouse update the earlier position stays valid.
    if (frame.last_mouse_update_time != 0) {
      pointer_.visible = frame.pointer_visible;
      pointer_.x = frame.pointer_x;
      pointer_.y = frame.pointer_y;
      // A failed fetch keeps the previous shape and warns only once per worker.
      if (frame.pointer_shape_size != 0) {
        if (auto shape = duplicator_->pointer_shape()) {
          pointer_.shape = std::move(*shape);
          ++pointer_.shape_version;
        } else if (!pointer_.shape_warned) {
          pointer_.shape_warned = true;
          core::log::warn(texts::kDxgiShapeFailed, {{"err", shape.error()}});
        }
      }
    }

    const bool cursor = s_.show_cursor->load();
    // A zero present time means the desktop picture is unchanged. Such a frame goes on only when
    // the cursor is to be drawn and the pointer was updated; otherwise it is released and counted.
    if (frame.last_present_time != 0) {
      if (last_present_ != 0)
        stats_.present_interval_ms.push_back(ticks_to_ms(frame.last_present_time - last_present_));
      last_present_ = frame.last_present_time;
    } else if (!(cursor && frame.last_mouse_update_time != 0)) {
      ++stats_.pointer_only;
      release_frame();
      return false;
    }

    // Saved credit is capped at one and a half frames, 24,999,999 ticks at 60 fps, so a long pause
    // can't lead to a burst. The comparison avoids overflow at the largest interval.
    const std::int64_t max_credit = ticks_per_frame_ / 2 > std::numeric_limits<std::int64_t>::max() - ticks_per_frame_
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : ticks_per_frame_ + ticks_per_frame_ / 2;
    // Elapsed time is credit and each frame costs one interval. At 60 fps the first frame leaves
    // 8,333,333 ticks; a frame 8 ms later has 16,333,333 and is held back, and one 1 ms after that
    // has 17,333,333 and passes.
    credit_ = last_qpc_ == 0 ? max_credit : std::min(max_credit, credit_ + (counter - last_qpc_));
    last_qpc_ = counter;
    if (credit_ < ticks_per_frame_) {
      ++stats_.rate_limited;
      release_frame();
      return false;
    }
    // Paid before the checks below, so a frame dropped there has still used its share.
    credit_ -= ticks_per_frame_;

    // Checked before a buffer is taken and filled, so no copy is made for a frame that won't be
    // sent.
    if (capture_source_level()) {
      ++stats_.backpressure;
      s_.counters->dropped.fetch_add(1);
      release_frame();
      return false;
    }
    const auto running = s_.source->running_time();
    if (!running || frame.pixels.empty()) {
      release_frame();
      return false;
    }
    GstBuffer* buffer = pool_->take();
    // The pool has no free buffer, so the frame is dropped instead of making the worker wait for
    // one.
    if (buffer == nullptr) {
      ++stats_.dropped;
      s_.counters->dropped.fetch_add(1);
      release_frame();
      return false;
    }
    const bool drawn = cursor && pointer_.visible;
    auto filled = fill_buffer(buffer, frame, drawn);
    // fill_buffer has released the desktop frame on failure too, so only the buffer is left to
    // give back.
    if (!filled) {
      gst_buffer_unref(buffer);
      return std::unexpected(filled.error());
    }
    if (dump_path_ && (converter_ || drawn)) dump(buffer);
    if (frame.last_present_time != 0)
      stats_.present_to_acquire_ms.push_back(ticks_to_ms(counter - frame.last_present_time));
    GST_BUFFER_PTS(buffer) = *running + kPtsBase;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / std::max<std::uint32_t>(s_.fps, 1);
    // Moves the wall clock back to the acquisition: if filling took 4 ms, the stamp is the current
    // time minus 4 ms.
    add_grab_stamp(buffer, clock_.wall_now() - (clock_.now() - acquired_at));
    return push_to_capture_source(buffer, acquired_at, true);
  }

  static float ticks_to_ms(std::int64_t ticks) { return static_cast<float>(static_cast<double>(ticks) / 1e6); }

  // One composed frame with its cursor, once per capture; never a P010 one.
  void dump(GstBuffer* buffer) {
    // The path is taken before the attempt, so a failed or ignored dump isn't tried again.
    const std::string path = std::move(*dump_path_);
    dump_path_.reset();
    if (converter_) {
      core::log::info(texts::kDxgiDumpIgnored);
      return;
    }
    if (auto dumped = dump_cursor_frame(path, buffer, pointer_.x, pointer_.y))
      core::log::info(texts::kDxgiDumped, {{"path", path}});
    else
      core::log::warn(texts::kDxgiNotDumped, {{"err", dumped.error()}});
  }

  // Copies (or converts) the desktop into the buffer and releases the frame, then draws the pointer.
  std::expected<void, std::string> fill_buffer(GstBuffer* buffer, const platform::DuplicatedFrame& frame, bool cursor) {
    auto mapped = BufferMemory::map(buffer, true);
    const FrameLayout& layout = pool_->layout();
    if (!mapped || mapped->size() < layout.size) {
      release_frame();
      return std::unexpected(mapped ? std::string(texts::kDxgiMemoryNoResource) : std::move(mapped.error()));
    }
    // The smaller height bounds the copy, so neither the frame nor the buffer is overrun.
    const std::uint32_t rows = std::min(frame.height, layout.height);
    const FrameView view{frame.pixels.data(), frame.stride, frame.width, frame.height, frame.format};
    if (!converter_) {
      // Strides may include padding: a 1920 wide buffer with a frame stride of 8192 copies 7680
      // bytes per row.
      const std::size_t row_bytes = std::min(frame.stride, std::size_t{layout.width} * 4);
      for (std::uint32_t r = 0; r < rows; ++r)
        std::memcpy(mapped->data() + layout.offset[0] + r * layout.stride[0], frame.pixels.data() + r * frame.stride,
                    row_bytes);
      // The pixels are copied by now, and the pointer is drawn into the buffer alone, so the
      // desktop frame need not be held any longer.
      release_frame();
      if (cursor) compose_cursor(*cursor_, mapped->data() + layout.offset[0], layout.stride[0], pointer_);
      return {};
    }
    std::optional<CursorOverlay> overlay;
    if (cursor) overlay = prepare_cursor_overlay(*cursor_, view, pointer_);
    // The view and the overlay prepared from it still refer to the desktop's pixels, so the frame
    // may be released only after the conversion.
    auto converted = hdr_convert_frame(*converter_, view, overlay, planes(*mapped));
    release_frame();
    if (!converted) return std::unexpected(fmt::format(fmt::runtime(texts::kDxgiHdrConvert), converted.error()));
    return {};
  }

  P010Planes planes(const BufferMemory& mapped) const {
    const FrameLayout& layout = pool_->layout();
    return {mapped.data() + layout.offset[0], layout.stride[0], mapped.data() + layout.offset[1], layout.stride[1]};
  }

  // A copy of the monitor's screen while the desktop has not presented; tried on idle passes until it was
  // pushed or failed for good.
  void first_frame() {
    const auto running = s_.source->running_time();
    // Returns without setting first_frame_done_, so a later idle pass tries again; an empty pool
    // below does the same. The failures that set the flag are final.
    if (!running) return;
    auto image = s_.first_image ? s_.first_image()
                                 : std::expected<platform::RgbaImage, std::string>(std::unexpected(std::string()));
    if (!image) {
      core::log::warn(texts::kDxgiFirstFrameFailed);
      first_frame_done_ = true;
      return;
    }
    // The copy loop below trusts width_ and height_, so an image of another size or with a wrong
    // byte count is rejected here.
    if (image->width != width_ || image->height != height_ || image->pixels.size() != std::size_t{width_} * height_ * 4) {
      core::log::warn(texts::kDxgiFirstFrameSize, {{"w", image->width}, {"h", image->height}});
      first_frame_done_ = true;
      return;
    }
    GstBuffer* buffer = pool_->take();
    if (buffer == nullptr) return;
    {
      // The inner block destroys the mapping before the buffer is stamped and pushed.
      auto mapped = BufferMemory::map(buffer, true);
      const FrameLayout& layout = pool_->layout();
      if (!mapped || mapped->size() < layout.size) {
        gst_buffer_unref(buffer);
        first_frame_done_ = true;
        return;
      }
      if (!converter_) {
        // The image is RGBA while the caps say BGRx, so red and blue trade places.
        swap_red_blue(image->pixels);
        const std::size_t row_bytes = std::size_t{width_} * 4;
        for (std::uint32_t r = 0; r < height_; ++r)
          std::memcpy(mapped->data() + layout.offset[0] + r * layout.stride[0], image->pixels.data() + r * row_bytes,
                      row_bytes);
      } else {
        // The converter takes FP16 input, so the 8-bit image is first expanded through a table
        // built with the same white scale as the converter.
        const auto values = fp16_first_frame(*image, srgb_table(white_scale_));
        auto view = fp16_frame_view(values, image->width, image->height);
        std::expected<void, std::string> converted =
            view ? hdr_convert_frame(*converter_, *view, std::nullopt, planes(*mapped))
                 : std::expected<void, std::string>(std::unexpected(view.error()));
        if (!converted) {
          core::log::warn(texts::kDxgiFirstFrameNotP010, {{"err", converted.error()}});
          gst_buffer_unref(buffer);
          first_frame_done_ = true;
          return;
        }
      }
    }
    GST_BUFFER_PTS(buffer) = *running + kPtsBase;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / std::max<std::uint32_t>(s_.fps, 1);
    add_grab_stamp(buffer, clock_.wall_now());
    ++stats_.initial_grabs;
    core::log::info(texts::kDxgiFirstFrame, {{"hdr", converter_ ? "true" : "false"}});
    (void)push_to_capture_source(buffer, clock_.now(), true);  // a refusal meets the next push again
    first_frame_done_ = true;
  }

  // True when the appsrc refused the buffer (whose reference this takes).
  bool push_to_capture_source(GstBuffer* buffer, core::Instant acquired_at, bool arm_probe) {
    if (last_frame_) gst_buffer_unref(last_frame_);
    // The push gives away the caller's reference, so this second one keeps the frame for
    // repeating. It also keeps the buffer from returning to the pool until the next push replaces
    // it.
    last_frame_ = gst_buffer_ref(buffer);
    last_push_ = clock_.now();
    if (arm_probe && GST_BUFFER_PTS_IS_VALID(buffer)) {
      const std::uint64_t pts = GST_BUFFER_PTS(buffer);
      // Repeats made as retries don't get here, as a new probe would reset their count.
      probe_ = KeyframeProbe{last_push_, pts >= kPtsBase ? pts - kPtsBase : pts, 0};
    }
    // Cleared before the push because this buffer serves the request; a request that arrives
    // during the push stays set for the next one.
    s_.keyframe->store(false);
    const PushResult result = s_.source->push(buffer);
    if (result.flow == PushFlow::Accepted) {
      ++stats_.pushed;
      s_.counters->pushed.fetch_add(1);
      stats_.acquire_to_push_ms.push_back(
          std::chrono::duration<float, std::milli>(clock_.now() - acquired_at).count());
      return false;
    }
    // End of stream and flushing are ordinary ways to finish, so only other refusals are logged.
    if (result.flow == PushFlow::Refused) core::log::warn(texts::kDxgiPushRefused, {{"err", result.text}});
    return true;
  }

  core::Duration frame_interval() const {
    return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(1.0 / std::max<std::uint32_t>(s_.fps, 1)));
  }

  // Says whether to hold back: more than two buffers are waiting and output is still recent. With
  // three queued at 60 fps, an output 10 ms ago holds the frame back, while one 40 ms ago exceeds
  // two intervals and lets it through. Without in-flight tracking nothing is held back.
  bool capture_source_level() {
    if (!s_.in_flight->enabled) return false;
    const std::uint64_t queued = s_.in_flight->queued() + s_.source->current_level_buffers();
    if (queued <= 2) return false;
    return clock_.now() - s_.in_flight->last_output_at() < 2 * frame_interval();
  }

  // Pushes the last frame again for one of three reasons: a keyframe was requested, the last
  // picture has not come out yet, or a second passed without a push. Returns true only when the
  // appsrc refused it.
  bool repeat_last_frame() {
    if (last_frame_ == nullptr) return false;
    const core::Instant now = clock_.now();
    bool retry = false;
    // At 60 fps the checks fall due 25, 41.7 and 58.3 ms after the original push. Each repeats the
    // frame if the oldest entry in flight is no newer than it; otherwise, or after three retries,
    // the probe is dropped.
    if (probe_ && now - probe_->pushed_at >= std::chrono::duration_cast<core::Duration>(
                                                  (probe_->retries + 1.5) * std::chrono::duration<double>(frame_interval()))) {
      const auto oldest = s_.in_flight->oldest();
      if (probe_->retries < 3 && oldest && *oldest <= probe_->running_time)
        retry = true;
      else
        probe_.reset();
    }
    const bool keyframe = s_.keyframe->load();
    if (!retry && !keyframe && now - last_push_ < 1s) return false;
    // Leaves the keyframe flag and the retry count untouched, so the repeat is tried again on a
    // later pass.
    if (capture_source_level()) return false;
    const auto running = s_.source->running_time();
    if (!running) return false;
    // last_frame_ may still be in use downstream, so the new timestamp goes on a copy and not on
    // the shared buffer.
    GstBuffer* copy = gst_buffer_copy(last_frame_);
    GST_BUFFER_PTS(copy) = *running + kPtsBase;
    if (keyframe) {
      ++stats_.keyframe_repeats;
    } else if (retry) {
      ++stats_.poll_repeats;
      ++probe_->retries;
    } else {
      ++stats_.heartbeats;
    }
    return push_to_capture_source(copy, now, !retry);
  }

  // Only logs and posts the error on the bus; the caller still has to leave the loop.
  void fail(const std::string& why) {
    core::log::error(texts::kDxgiEnded, {{"why", why}});
    s_.source->post_error(fmt::format(fmt::runtime(texts::kDxgiBusError), why));
  }

  WorkerStart s_;
  const core::Clock& clock_;
  platform::DuplicationRect rect_;
  std::uint32_t adapter_ = 0;
  std::unique_ptr<platform::Duplicator> duplicator_;
  bool lost_ = false;
  std::optional<LostDuplication> episode_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool fp16_ = false;
  std::optional<FramePool> pool_;
  std::unique_ptr<CursorCompositor> cursor_;
  PointerState pointer_;
  std::unique_ptr<HdrConverter> converter_;
  float white_scale_ = 3.0f;
  std::int64_t ticks_per_frame_ = 0;
  // Ticks saved up for the rate limit, never above one and a half intervals.
  std::int64_t credit_ = 0;
  // Zero until the first frame reaches the rate check, which then starts with full credit.
  std::int64_t last_qpc_ = 0;
  // An owned reference, or null until something was pushed; the destructor releases it.
  GstBuffer* last_frame_ = nullptr;
  core::Instant last_push_{};
  std::optional<KeyframeProbe> probe_;
  CaptureStats stats_;
  core::Instant loop_started_{};
  bool first_frame_done_ = false;
  // Zero until the first present, so no interval is recorded for that one.
  std::int64_t last_present_ = 0;
  std::optional<std::string> dump_path_;
};

}  // namespace

std::unique_ptr<CaptureSource> appsrc_capture_source(GstElement* pipeline, GstElement* appsrc) {
  return std::make_unique<AppsrcCaptureSource>(pipeline, appsrc);
}

std::unique_ptr<FrameWait> monotonic_frame_wait() { return std::make_unique<MonotonicFrameWait>(); }

// Builds the caps text and the matching ColorSpec together. Both describe the same stream, so a
// change to one branch's format or colours has to be made in both.
CaptureCaps capture_caps(std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool fp16,
                         const std::optional<MonitorInfo>& monitor) {
  using namespace protocol;
  fps = std::max<std::uint32_t>(fps, 1);
  if (!fp16) {
    return {fmt::format("video/x-raw,format=BGRx,width={},height={},framerate={}/1", width, height, fps),
            ColorSpec{ColorDepth::Eight, ColorPrimaries::Bt709, ColorTransfer::Bt709, ColorMatrix::Bt709,
                      ColorRange::Limited, ChromaSubsampling::C420, std::nullopt, std::nullopt}};
  }
  ColorSpec color{ColorDepth::Ten, ColorPrimaries::Bt2020, ColorTransfer::Pq, ColorMatrix::Bt2020,
                  ColorRange::Limited, ChromaSubsampling::C420, std::nullopt, std::nullopt};
  std::string extra;
  if (monitor) {
    constexpr double kU32 = 4294967295.0;
    const auto chroma = [&](float v) { return round_clamped(double{v} * 50000.0, kU32); };
    // The order is red, green, blue, white point, then highest and lowest luminance. A white x of
    // 0.3127 becomes 15635, and 1000 nits becomes 10,000,000.
    const std::uint32_t values[10] = {chroma(monitor->red_primary.x),   chroma(monitor->red_primary.y),
                                      chroma(monitor->green_primary.x), chroma(monitor->green_primary.y),
                                      chroma(monitor->blue_primary.x),  chroma(monitor->blue_primary.y),
                                      chroma(monitor->white_point.x),   chroma(monitor->white_point.y),
                                      round_clamped(double{monitor->max_luminance} * 10000.0, kU32),
                                      round_clamped(double{monitor->min_luminance} * 10000.0, kU32)};
    extra = fmt::format(",mastering-display-info={}:{}:{}:{}:{}:{}:{}:{}:{}:{}", values[0], values[1], values[2],
                        values[3], values[4], values[5], values[6], values[7], values[8], values[9]);
    // The ColorSpec holds chromaticities in 16 bits, so they are capped at 65535 instead of
    // wrapping; the caps text keeps the wider value.
    const auto u16 = [](std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); };
    color.mastering = MasteringDisplay{{u16(values[0]), u16(values[1])}, {u16(values[2]), u16(values[3])},
                                       {u16(values[4]), u16(values[5])}, {u16(values[6]), u16(values[7])},
                                       values[8], values[9]};
    if (monitor->max_luminance > 0) {
      const auto max_cll = static_cast<std::uint16_t>(round_clamped(monitor->max_luminance, 65535.0));
      // Keeps the full-frame value between 0 and the peak: a monitor reporting 800 for the full
      // frame and 600 at most gets 600.
      const float fall = std::min(monitor->max_luminance, std::max(monitor->max_full_frame_luminance, 0.0f));
      const auto max_fall = static_cast<std::uint16_t>(round_clamped(fall, 65535.0));
      extra += fmt::format(",content-light-level=(string){}:{}", max_cll, max_fall);
      color.light = ContentLight{max_cll, max_fall};
    }
  }
  return {fmt::format("video/x-raw,format=P010_10LE,width={},height={},framerate={}/1,colorimetry=bt2100-pq,"
                      "chroma-site=mpeg2{}",
                      width, height, fps, extra),
          color};
}

// The highest priority of the normal class, not a real-time one: a lower nice value for this thread
// (needs CAP_SYS_NICE; without it the thread keeps its priority and says so).
void raise_worker_priority() {
  constexpr int kRaisedNice = -5;
  // On Linux a thread id here changes that one thread alone, so this has to run on the worker's
  // own thread.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kRaisedNice) != 0)
    core::log::warn(texts::kDxgiPriority, {{"err", std::string(std::strerror(errno))}});
}

// Blocks the calling thread for the whole capture; the worker's buffers and elements are released
// on return.
void dxgi_capture_worker(WorkerStart start) {
  Worker worker(std::move(start));
  worker.run();
}

}  // namespace tavimo::capture::dxgi

/*
 * Keeps a time-ordered list of events and replays it through the duplicator interface as the
 * manual clock advances. An acquire applies the due events to the stored image, pointer and shape,
 * then reports the result as one frame, which must be released before the next acquire. A loss
 * makes acquires fail until a successful open, which clears the image but leaves the timeline,
 * pointer and shape as they were. The counters and recorded arguments let a test check how its
 * caller drove the sequence. Nothing is locked, so scheduling and acquiring must not overlap on
 * different threads.
 */
#pragma once
// A desktop duplication that plays a timeline on a manual clock: presents (BGRA8 or FP16 images), pointer
// moves and shapes of every kind, losses, the results of reopenings (another mode, FP16, failures). Each
// acquire takes every event due by the clock's now; presents and moves in between coalesce, as a real
// duplication's do. Monochrome and masked-colour pointers exist only here (X11 gives colour cursors).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "platform/duplicator.hpp"

namespace tavimo::testing {

class ScriptedDuplicator final : public platform::Duplicator {
public:
  // The mode's format at playback picks the fill, not the helper that built the event: a
  // bgra_present played in FP16 mode shows `half`, by default opaque black (0x3C00 is 1.0).
  struct Present {
    std::uint32_t bgra = 0xFF000000u;                // BGRA8 fill, little-endian B | G << 8 | R << 16 | A << 24
    std::array<std::uint16_t, 4> half{0, 0, 0, 0x3C00};  // FP16 fill (R, G, B, A halves)
    std::vector<std::uint8_t> pixels;                // a whole image instead of a fill (stride = width x bpp)
  };
  static Present bgra_present(std::uint32_t bgra) {
    Present p;
    p.bgra = bgra;
    return p;
  }
  static Present fp16_present(std::array<std::uint16_t, 4> half) {
    Present p;
    p.half = half;
    return p;
  }
  struct PointerMove {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = true;
  };
  struct ShapeChange {
    platform::PointerShape shape;
  };
  // Lasts until an open succeeds; a Failure affects one acquire.
  struct Loss {};
  struct Failure {
    std::string text;  // the next acquire fails with this
  };
  using Event = std::variant<Present, PointerMove, ShapeChange, Loss, Failure>;

  ScriptedDuplicator(const core::ManualClock& clock, platform::DuplicationMode mode) : clock_(clock), mode_(mode) {}

  // Schedules `event` at `t` after the clock's start (instant zero).
  void at(core::Duration t, Event event) {
    const core::Instant when = core::Instant{} + t;
    // upper_bound places an event after those with the same time, so two events at 10 ms play in
    // the order they were scheduled.
    auto it = std::upper_bound(timeline_.begin(), timeline_.end(), when,
                               [](core::Instant w, const Step& s) { return w < s.at; });
    timeline_.insert(it, Step{when, std::move(event)});
  }
  // The first event falls on `first` itself: 100 ms, period 50 ms and count 3 give 100, 150 and
  // 200 ms.
  void every(core::Duration first, core::Duration period, int count, const Event& event) {
    for (int i = 0; i < count; ++i) at(first + period * i, event);
  }

  // Answers of the coming opens, in order; once empty every open gives the mode of the last one that did.
  std::deque<std::expected<platform::DuplicationMode, std::string>> open_results;

  // Opens, acquires, closes and shape reads count calls, failed ones included; frames and releases
  // count successes.
  int opens = 0;
  int acquires = 0;
  int frames = 0;
  int releases = 0;
  int closes = 0;
  int shape_reads = 0;
  std::vector<platform::DuplicationRect> opened_rects;
  std::vector<bool> wanted_fp16;
  bool held() const { return held_; }
  bool is_open() const { return open_; }
  std::size_t pending() const { return timeline_.size(); }

  std::expected<platform::DuplicationMode, std::string> open(const platform::DuplicationRect& rect,
                                                             bool want_fp16) override {
    ++opens;
    opened_rects.push_back(rect);
    wanted_fp16.push_back(want_fp16);
    if (!open_results.empty()) {
      auto result = open_results.front();
      open_results.pop_front();
      // A scripted failure returns before any state changes, so a lost duplication stays lost and
      // the old mode remains.
      if (!result) return result;
      mode_ = *result;
    }
    open_ = true;
    lost_ = false;
    held_ = false;
    // Sized for the mode just chosen, and black until the next present; fill relies on this size.
    image_.assign(image_size(), 0);
    return mode_;
  }

  platform::AcquireResult acquire() override {
    ++acquires;
    if (lost_ || !open_) return platform::AccessLost{};
    if (held_) return std::string("quadro anterior não liberado");
    const core::Instant now = clock_.now();
    // Zero means no update of that kind, so an event that should produce a frame needs a time
    // after instant zero.
    std::int64_t present = 0;
    std::int64_t mouse = 0;
    std::uint32_t shape_size = 0;
    // Later events overwrite earlier ones: with presents at 10 and 20 ms and the clock at 25 ms,
    // one frame carries the second image and 20,000,000 as its present time.
    while (!timeline_.empty() && timeline_.front().at <= now) {
      Step step = std::move(timeline_.front());
      timeline_.pop_front();
      const std::int64_t t = ticks(step.at);
      if (auto* p = std::get_if<Present>(&step.event)) {
        fill(*p);
        present = t;
      } else if (auto* m = std::get_if<PointerMove>(&step.event)) {
        pointer_ = *m;
        mouse = t;
      } else if (auto* s = std::get_if<ShapeChange>(&step.event)) {
        shape_ = s->shape;
        ++shape_version_;
        shape_size = static_cast<std::uint32_t>(shape_.bytes.size());
        mouse = t;
      } else if (std::holds_alternative<Loss>(step.event)) {
        lost_ = true;
        // Returns at once, leaving later events queued for after the reopening, even those already
        // due.
        return platform::AccessLost{};
      } else if (auto* f = std::get_if<Failure>(&step.event)) {
        // No frame is held after a failure, so the next acquire goes on with the following event
        // without a release.
        return f->text;
      }
    }
    if (present == 0 && mouse == 0) return platform::AcquireTimeout{};
    ++frames;
    held_ = true;
    platform::DuplicatedFrame f;
    f.last_present_time = present;
    f.last_mouse_update_time = mouse;
    f.pointer_visible = pointer_.visible;
    f.pointer_x = pointer_.x;
    f.pointer_y = pointer_.y;
    // Nonzero just for a frame that took in a shape change, whereas shape_version carries the
    // latest version every time.
    f.pointer_shape_size = shape_size;
    f.shape_version = shape_version_;
    f.width = mode_.width;
    f.height = mode_.height;
    f.stride = std::size_t{mode_.width} * bytes_per_pixel();
    f.format = mode_.format;
    f.pixels = image_;
    return f;
  }

  std::expected<platform::PointerShape, std::string> pointer_shape() override {
    ++shape_reads;
    if (shape_fails) return std::unexpected(std::string("forma indisponível"));
    return shape_;
  }

  std::expected<void, std::string> release_frame() override {
    if (!held_) return std::unexpected(std::string("nenhum quadro adquirido"));
    held_ = false;
    ++releases;
    return {};
  }

  // The timeline survives, so events that fall due while closed are played by the first acquire
  // after reopening.
  void close() override {
    ++closes;
    open_ = false;
    held_ = false;
  }

  bool shape_fails = false;

  // Shapes of the three kinds.
  static platform::PointerShape color_shape(std::uint32_t w, std::uint32_t h, std::uint32_t bgra) {
    platform::PointerShape s{{platform::kPointerColor, w, h, w * 4, 0, 0}, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < s.bytes.size(); i += 4) std::memcpy(&s.bytes[i], &bgra, 4);
    return s;
  }
  // AND mask all `and_bit`, XOR mask all `xor_bit`.
  static platform::PointerShape monochrome_shape(std::uint32_t w, std::uint32_t h, bool and_bit, bool xor_bit) {
    // One bit per pixel, rounded up to whole bytes. The AND mask comes first and the XOR mask
    // below it, hence the doubled height: 32x32 gives pitch 4, 256 bytes, and the XOR mask at byte
    // 128.
    const std::uint32_t pitch = (w + 7) / 8;
    platform::PointerShape s{{platform::kPointerMonochrome, w, h * 2, pitch, 0, 0},
                             std::vector<std::uint8_t>(std::size_t{pitch} * h * 2)};
    std::memset(s.bytes.data(), and_bit ? 0xFF : 0, std::size_t{pitch} * h);
    std::memset(s.bytes.data() + std::size_t{pitch} * h, xor_bit ? 0xFF : 0, std::size_t{pitch} * h);
    return s;
  }
  static platform::PointerShape masked_shape(std::uint32_t w, std::uint32_t h, std::uint32_t bgr, std::uint8_t mask) {
    // The mask value takes the alpha byte, so any top byte in `bgr` is cleared first: 0x112233
    // with mask 0xFF becomes 0xFF112233.
    auto s = color_shape(w, h, (bgr & 0xFFFFFFu) | std::uint32_t{mask} << 24);
    s.info.type = platform::kPointerMaskedColor;
    return s;
  }

  // Nanoseconds since the clock's start: 16 ms becomes 16,000,000.
  static std::int64_t ticks(core::Instant t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

private:
  struct Step {
    core::Instant at;
    Event event;
  };

  std::size_t bytes_per_pixel() const { return mode_.format == platform::DuplicationFormat::Fp16 ? 8 : 4; }
  std::size_t image_size() const { return std::size_t{mode_.width} * mode_.height * bytes_per_pixel(); }

  void fill(const Present& p) {
    if (!p.pixels.empty()) {
      image_ = p.pixels;
      // A shorter image is padded with zeros and a longer one cut, so the buffer always matches
      // the reported stride and height.
      image_.resize(image_size());
      return;
    }
    const std::size_t bpp = bytes_per_pixel();
    for (std::size_t i = 0; i + bpp <= image_.size(); i += bpp) {
      if (bpp == 4) std::memcpy(&image_[i], &p.bgra, 4);
      else std::memcpy(&image_[i], p.half.data(), 8);
    }
  }

  // Held by reference: the clock must outlive this object, and advancing it is what makes events
  // due.
  const core::ManualClock& clock_;
  platform::DuplicationMode mode_;
  std::deque<Step> timeline_;
  std::vector<std::uint8_t> image_;
  PointerMove pointer_;
  platform::PointerShape shape_;
  // Not reset by open or close, so a version seen before a reopening is not reused for another
  // shape.
  std::uint64_t shape_version_ = 0;
  bool open_ = false;
  bool lost_ = false;
  bool held_ = false;
};

}  // namespace tavimo::testing

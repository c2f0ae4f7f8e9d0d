/*
 * Converts scRGB half-float desktop frames to 10-bit PQ BT.2020 in P010, blending the mouse
 * pointer in on the way. HdrConverter::create prepares the lookup tables and starts the worker
 * threads, which then sleep between frames. hdr_convert_frame checks the source and splits the
 * picture into bands of row pairs, one for each thread, with the calling thread taking the first.
 * In each band convert_rows has pq_row produce PQ-coded colour for two rows, then writes their
 * luma and the chroma row they share. The bands write separate output rows, so the threads share
 * only the job hand-over state.
 */
#include "app/capture/hdr_convert/hdr_converter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/capture/hdr_convert/half_float.hpp"
#include "app/capture/texts.hpp"

namespace tavimo::capture {
namespace {

// P010_10LE rows are written as native 16-bit samples.
static_assert(std::endian::native == std::endian::little);

// SMPTE ST 2084.
constexpr double kPqM1 = 0.1593017578125;
constexpr double kPqM2 = 78.84375;
constexpr double kPqC1 = 0.8359375;
constexpr double kPqC2 = 18.8515625;
constexpr double kPqC3 = 18.6875;
// BT.2020 luma weights.
constexpr float kKr = 0.2627f;
constexpr float kKb = 0.0593f;
constexpr float kKg = 1.0f - kKr - kKb;

double pq_of_linear(double y) {  // y = nits / 10000, already in 0 .. 1
  const double p = std::pow(y, kPqM1);
  return std::pow((kPqC1 + kPqC2 * p) / (1.0 + kPqC3 * p), kPqM2);
}

// PQ of y in 0 .. 1 by table: 1024 segments per octave from 2^-40 to 1, indexed by the float's top mantissa
// bits, each holding the curve at its middle (within 0.07 luma codes). Below 2^-40 the curve is a
// straight line to PQ(0).
constexpr int kPqOctaves = 40;
// A float's bit pattern grows with its value, so exponent and top ten mantissa bits together form
// the index. For y = 0.5 that is 39 octaves above 2^-40, entry 39 * 1024 = 39936. The one extra
// entry holds y = 1.
constexpr int kPqSegmentBits = 10;
constexpr std::uint32_t kPqBaseBits = std::uint32_t{127 - kPqOctaves} << 23;
constexpr int kPqEntries = (kPqOctaves << kPqSegmentBits) + 1;

struct PqTable {
  std::vector<float> value = std::vector<float>(kPqEntries);
  float at_zero = 0.0f;
  float low_slope = 0.0f;  // per unit of y below 2^-40
  PqTable() {
    // A segment spans 2^13 bit patterns; adding half of that samples the curve at the segment's
    // middle.
    constexpr std::uint32_t half_segment = 1u << (22 - kPqSegmentBits);
    for (int i = 0; i + 1 < kPqEntries; ++i) {
      const std::uint32_t bits = kPqBaseBits + (static_cast<std::uint32_t>(i) << (23 - kPqSegmentBits)) + half_segment;
      value[static_cast<std::size_t>(i)] = static_cast<float>(pq_of_linear(double(std::bit_cast<float>(bits))));
    }
    value[kPqEntries - 1] = static_cast<float>(pq_of_linear(1.0));
    at_zero = static_cast<float>(pq_of_linear(0.0));
    // The line runs from PQ(0) to the curve's value at 2^-40, where the table takes over.
    low_slope = static_cast<float>((pq_of_linear(double(std::bit_cast<float>(kPqBaseBits))) - at_zero) /
                                   double(std::bit_cast<float>(kPqBaseBits)));
  }
};

// Built on the first call and shared by all converters; the initialisation of a local static is
// thread-safe.
const PqTable& pq_table() {
  static const PqTable table;
  return table;
}

// nits / 10000 clamped to 0 .. 1 (NaN to 0), PQ-encoded.
inline float pq_encode(const PqTable& t, float y) {
  // Written as a negated comparison so that NaN also lands here; out-of-gamut colours can arrive
  // negative.
  if (!(y > 0.0f)) return t.at_zero;
  if (y >= 1.0f) return t.value[kPqEntries - 1];
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(y);
  if (bits < kPqBaseBits) return t.at_zero + t.low_slope * y;
  return t.value[(bits - kPqBaseBits) >> (23 - kPqSegmentBits)];
}

inline std::uint16_t sample(float code_value) {
  // Codes are never negative here; + 0.5 then truncation is round-half-up.
  const auto code = static_cast<std::uint32_t>(code_value + 0.5f);
  // P010 keeps its ten bits at the top of each 16-bit sample: code 64 is stored as 4096.
  return static_cast<std::uint16_t>(code << 6);
}

// Reads byte by byte, so the source needs no 16-bit alignment.
inline std::uint16_t load_half(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Half to float without a table or branch: the bits shifted into place and scaled by 2^112 are exact for
// normal and subnormal values; infinity and NaN keep their all-ones exponent.
inline float fast_half(std::uint16_t h) {
  // 0x3C00 shifted into place is 2^-112 as a float, and scaling gives 1.0. Subnormal halves pass
  // through as subnormal floats, so a thread that treats those as zero would lose them. Exponent
  // 31 would come out finite, which is why `special` replaces it.
  const float scaled = std::bit_cast<float>(std::uint32_t{h & 0x7FFFu} << 13) * 0x1p112f;
  const std::uint32_t special = 0x7F800000u | (std::uint32_t{h & 0x3FFu} << 13);
  const std::uint32_t magnitude = (h & 0x7C00u) == 0x7C00u ? special : std::bit_cast<std::uint32_t>(scaled);
  return std::bit_cast<float>(magnitude | (std::uint32_t{h & 0x8000u} << 16));
}

}  // namespace

// The tables and sizes are set before any worker starts and only read afterwards. `generation`,
// `pending`, `stopping` and the assignment of `job` are guarded by `mutex`.
struct HdrConverter::State {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float sdr_white_scale = 3.0f;
  std::array<float, 256> srgb_linear{};  // sRGB code -> linear, times the white scale
  const PqTable* pq = nullptr;

  // The fixed thread set: `workers` helpers plus the calling thread.
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  // Counts the jobs handed out; a worker compares it with the last one it saw, so it runs each job
  // once and ignores spurious wakeups.
  std::uint64_t generation = 0;
  // Workers that have not yet finished the current job; the calling thread is not counted.
  unsigned pending = 0;
  bool stopping = false;
  std::function<void(unsigned)> job;

  void worker_loop(unsigned index) {
    std::uint64_t seen = 0;
    for (;;) {
      std::function<void(unsigned)>* run = nullptr;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || generation != seen; });
        if (stopping) return;
        seen = generation;
        // The job is run through a pointer after the lock is released. That holds because run_all
        // does not return, and so cannot replace `job`, until this worker has lowered `pending`.
        run = &job;
      }
      (*run)(index);
      std::lock_guard lock(mutex);
      if (--pending == 0) done.notify_one();
    }
  }

  // Runs f once for each part, 0 on the calling thread and 1 upwards on the workers, and returns
  // when all are done, so f may refer to the caller's locals. Only one call may be active at a
  // time, because a second would overwrite `job` and `pending`.
  void run_all(std::function<void(unsigned)> f) {
    if (workers.empty()) {
      f(0);
      return;
    }
    {
      std::lock_guard lock(mutex);
      job = std::move(f);
      pending = static_cast<unsigned>(workers.size());
      ++generation;
    }
    wake.notify_all();
    job(0);
    std::unique_lock lock(mutex);
    // The predicate covers workers that finished before this wait began; their notification alone
    // would have been missed.
    done.wait(lock, [&] { return pending == 0; });
  }
};

std::expected<std::unique_ptr<HdrConverter>, std::string> HdrConverter::create(std::uint32_t width,
                                                                               std::uint32_t height,
                                                                               float sdr_white_scale,
                                                                               unsigned threads) {
  // Each chroma sample covers a 2x2 block, so both dimensions must be even.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0)
    return std::unexpected(fmt::format(texts::kHdrOddSize, width, height));
  auto state = std::make_unique<State>();
  state->width = width;
  state->height = height;
  state->sdr_white_scale = sdr_white_scale;
  for (int i = 0; i < 256; ++i) {
    const double v = i / 255.0;
    const double lin = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    // In scRGB 1.0 is 80 nits, so with a scale of 3 code 255 becomes 3.0, or 240 nits, and code
    // 128 becomes about 0.65.
    state->srgb_linear[static_cast<std::size_t>(i)] = static_cast<float>(lin * sdr_white_scale);
  }
  state->pq = &pq_table();
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
  // thread.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  // No more threads than row pairs, so no band is empty.
  threads = std::min(threads, height / 2);
  // Workers hold a raw pointer to the State. Moving the unique_ptr does not move the object, and
  // the destructor joins them before it is freed.
  for (unsigned i = 1; i < threads; ++i)
    state->workers.emplace_back([s = state.get(), i] { s->worker_loop(i); });
  return std::unique_ptr<HdrConverter>(new HdrConverter(std::move(state)));
}

HdrConverter::HdrConverter(std::unique_ptr<State> state) : state_(std::move(state)) {}

HdrConverter::~HdrConverter() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so that a worker cannot check the flag, miss the change and then sleep
    // through the notification.
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& t : state_->workers) t.join();
}

std::uint32_t HdrConverter::width() const { return state_->width; }
std::uint32_t HdrConverter::height() const { return state_->height; }
float HdrConverter::sdr_white_scale() const { return state_->sdr_white_scale; }
unsigned HdrConverter::threads() const { return static_cast<unsigned>(state_->workers.size()) + 1; }

namespace {

// Borrowed pointers for one frame; they stay valid because run_all waits for every part.
struct PassInputs {
  const HdrConverter::State* s;
  const dxgi::FrameView* src;
  const dxgi::CursorOverlay* cursor;  // none: no pointer
  const P010Planes* out;
};

// One source row as R'G'B' in PQ, BT.2020, with the pointer drawn over it: planes of floats, stage by stage
// so that the simple stages vectorise.
void pq_row(const PassInputs& in, std::uint32_t y, float* __restrict r, float* __restrict g, float* __restrict b) {
  const HdrConverter::State& s = *in.s;
  const std::uint32_t w = s.width;
  const std::uint8_t* px = in.src->data + std::size_t{y} * in.src->stride;
  // Eight bytes a pixel; the fourth channel is skipped.
  for (std::uint32_t x = 0; x < w; ++x, px += 8) {
    r[x] = fast_half(load_half(px));
    g[x] = fast_half(load_half(px + 2));
    b[x] = fast_half(load_half(px + 4));
  }
  if (const dxgi::CursorOverlay* c = in.cursor) {
    const std::int64_t ry = std::int64_t{y} - c->y;
    if (ry >= 0 && ry < c->height) {
      // Clips the pointer to the picture, in signed 64-bit because its position can be negative.
      // With x = -5 and width 32, columns 0 to 26 are drawn, starting from pointer column 5.
      const std::int64_t first = std::max<std::int64_t>(c->x, 0);
      const std::int64_t end = std::min<std::int64_t>(std::int64_t{c->x} + c->width, w);
      const std::uint8_t* row = c->pixels + static_cast<std::size_t>(ry) * c->stride;
      for (std::int64_t x = first; x < end; ++x) {
        const std::uint8_t* t = row + static_cast<std::size_t>(x - c->x) * 4;
        // Pointer pixels are in B, G, R, A order with colour not premultiplied. They blend in
        // linear light, before the matrix, since the table holds BT.709 values on the frame's own
        // scale.
        const float a = t[3] * (1.0f / 255.0f);
        const auto i = static_cast<std::size_t>(x);
        r[i] += (s.srgb_linear[t[2]] - r[i]) * a;
        g[i] += (s.srgb_linear[t[1]] - g[i]) * a;
        b[i] += (s.srgb_linear[t[0]] - b[i]) * a;
      }
    }
  }
  // BT.709 -> BT.2020, then nits / 10000 (x 80 / 10000).
  constexpr float k = 80.0f / 10000.0f;
  // The coefficients of each row add up to 1, so white stays neutral: 1.0 in all three channels
  // becomes 0.008, which is 80 of 10000 nits.
  for (std::uint32_t x = 0; x < w; ++x) {
    const float r0 = r[x], g0 = g[x], b0 = b[x];
    r[x] = (0.6274f * r0 + 0.3293f * g0 + 0.0433f * b0) * k;
    g[x] = (0.0691f * r0 + 0.9195f * g0 + 0.0114f * b0) * k;
    b[x] = (0.0164f * r0 + 0.0880f * g0 + 0.8956f * b0) * k;
  }
  const PqTable& t = *s.pq;
  for (std::uint32_t x = 0; x < w; ++x) {
    r[x] = pq_encode(t, r[x]);
    g[x] = pq_encode(t, g[x]);
    b[x] = pq_encode(t, b[x]);
  }
}

void convert_rows(const PassInputs& in, std::uint32_t first_pair, std::uint32_t end_pair) {
  const std::uint32_t w = in.s->width;
  // Six float planes, R, G and B for each row of the pair. Each call has its own buffers, so bands
  // never share scratch memory.
  std::vector<float> planes(std::size_t{w} * 6);
  float* r[2] = {planes.data(), planes.data() + std::size_t{w} * 3};
  float* g[2] = {r[0] + w, r[1] + w};
  float* b[2] = {g[0] + w, g[1] + w};
  std::vector<std::uint16_t> samples(w);
  for (std::uint32_t pair = first_pair; pair < end_pair; ++pair) {
    for (std::uint32_t dy = 0; dy < 2; ++dy) {
      const std::uint32_t y = pair * 2 + dy;
      pq_row(in, y, r[dy], g[dy], b[dy]);
      // Limited-range 10-bit luma: 0 maps to code 64 and 1 to code 940.
      for (std::uint32_t x = 0; x < w; ++x)
        samples[x] = sample(64.0f + 876.0f * (kKr * r[dy][x] + kKg * g[dy][x] + kKb * b[dy][x]));
      std::memcpy(in.out->y + std::size_t{y} * in.out->y_stride, samples.data(), std::size_t{w} * 2);
    }
    for (std::uint32_t cx = 0; cx < w / 2; ++cx) {
      const std::uint32_t x = cx * 2;
      // Chroma averages the four PQ-coded pixels of a block, not their linear light.
      const float rr = (r[0][x] + r[0][x + 1] + r[1][x] + r[1][x + 1]) * 0.25f;
      const float gg = (g[0][x] + g[0][x + 1] + g[1][x] + g[1][x + 1]) * 0.25f;
      const float bb = (b[0][x] + b[0][x + 1] + b[1][x] + b[1][x + 1]) * 0.25f;
      const float yp = kKr * rr + kKg * gg + kKb * bb;
      // Grey has bb equal to yp and gives the neutral 512; the divisor limits the difference to
      // half either way, so codes run from 64 to 960. `samples` is reused here, with U and V
      // alternating.
      samples[x] = sample(512.0f + 896.0f * ((bb - yp) / (2.0f * (1.0f - kKb))));
      samples[x + 1] = sample(512.0f + 896.0f * ((rr - yp) / (2.0f * (1.0f - kKr))));
    }
    std::memcpy(in.out->uv + std::size_t{pair} * in.out->uv_stride, samples.data(), std::size_t{w} * 2);
  }
}

}  // namespace

// Errors are returned before anything is written. The output planes are not measured: the caller
// must supply `height` luma rows and half as many chroma rows, each with room for width * 2 bytes.
std::expected<void, std::string> hdr_convert_frame(HdrConverter& converter, const dxgi::FrameView& source,
                                                   const std::optional<dxgi::CursorOverlay>& cursor,
                                                   const P010Planes& out) {
  HdrConverter::State& s = *converter.state_;
  // Rows are read on the CPU: a source of another size or format would be read past its end.
  if (source.format != platform::DuplicationFormat::Fp16 || source.width != s.width || source.height != s.height ||
      source.stride < std::size_t{s.width} * 8 || !source.data)
    return std::unexpected(fmt::format(texts::kHdrSourceMismatch, s.width, s.height, source.width, source.height));
  const dxgi::CursorOverlay* overlay = cursor && cursor->width > 0 && cursor->pixels ? &*cursor : nullptr;
  const PassInputs in{&s, &source, overlay, &out};
  const std::uint32_t pairs = s.height / 2;
  const unsigned parts = static_cast<unsigned>(s.workers.size()) + 1;
  s.run_all([&in, pairs, parts](unsigned part) {
    // One part's end is the next one's start, so the bands cover every pair exactly once: 540
    // pairs in 16 parts begin 0-33, 33-67. The product is formed in 64 bits so that it cannot
    // overflow.
    const auto first = static_cast<std::uint32_t>(std::uint64_t{pairs} * part / parts);
    const auto end = static_cast<std::uint32_t>(std::uint64_t{pairs} * (part + 1) / parts);
    convert_rows(in, first, end);
  });
  return {};
}

}  // namespace tavimo::capture

// The HDR pass on one 3840x2160 FP16 frame (random scRGB 0 .. 12.5, a 32x32 pointer) into P010, in
// megapixels per second on one thread and on the converter's threads. The anchor, measured in the same
// run: GStreamer's videoconvert from linear BT.709 RGBA64_LE to P010_10LE bt2100-pq (gamma-mode=remap,
// primaries-mode=fast) of the same frame size at the same thread counts, its input buffers made first.
// Goal: at least twice the anchor at equal threads, and at least 124.4 MP/s (1080p60) with threads.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "app/capture/hdr_convert/half_float.hpp"
#include "app/capture/hdr_convert/hdr_converter.hpp"

namespace {

// Compares the throughput of the HDR converter with that of a GStreamer videoconvert pipeline and
// prints rates, ratios and a verdict. Both converter runs share the frame from random_frame, while
// anchor fills its own buffers with random bits. Each measurement does its setup and one warm-up
// frame before its clock starts, so one-time work stays out of the rate. The four measurements run
// one after another and do not compete for cores. A rate of 0 stands for a measurement that could
// not be made.
constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;
// One frame is 3840 * 2160 / 1e6 = 8.2944 megapixels, so 40 frames in 2 s would give 40 * 8.2944 /
// 2 = 165.9 MP/s.
constexpr double kMegapixels = kWidth * double(kHeight) / 1e6;

// The fixed seed gives the same frame on each run of the program. Four 16-bit halves make 8 bytes
// a pixel, 66,355,200 bytes in all.
std::vector<std::uint8_t> random_frame() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(0.0f, 12.5f);
  std::vector<std::uint8_t> frame(std::size_t{kWidth} * kHeight * 8);
  for (std::size_t i = 0; i < frame.size(); i += 8) {
    // A braced list is evaluated left to right, so the three draws land in channel order. 0x3C00
    // is 1.0 as a half float, an opaque alpha.
    const std::uint16_t h[4] = {tavimo::capture::float_to_half(dist(rng)), tavimo::capture::float_to_half(dist(rng)),
                                tavimo::capture::float_to_half(dist(rng)), 0x3C00};
    std::memcpy(&frame[i], h, 8);
  }
  return frame;
}

// Megapixels per second of our pass.
double ours(const std::vector<std::uint8_t>& frame, unsigned threads) {
  auto conv = tavimo::capture::HdrConverter::create(kWidth, kHeight, 3.0f, threads);
  if (!conv) return 0;
  // P010 stores 16 bits a sample. The interleaved chroma rows are as long in bytes as the luma
  // rows but half as many, so 3840 * 2 * 1080 comes to width * height bytes.
  std::vector<std::uint8_t> y(std::size_t{kWidth} * kHeight * 2), uv(std::size_t{kWidth} * kHeight);
  std::vector<std::uint8_t> cursor(32 * 32 * 4, 0xC0);
  const tavimo::capture::dxgi::FrameView src{frame.data(), std::size_t{kWidth} * 8, kWidth, kHeight,
                                             tavimo::platform::DuplicationFormat::Fp16};
  const tavimo::capture::dxgi::CursorOverlay overlay{cursor.data(), 32 * 4, 1000, 500, 32, 32};
  const tavimo::capture::P010Planes out{y.data(), std::size_t{kWidth} * 2, uv.data(), std::size_t{kWidth} * 2};
  (void)tavimo::capture::hdr_convert_frame(**conv, src, overlay, out);  // warm the tables
  // Four times the frames keep the threaded stretch from getting too short to time well. With a
  // single core both calls take the 10-frame path.
  const int frames = threads == 1 ? 10 : 40;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) (void)tavimo::capture::hdr_convert_frame(**conv, src, overlay, out);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return frames * kMegapixels / s;
}

// Megapixels per second of videoconvert on the same frame size.
double anchor(unsigned threads) {
  const int frames = threads == 1 ? 6 : 20;
  const std::string launch =
      "appsrc name=src format=time ! videoconvert gamma-mode=remap primaries-mode=fast n-threads=" +
      std::to_string(threads) + " ! video/x-raw,format=P010_10LE,colorimetry=bt2100-pq ! fakesink name=sink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (!pipeline) {
    std::fprintf(stderr, "anchor: %s\n", error ? error->message : "?");
    return 0;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstCaps* caps = gst_caps_from_string(
      "video/x-raw,format=RGBA64_LE,width=3840,height=2160,framerate=0/1,colorimetry=1:3:1:1");
  gst_app_src_set_caps(GST_APP_SRC(src), caps);
  gst_caps_unref(caps);
  // Zero lifts both appsrc queue limits, so up to 20 frames of 66 MB may wait there without the
  // queue counting as full.
  g_object_set(src, "max-buffers", guint64{0}, "max-bytes", guint64{0}, nullptr);
  std::vector<GstBuffer*> buffers;
  std::mt19937 rng(5);
  // The extra buffer is the warm-up frame. Allocation and random fill happen here, ahead of the
  // clock; the 20-frame case holds 21 buffers, about 1.39 GB.
  for (int i = 0; i < frames + 1; ++i) {
    GstBuffer* b = gst_buffer_new_allocate(nullptr, std::size_t{kWidth} * kHeight * 8, nullptr);
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_WRITE);
    for (std::size_t k = 0; k < map.size; k += 4) {
      const std::uint32_t v = rng();
      std::memcpy(map.data + k, &v, 4);
    }
    gst_buffer_unmap(b, &map);
    // The source runs in time format, so buffers carry timestamps: buffer 3 gets 100 ms. With
    // sync=false the sink does not wait for them, and they do not pace the run.
    GST_BUFFER_PTS(b) = static_cast<GstClockTime>(i) * GST_SECOND / 30;
    buffers.push_back(b);
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // The first frame negotiates and warms up; the clock starts when it is through.
  gst_app_src_push_buffer(GST_APP_SRC(src), buffers[0]);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  // Polls the sink's own count of rendered buffers. Each read returns a new structure that must be
  // freed; without one the count stays 0 and the wait goes on.
  auto rendered = [&] {
    guint64 n = 0;
    GstStructure* stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    if (stats) {
      gst_structure_get_uint64(stats, "rendered", &n);
      gst_structure_free(stats);
    }
    return n;
  };
  while (rendered() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  // Pushing gives the buffer's reference to appsrc, so nothing here unrefs it. Starting at 1
  // leaves exactly the timed frames.
  for (int i = 1; i <= frames; ++i) gst_app_src_push_buffer(GST_APP_SRC(src), buffers[static_cast<std::size_t>(i)]);
  // End of stream queues behind the buffers, so its message reaches the bus only after the sink
  // has taken the last frame.
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  // The pipeline must reach NULL before its last reference goes. The lookups by name returned
  // references of their own, released separately.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(src);
  gst_object_unref(pipeline);
  return ok ? frames * kMegapixels / s : 0;
}

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  // hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the thread
  // count valid.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = std::min(cores, 16u);
  const auto frame = random_frame();
  const double ours_one = ours(frame, 1);
  const double ours_many = ours(frame, threads);
  const double anchor_one = anchor(1);
  const double anchor_many = anchor(threads);
  std::printf("cores: %u, threads: %u\n", cores, threads);
  std::printf("HDR pass 3840x2160 FP16 -> P010, 1 thread:   %8.1f MP/s; anchor videoconvert %8.1f MP/s; ratio %.2f\n",
              ours_one, anchor_one, anchor_one > 0 ? ours_one / anchor_one : 0.0);
  std::printf("HDR pass 3840x2160 FP16 -> P010, %u threads: %8.1f MP/s; anchor videoconvert %8.1f MP/s; ratio %.2f\n",
              threads, ours_many, anchor_many, anchor_many > 0 ? ours_many / anchor_many : 0.0);
  // 1920 * 1080 * 60 / 1e6 is 124.4, or about 15 of these frames a second. The verdict is only
  // printed; the exit status stays 0.
  std::printf("goal: ratio >= 2 at equal threads, >= 124.4 MP/s with threads (1080p60): %s\n",
              ours_one >= 2 * anchor_one && ours_many >= 2 * anchor_many && ours_many >= 124.4 ? "met" : "not met");
  return 0;
}

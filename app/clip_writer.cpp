/*
 * Turns buffered RTP packets into a playable file by feeding them through a GStreamer pipeline
 * that unpacks and muxes them. A detached thread runs clip_writer_main, which calls write_clip to
 * make the folder, reserve a new file name and let record_clip fill that file. record_clip starts
 * the pipeline, pushes the video and then the audio with times computed beforehand, ends the
 * streams and waits on the bus. Errors travel back as text and become a toast and a posted line; a
 * failed recording also has its reserved file removed.
 */
#include "app/clip_writer.hpp"

#include <fcntl.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "app/decode/common/av1_obu.hpp"
#include "app/decode/common/rtp_packet.hpp"
#include "app/notifications.hpp"
#include "app/texts.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/worker.hpp"

namespace tavimo::app {
namespace fs = std::filesystem;
namespace {

using decode::VideoCodec;

constexpr std::int64_t kClipNsPerSecond = 1'000'000'000;
constexpr int kMaxClipNumber = 99;

struct ClipCodecPieces {
  const char* encoding;
  const char* chain;
  const char* mux;
};

// The caps after a parser fix the form the muxer accepts: MP4 wants avc or hvc1 with one access
// unit per buffer, not a byte stream. Each muxer is named "mux" because the audio branch of
// clip_launch_text links to it by that name.
ClipCodecPieces clip_pieces(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264:
      return {"H264", "rtph264depay ! h264parse ! video/x-h264,stream-format=avc,alignment=au",
              "mp4mux name=mux faststart=true"};
    case VideoCodec::H265:
      return {"H265", "rtph265depay ! h265parse ! video/x-h265,stream-format=hvc1,alignment=au",
              "mp4mux name=mux faststart=true"};
    case VideoCodec::Vp9: return {"VP9", "rtpvp9depay ! vp9parse", "mp4mux name=mux faststart=true"};
    case VideoCodec::Av1:
      return {"AV1", "rtpav1depay ! av1parse ! video/x-av1,stream-format=obu-stream,alignment=tu",
              "mp4mux name=mux faststart=true"};
    // No vp8parse in GStreamer 1.22: the depayloader's frames go to the muxer as they are.
    case VideoCodec::Vp8: return {"VP8", "rtpvp8depay", "webmmux name=mux"};
  }
  return clip_pieces(VideoCodec::H264);
}

// ticks * 10^9 / rate; the product saturates at the ends of the signed 64-bit range before the division.
std::int64_t clip_scaled_time(std::int64_t ticks, std::int64_t rate) {
  // 3,000 ticks at 90 kHz give 33,333,333 ns. At that rate the product saturates after about 28
  // hours of ticks, and later times then stay at that end value instead of wrapping to negative.
  std::int64_t product{};
  if (__builtin_mul_overflow(ticks, kClipNsPerSecond, &product))
    product = ticks < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return product / rate;
}

// A sum can only overflow when both operands have the same sign, so the sign of b alone tells
// which end was passed.
std::int64_t clip_saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r{};
  if (__builtin_add_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

// The unsigned difference wraps modulo 2^32 and the cast reads it as the shorter way round. From
// 4294967290 to 10 the step is 16, and from 10 back to 4294967290 it is -16, so a timestamp wrap
// needs no special case.
std::int32_t clip_timestamp_step(std::uint32_t from, std::uint32_t to) { return static_cast<std::int32_t>(to - from); }

std::string clip_errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The local date and time of the wall clock, formatted for a file name.
std::expected<std::string, std::string> clip_local_stamp(const core::Clock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  GDateTime* local = g_date_time_new_from_unix_local(seconds);
  if (!local) return std::unexpected(fmt::format(fmt::runtime(texts::kClipLocalClock), texts::kClipNoLocalTime));
  // Seconds are the finest unit, so two clips with the same label within one second share a stem;
  // reserve_clip_file tells them apart.
  gchar* text = g_date_time_format(local, "%Y-%m-%d_%H-%M-%S");
  g_date_time_unref(local);
  if (!text) return std::unexpected(fmt::format(fmt::runtime(texts::kClipLocalClock), texts::kClipNoLocalTime));
  std::string out(text);
  g_free(text);
  return out;
}

// Creates the first free name of the stem exclusively (a link at the name is never followed).
std::expected<fs::path, std::string> reserve_clip_file(const fs::path& folder, const std::string& stem,
                                                       std::string_view extension) {
  // The first try carries no number: stem S gives S.mp4, then S-2.mp4 up to S-99.mp4, and after
  // these 99 names the call fails.
  for (int n = 1; n <= kMaxClipNumber; ++n) {
    const auto name = n == 1 ? fmt::format("{}.{}", stem, extension) : fmt::format("{}-{}.{}", stem, n, extension);
    const fs::path path = folder / name;
    // O_EXCL makes the check and the creation one step, so two writers can't both win the same
    // name. The empty file stays behind to hold the name until the pipeline opens it by path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    const int err = errno;
    // Only a taken name is worth another number; an error such as a missing permission would come
    // back for each of them.
    if (err != EEXIST)
      return std::unexpected(fmt::format(fmt::runtime(texts::kClipNotCreated), path.string(), clip_errno_text(err)));
  }
  return std::unexpected(fmt::format(fmt::runtime(texts::kClipNamesTaken), stem));
}

// Takes ownership of the error and frees it, so callers must not use it afterwards. Null or a
// missing message gives "?".
std::string clip_gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "?";
  if (error) g_error_free(error);
  return text;
}

GstFlowReturn push_clip_packet(GstElement* source, std::uint8_t payload_type, const decode::BufferedPacket& packet,
                          std::span<const std::uint8_t> payload, std::uint64_t pts) {
  // The depayloaders expect whole RTP packets, so a header is put in front of the stored payload.
  // Sequence, marker and timestamp stay as received, which lets the depayloader see gaps and frame
  // ends.
  auto bytes = decode::build_rtp_packet(payload_type, packet.marker, packet.sequence, packet.rtp_timestamp, kClipSsrc,
                                        payload);
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  // The bytes are copied because the local vector is gone when this function returns, while the
  // buffer may still wait in the queue.
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  // The push takes over the buffer whatever it returns, so there is nothing to release on failure.
  return gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
}

// The span borrows the packet's bytes and is valid only while the snapshot lives; a packet without
// payload gives an empty span.
std::span<const std::uint8_t> clip_payload(const decode::BufferedPacket& p) {
  if (!p.payload) return {};
  return *p.payload;
}

// Everything that holds the pipeline: set to NULL and released when it goes.
struct ClipPipeline {
  // Each pointer is either null or a reference owned here. The destructor checks them one by one,
  // which lets record_clip return at any step without its own cleanup.
  GstElement* pipeline = nullptr;
  GstElement* video = nullptr;
  GstElement* audio = nullptr;
  GstElement* file = nullptr;
  GstBus* bus = nullptr;

  ClipPipeline() = default;
  ClipPipeline(const ClipPipeline&) = delete;
  ClipPipeline& operator=(const ClipPipeline&) = delete;
  ~ClipPipeline() {
    if (bus) gst_object_unref(bus);
    if (video) gst_object_unref(video);
    if (audio) gst_object_unref(audio);
    if (file) gst_object_unref(file);
    if (pipeline) {
      // An element must be in the NULL state before its last reference goes. The change also stops
      // the streaming threads and closes the output file, so write_clip can remove a failed file
      // after record_clip has returned.
      if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
        core::log::warn(texts::kClipPipelineNotStopped, {{"target", texts::kClipLogTarget}, {"err", "set_state(NULL)"}});
      gst_object_unref(pipeline);
    }
  }
};

// The lookup hands over a reference, which the caller keeps on success. A missing element and one
// of another type both give null, and the wrong one is released first.
GstElement* clip_app_source(GstElement* pipeline, const char* name) {
  GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), name);
  if (e && !GST_IS_APP_SRC(e)) {
    gst_object_unref(e);
    return nullptr;
  }
  return e;
}

std::expected<void, std::string> record_clip(const decode::ClipSnapshot& snapshot, const fs::path& path,
                                             const ClipWriteOptions& options) {
  const bool audio = !snapshot.audio.empty();
  const std::string description =
      options.describe ? options.describe(snapshot.codec, audio) : clip_launch_text(snapshot.codec, audio);
  ClipPipeline clip;
  GError* error = nullptr;
  clip.pipeline = gst_parse_launch(description.c_str(), &error);
  // Parsing returns a floating reference; sinking it makes it ours, to match the unref in the
  // destructor. This comes before the error check because the parser can return a pipeline and an
  // error together.
  if (clip.pipeline) gst_object_ref_sink(clip.pipeline);
  if (error) return std::unexpected(fmt::format(fmt::runtime(texts::kClipUnavailable), clip_gerror_text(error)));
  if (!clip.pipeline || !GST_IS_PIPELINE(clip.pipeline)) return std::unexpected(std::string(texts::kClipNotAPipeline));

  clip.file = gst_bin_get_by_name(GST_BIN(clip.pipeline), "file");
  // A description from options.describe may hold any element under this name, so the property is
  // checked before it is set.
  if (!clip.file || !g_object_class_find_property(G_OBJECT_GET_CLASS(clip.file), "location"))
    return std::unexpected(std::string(texts::kClipNoFilesink));
  // As a property the path needs no quoting or escaping, unlike in the launch text. It must be set
  // before the pipeline starts, since the sink opens its file then.
  g_object_set(clip.file, "location", path.c_str(), nullptr);
  clip.video = clip_app_source(clip.pipeline, "v");
  if (!clip.video) return std::unexpected(fmt::format(fmt::runtime(texts::kClipNoAppsrc), "v"));
  if (audio) {
    clip.audio = clip_app_source(clip.pipeline, "a");
    if (!clip.audio) return std::unexpected(fmt::format(fmt::runtime(texts::kClipNoAppsrc), "a"));
  }

  if (gst_element_set_state(clip.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::string reason = texts::kClipStateChange;
    if (GstBus* bus = gst_element_get_bus(clip.pipeline)) {
      // The state change itself gives no reason, so an error already on the bus is taken without
      // waiting; the general text stays if there is none.
      if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        reason = clip_gerror_text(e);
        gst_message_unref(m);
      }
      gst_object_unref(bus);
    }
    return std::unexpected(fmt::format(fmt::runtime(texts::kClipNotStarted), reason));
  }

  auto refused = [](GstFlowReturn flow) {
    return std::unexpected(fmt::format(fmt::runtime(texts::kClipInterrupted), gst_flow_get_name(flow)));
  };
  const auto video_times = clip_video_times(snapshot.video);
  // All video is queued before the first audio packet. That works because an appsrc does not block
  // by default when its queue is full; with blocking on, the muxer could wait for audio that is
  // not yet pushed.
  for (std::size_t i = 0; i < snapshot.video.size(); ++i) {
    if (!video_times[i]) continue;
    const auto& packet = snapshot.video[i];
    std::optional<std::vector<std::uint8_t>> rebuilt;
    // The vector owns the converted bytes and lives until the end of this pass, so the span below
    // stays valid through the push.
    if (snapshot.codec == VideoCodec::Av1) rebuilt = decode::av1_obu_elements(clip_payload(packet));
    const auto payload = rebuilt ? std::span<const std::uint8_t>(*rebuilt) : clip_payload(packet);
    if (auto flow = push_clip_packet(clip.video, kClipVideoPayloadType, packet, payload, *video_times[i]);
        flow != GST_FLOW_OK)
      return refused(flow);
  }
  if (audio) {
    // Without video the audio is measured against its own first arrival, so it starts at 0.
    const auto first_video = snapshot.video.empty() ? snapshot.audio.front().arrival : snapshot.video.front().arrival;
    const auto audio_times = clip_audio_times(snapshot.audio, first_video);
    for (std::size_t i = 0; i < snapshot.audio.size(); ++i) {
      if (!audio_times[i]) continue;
      const auto& packet = snapshot.audio[i];
      if (auto flow = push_clip_packet(clip.audio, kClipAudioPayloadType, packet, clip_payload(packet), *audio_times[i]);
          flow != GST_FLOW_OK)
        return refused(flow);
    }
  }
  // The muxer finishes the file only after each of its inputs has ended, so both sources need
  // their end of stream; without it the wait below would run into its limit.
  if (auto flow = gst_app_src_end_of_stream(GST_APP_SRC(clip.video)); flow != GST_FLOW_OK) return refused(flow);
  if (audio) {
    if (auto flow = gst_app_src_end_of_stream(GST_APP_SRC(clip.audio)); flow != GST_FLOW_OK) return refused(flow);
  }

  clip.bus = gst_element_get_bus(clip.pipeline);
  if (!clip.bus) return std::unexpected(std::string(texts::kClipNoBus));
  const auto limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(options.bus_limit).count();
  // A negative limit counts as 0, a single look at the bus; cast to unsigned it would become an
  // enormous wait. Messages of other types are dropped on the way.
  GstMessage* message =
      gst_bus_timed_pop_filtered(clip.bus, static_cast<GstClockTime>(std::max<std::int64_t>(0, limit_ns)),
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!message) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.bus_limit).count();
    return std::unexpected(fmt::format(fmt::runtime(texts::kClipTimedOut), seconds));
  }
  // A default-constructed result means success, so the end of stream needs no branch of its own.
  std::expected<void, std::string> outcome;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &e, &debug);
    const std::string text = clip_gerror_text(e);
    core::log::warn(texts::kClipRecordingWarning,
                    {{"target", texts::kClipLogTarget}, {"error", text}, {"debug", debug ? debug : ""}});
    g_free(debug);
    outcome = std::unexpected(fmt::format(fmt::runtime(texts::kClipFailed), text));
  }
  gst_message_unref(message);
  return outcome;
}

}  // namespace

std::string_view clip_extension(VideoCodec codec) { return codec == VideoCodec::Vp8 ? "webm" : "mp4"; }

// The payload types in the caps come from the same constants record_clip writes into the packets,
// so change both through them. The closing "mux." links the audio branch to the muxer of the video
// branch.
std::string clip_launch_text(VideoCodec codec, bool audio) {
  const auto p = clip_pieces(codec);
  auto text = fmt::format(
      "appsrc name=v format=time caps=\"application/x-rtp,media=video,encoding-name={},clock-rate=90000,payload={}\""
      " ! {} ! {} ! filesink name=file",
      p.encoding, kClipVideoPayloadType, p.chain, p.mux);
  if (audio) {
    text += fmt::format(
        " appsrc name=a format=time caps=\"application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,"
        "payload={}\" ! rtpopusdepay ! opusparse ! mux.",
        kClipAudioPayloadType);
  }
  return text;
}

std::string sanitize_clip_label(std::string_view label) {
  const std::string valid = core::to_valid_utf8(label);
  const std::string_view trimmed = core::trim_white_space(valid);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto c = core::decode_utf8(trimmed, i);
    const std::size_t length = c ? c->length : 1;
    const char32_t cp = c ? c->code_point : U'\uFFFD';
    const bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') ||
                      cp == U' ' || cp == U'-' || cp == U'_';
    out.push_back(keep ? static_cast<char>(cp) : '_');
    i += length;
  }
  if (out.empty()) out = "clipe";
  return out;
}

// Entry i belongs to packet i. Timestamps 1000, 4000, 2500 give sums 0, 3000, 1500 and so 0,
// 33,333,333 and 16,666,666 ns: packets out of order keep their own times.
std::vector<std::optional<std::uint64_t>> clip_video_times(std::span<const decode::BufferedPacket> video) {
  std::vector<std::optional<std::uint64_t>> out;
  out.reserve(video.size());
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < video.size(); ++i) {
    if (i > 0) sum += clip_timestamp_step(video[i - 1].rtp_timestamp, video[i].rtp_timestamp);
    // A packet from before the first one has no valid time. The sum still keeps its step, so the
    // packets after it are placed correctly.
    if (sum < 0) {
      out.emplace_back();
      continue;
    }
    out.emplace_back(static_cast<std::uint64_t>(clip_scaled_time(sum, 90'000)));
  }
  return out;
}

// If audio arrives 20 ms after the video, its first packet gets 20,000,000 ns and one 960 ticks
// later 40,000,000. Audio that arrived earlier than the video starts at 0 with it. Arrival sets
// only this offset; the spacing comes from the RTP timestamps, so network jitter does not reach
// the file.
std::vector<std::optional<std::uint64_t>> clip_audio_times(std::span<const decode::BufferedPacket> audio,
                                                           core::Instant first_video_arrival) {
  std::vector<std::optional<std::uint64_t>> out;
  out.reserve(audio.size());
  if (audio.empty()) return out;
  std::int64_t first = 0;
  if (audio[0].arrival > first_video_arrival) {
    const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(audio[0].arrival.time_since_epoch()).count();
    const auto from = std::chrono::duration_cast<std::chrono::nanoseconds>(first_video_arrival.time_since_epoch()).count();
    if (__builtin_sub_overflow(gap, from, &first)) first = std::numeric_limits<std::int64_t>::max();
  }
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    if (i > 0) sum += clip_timestamp_step(audio[i - 1].rtp_timestamp, audio[i].rtp_timestamp);
    const std::int64_t t = clip_saturating_add(first, clip_scaled_time(sum, 48'000));
    // Possible only when a timestamp steps back further than the starting offset.
    if (t < 0) out.emplace_back();
    else out.emplace_back(static_cast<std::uint64_t>(t));
  }
  return out;
}

// The clock in the options must not be null. The file is reserved only once folder and stamp are
// known, so an earlier failure leaves no file behind.
std::expected<fs::path, std::string> write_clip(const decode::ClipSnapshot& snapshot, const fs::path& folder,
                                                std::string_view label, const ClipWriteOptions& options) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format(fmt::runtime(texts::kClipNoFolder), folder.string(), ec.message()));
  auto stamp = clip_local_stamp(*options.clock);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  const std::string stem = *stamp + "_" + sanitize_clip_label(label);
  auto path = reserve_clip_file(folder, stem, clip_extension(snapshot.codec));
  if (!path) return std::unexpected(std::move(path.error()));

  auto written = record_clip(snapshot, *path, options);
  if (!written) {
    // Removing a file that is already gone returns false without an error code, so only a real
    // failure is logged. The caller gets the recording's error either way.
    if (!fs::remove(*path, ec) && ec)
      core::log::warn(texts::kClipPartialKept,
                      {{"target", texts::kClipLogTarget}, {"e", ec.message()}, {"path", path->string()}});
    return std::unexpected(std::move(written.error()));
  }
  return *path;
}

// A snapshot that already failed arrives as an error and takes the same way out as a failed
// recording. Each hook may be empty and is then skipped; the toast comes before the line in both
// outcomes.
void clip_writer_main(std::expected<decode::ClipSnapshot, std::string> snapshot, std::string label,
                      fs::path folder, const ClipOutcomeHooks& hooks, const ClipWriteOptions& options) {
  auto post = [&](std::string line) {
    if (hooks.post_line) hooks.post_line(std::move(line));
  };
  auto fail = [&](const std::string& error) {
    if (hooks.failed_toast) hooks.failed_toast(error);
    post(fmt::format(fmt::runtime(texts::kClipNotSavedLine), error));
  };
  if (!snapshot) return fail(snapshot.error());
  auto path = write_clip(*snapshot, folder, label, options);
  if (!path) return fail(path.error());
  if (hooks.saved_toast) hooks.saved_toast(*path);
  post(fmt::format(fmt::runtime(texts::kClipSavedLine), path->string()));
}

session::ClipWriterStart clip_writer_start() {
  // The returned error covers only the start of the thread; what happens to the recording later is
  // told through the hooks.
  return [](std::expected<decode::ClipSnapshot, std::string> snapshot, std::string label, fs::path folder,
            session::LinePoster post_line) -> std::expected<void, std::string> {
    ClipOutcomeHooks hooks;
    hooks.saved_toast = [](const fs::path& clip) { notify_clip_saved(clip); };
    hooks.failed_toast = [](std::string_view error) { notify_clip_failed(error); };
    hooks.post_line = std::move(post_line);
    try {
      // The thread outlives this call, so it owns everything it uses by move. Nothing joins it,
      // and post_line runs on it rather than on the caller's thread.
      std::thread([snapshot = std::move(snapshot), label = std::move(label), folder = std::move(folder),
                   hooks = std::move(hooks)]() mutable {
        core::set_current_thread_name(texts::kClipThread);
        clip_writer_main(std::move(snapshot), std::move(label), std::move(folder), hooks);
      }).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  };
}

}  // namespace tavimo::app

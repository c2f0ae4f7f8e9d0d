/*
 * Builds the gst_parse_launch texts for receiving video and audio. The video text is assembled
 * from the codec's pieces, the decoder's name and one of three conversion rows: software, GPU
 * memory or download to system memory. Low latency drops the video jitter buffer and shortens the
 * queues. The element names in the texts (src, depay, dec, frames, video_jitter, audio_jitter,
 * vol) are the keys by which the pipeline code finds its elements, so both must change together.
 */
#include "app/decode/receive_description.hpp"

#include <fmt/format.h>

#include <string_view>

#include "app/decode/common/gpu_frames_mode.hpp"

namespace tavimo::decode {
namespace {

struct CodecPieces {
  std::string_view encoding;
  std::string_view depayloader;
  std::string_view parser;  // carries its own trailing separator
};

constexpr CodecPieces pieces(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return {"H264", "rtph264depay", "h264parse ! "};
    case VideoCodec::H265: return {"H265", "rtph265depay", "h265parse ! "};
    case VideoCodec::Vp9: return {"VP9", "rtpvp9depay", "vp9parse ! "};
    case VideoCodec::Av1: return {"AV1", "rtpav1depay", "av1parse ! "};
    case VideoCodec::Vp8: return {"VP8", "rtpvp8depay", ""};
  }
  // Reached only by a value outside the enumerators, which is treated as H.264.
  return {"H264", "rtph264depay", "h264parse ! "};
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contained `from` would not
  // be expanded again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

bool uses_gpu_row(const ReceiveElementProfile& profile, const DecoderChoice& decoder, bool sixteen_bit,
                  bool gpu_frames) {
  return decoder.hardware && gpu_frames && (!sixteen_bit || profile.gpu_sixteen_bit);
}

std::string video_receive_description(const ReceiveElementProfile& profile, VideoCodec codec,
                                      std::uint8_t payload_type, const DecoderChoice& decoder, bool low_latency,
                                      bool sixteen_bit, bool gpu_frames) {
  const CodecPieces p = pieces(codec);
  const std::string_view fmt = sixteen_bit ? "RGBA64_LE" : "RGBA";
  std::string convert;
  std::string caps;
  if (!decoder.hardware) {
    convert = "videoconvert";
    caps = fmt::format("video/x-raw,format={}", fmt);
  } else if (uses_gpu_row(profile, decoder, sixteen_bit, gpu_frames)) {
    convert = profile.gpu_convert;
    caps = fmt::format("video/x-raw{},format={}", profile.gpu_caps_feature, fmt);
  } else {
    convert = profile.download_convert;
    // Turns "format={fmt}" inside the profile's text into, for example, "format=RGBA64_LE", so the
    // GPU conversion before the download yields the same format as the final caps.
    replace_all(convert, "{fmt}", fmt);
    caps = fmt::format("video/x-raw,format={}", fmt);
  }
  // Limited to this decoder family because a property the element does not have makes the parse
  // report an error.
  const bool compliance = low_latency && decoder.name.starts_with("d3d11h264");
  std::string out;
  out.reserve(512);
  out += "appsrc name=src is-live=true format=time do-timestamp=true caps=\"";
  out += fmt::format("application/x-rtp,media=video,encoding-name={},clock-rate=90000,payload={}", p.encoding,
                     payload_type);
  out += "\" ! ";
  // Low latency has no element called video_jitter, so whoever looks it up must accept its
  // absence.
  if (!low_latency) out += "rtpjitterbuffer name=video_jitter latency=200 ! ";
  out += p.depayloader;
  out += " name=depay ! ";
  // The parser piece brings its own " ! ", so the empty one of VP8 leaves no stray separator
  // before the decoder.
  out += p.parser;
  out += decoder.name;
  out += " name=dec";
  if (compliance) out += " compliance=flexible";
  out += " ! ";
  // Zero switches the byte and time limits off, leaving the frame count as the only bound. With
  // leaky=downstream a full queue discards its old frame instead of blocking the decoder.
  out += low_latency ? "queue name=decoded max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream"
                     : "queue name=decoded max-size-buffers=3 max-size-bytes=0 max-size-time=0";
  out += " ! ";
  out += convert;
  out += " ! ";
  out += caps;
  out += " ! ";
  // Without sync a frame is handed over as soon as it arrives. With it, frames wait for the clock
  // and may be up to 40 ms late; drop=true discards the oldest one when the sink is full.
  out += low_latency ? "appsink name=frames sync=false max-buffers=1 drop=true"
                     : "appsink name=frames sync=true qos=true max-lateness=40000000 max-buffers=2 drop=true";
  return out;
}

std::string video_receive_description(VideoCodec codec, std::uint8_t payload_type, const DecoderChoice& decoder,
                                      bool low_latency, bool sixteen_bit) {
  return video_receive_description(receive_profile(), codec, payload_type, decoder, low_latency, sixteen_bit,
                                   gpu_frames_mode().gpu_frames());
}

std::string audio_receive_description(const ReceiveElementProfile& profile, std::uint8_t payload_type,
                                      bool low_latency) {
  // do-lost makes the jitter buffer announce missing packets downstream, which gives the decoder's
  // plc its cue to conceal them.
  std::string out = fmt::format(
      "appsrc name=src is-live=true format=time do-timestamp=true caps=\""
      "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload={}\""
      " ! rtpjitterbuffer name=audio_jitter mode=synced latency=200 do-lost=true ! rtpopusdepay"
      " ! opusdec plc=true use-inband-fec=false ! audioconvert ! audioresample"
      " ! level name=lvl interval=100000000 post-messages=true ! volume name=vol ! {}",
      payload_type, profile.audio_sink);
  // Must stay the last addition: the property attaches to the sink because that is the final
  // element. The value is 2 ms in nanoseconds.
  if (low_latency) out += " processing-deadline=2000000";
  return out;
}

std::string audio_receive_description(std::uint8_t payload_type, bool low_latency) {
  return audio_receive_description(receive_profile(), payload_type, low_latency);
}

}  // namespace tavimo::decode

/*
 * Composes the GStreamer pipeline text that captures a monitor, window or camera, encodes it and
 * hands RTP packets to appsinks. publish_description_for_target first looks the monitor up again
 * by position and decides on the own capture, then build_publish_description joins a head (source,
 * rate caps, maybe a compositor) to the encoder branches, the preview, the audio and the camera
 * overlay. The pieces meet only through element names inside the text, such as the tees "t", "tp"
 * and "ov" and the compositor "comp", so a name changed in one piece must change in the others.
 * Optional pieces are empty strings or start with a space, which lets them be appended without
 * checks.
 */
#include "app/capture/publish_description.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/capture/encoder_chain.hpp"
#include "app/capture/source_switches.hpp"

namespace tavimo::capture {
namespace {

using settings::TransmitMode;

// Leaks old buffers when full, so a slow branch loses frames instead of stalling the tee and its
// other branches.
constexpr std::string_view kQueue = "queue max-size-buffers=2 leaky=downstream";
// sync=false hands packets over as they arrive rather than at their clock time; with 64 waiting,
// the oldest are dropped.
constexpr std::string_view kSingleSink = "appsink name=rtp sync=false max-buffers=64 drop=true";

// Begins with a comma because it is appended to a caps string that already names its media type.
std::string size_caps(std::uint32_t width, std::uint32_t height) {
  return fmt::format(",width={},height={},pixel-aspect-ratio=1/1", width, height);
}

// At 60 fps remote control gets 216,000 frames, an hour between regular keyframes, and sharing
// gets 120, two seconds.
std::uint32_t gop_for(const settings::Preset& preset, std::uint32_t fps) {
  return preset.mode == TransmitMode::RemoteControl ? 3600 * fps : 2 * fps;
}

// A JPEG camera also gets its decoder, so what follows sees raw video in both cases:
// "image/jpeg,width=1280,height=720,framerate=30/1 ! jpegdec".
std::string camera_caps(const settings::CameraMode& mode) {
  return fmt::format("{},width={},height={},framerate={}/1{}", mode.jpeg ? "image/jpeg" : "video/x-raw", mode.width,
                     mode.height, mode.fps, mode.jpeg ? " ! jpegdec" : "");
}

// Templates come from the profile, so a wrong placeholder in one shows up as a fmt exception at
// run time and not when compiling. For monitors the test file goes before the own capture, and the
// own capture's text takes no coordinates from here.
std::string source_text(const ElementProfile& profile, const PublishInputs& in, bool own_capture) {
  if (const auto* window = std::get_if<session::WindowTarget>(&in.target))
    return fmt::format(fmt::runtime(profile.window_source), fmt::arg("id", window->id));
  if (const auto* camera = std::get_if<session::CameraTarget>(&in.target))
    return fmt::format(fmt::runtime(profile.camera_branch), camera_caps(camera->device.mode));
  const auto& monitor = std::get<session::MonitorTarget>(in.target);
  if (test_source_file()) return std::string(profile.test_file_source);
  if (own_capture) return std::string(profile.own_capture_source);
  // The right and bottom edges are inclusive: x 1920 with width 1920 gives 3839. A width of 0
  // counts as 1, and 64 bits keep the signed position and unsigned size from wrapping when added.
  const std::int64_t right = std::int64_t{monitor.x} + std::max<std::uint32_t>(monitor.width, 1) - 1;
  const std::int64_t bottom = std::int64_t{monitor.y} + std::max<std::uint32_t>(monitor.height, 1) - 1;
  return fmt::format(fmt::runtime(profile.monitor_source), fmt::arg("index", monitor.index),
                     fmt::arg("x", std::max(monitor.x, 0)), fmt::arg("y", std::max(monitor.y, 0)),
                     fmt::arg("right", std::max<std::int64_t>(right, 0)),
                     fmt::arg("bottom", std::max<std::int64_t>(bottom, 0)));
}

// The even size a stream is encoded at: the source size (raised to 2), with the height limit when it applies.
Size limited_even_size(Size source, std::optional<std::uint32_t> limit) {
  // Borrows the ladder builder with layers off, so a single stream is rounded and limited by the
  // same rules as a ladder's top layer. Only the size is used, and front() relies on the builder
  // giving at least one layer.
  settings::Preset p;
  p.height = limit;
  p.layers = false;
  const auto top = build_layer_ladder(p, source.first, source.second).front();
  return {top.width, top.height};
}

// The main stream's size caps. A monitor or window goes out at the one-layer ladder's size, so a height limit
// holds without a ladder too; a monitor without a limit below its height keeps its captured size.
std::string main_size_caps(const PublishInputs& in) {
  const auto& limit = in.preset.height;
  if (std::holds_alternative<session::CameraTarget>(in.target)) {
    if (in.source_size) {
      const Size s = limited_even_size(*in.source_size, limit);
      return size_caps(s.first, s.second);
    }
    // With the camera's size unknown only the height is fixed. Square pixels then leave the width
    // to be negotiated from the source's shape.
    return limit ? fmt::format(",height={},pixel-aspect-ratio=1/1", *limit) : std::string();
  }
  if (in.source_size) {
    const Size s = limited_even_size(*in.source_size, limit);
    return size_caps(s.first, s.second);
  }
  if (const auto* monitor = std::get_if<session::MonitorTarget>(&in.target)) {
    // A limit equal to the monitor's height adds no caps: 1080 on a 1080-line monitor changes
    // nothing, 720 does.
    if (limit && *limit < monitor->height) {
      const Size s = limited_even_size({monitor->width, monitor->height}, limit);
      return size_caps(s.first, s.second);
    }
  }
  // A window of unknown size ends here too, even with a height limit set.
  return {};
}

std::string audio_branch(const ElementProfile& profile, const PublishInputs& in) {
  std::string process;
  // Only a window with a known process narrows the sound to that process; otherwise the
  // placeholder is filled with nothing.
  if (const auto* window = std::get_if<session::WindowTarget>(&in.target); window && window->pid != 0)
    process = fmt::format(fmt::runtime(profile.process_loopback), window->pid);
  const bool low_latency = in.preset.mode == TransmitMode::RemoteControl;
  // `level` takes its interval in nanoseconds, so it posts every 100 ms. The bitrate is held to 32
  // to 510 kbit/s and then given to opusenc in bit/s. Remote control uses 5 ms frames for less
  // delay, at the cost of more packets than the 20 ms ones.
  return fmt::format(
      " {} ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! volume name=capture_volume ! level "
      "name=lvl interval={} post-messages=true ! opusenc bitrate={} {} ! rtpopuspay name=apay pt={} mtu=1200 ! "
      "appsink name=rtpaudio sync=false max-buffers=256 drop=true",
      fmt::format(fmt::runtime(profile.audio_source), process), 100000000,
      std::clamp<std::uint32_t>(in.preset.audio_kbps, 32, 510) * 1000,
      low_latency ? "frame-size=5 audio-type=restricted-lowdelay bitrate-type=cbr" : "frame-size=20 audio-type=generic",
      in.audio_payload_type);
}

}  // namespace

std::string ladder_branches(const ElementProfile& profile, const std::vector<protocol::Layer>& layers,
                            const settings::Preset& preset, const EncoderChoice& encoder, std::uint32_t gop,
                            std::uint8_t payload_type, bool hdr) {
  std::string out;
  for (const auto& layer : layers) {
    // Each layer's bitrate is raised to at least 100 kbit/s. Each branch starts from the tee "t",
    // which the caller's head must define.
    const std::string chain =
        encoder_chain_description(profile, preset, encoder, std::max<std::uint32_t>(layer.kbps, 100), gop,
                                  size_caps(layer.width, layer.height), layer.rid, payload_type, hdr);
    out += fmt::format(" t. ! {} ! {} ! appsink name=rtp_{} sync=false max-buffers=64 drop=true", kQueue, chain,
                       layer.rid);
  }
  return out;
}

std::string light_layer_branch(const ElementProfile& profile, const settings::Preset& preset,
                               const LightLayerPlan& plan, std::string_view tee, std::uint32_t source_fps,
                               std::uint8_t payload_type) {
  // The limiter is added only when the plan is slower than the source, for example 30 from 60.
  // drop-only discards frames and does not invent any.
  const std::string limiter =
      plan.fps < source_fps
          ? fmt::format(" ! videorate drop-only=true ! {},framerate={}/1", profile.raw_caps, plan.fps)
          : std::string();
  // Starts from a copy so the light layer keeps the mode and other choices of the main preset
  // while having its own codec, rate and bitrate.
  settings::Preset light = preset;
  light.codec = plan.codec;
  light.fps = plan.fps;
  light.kbps = plan.kbps;
  const std::string caps =
      plan.scaled ? size_caps(plan.width, plan.height) : std::string(",height=720,pixel-aspect-ratio=1/1");
  // The keyframe distance uses the light layer's own frame rate, so when sharing it stays at two
  // seconds: 60 frames at 30 fps.
  const std::string chain = encoder_chain_description(profile, light, plan.encoder, plan.kbps,
                                                      gop_for(preset, plan.fps), caps, "light", payload_type, false);
  return fmt::format(" {}. ! {}{} ! {} ! appsink name=rtp_light sync=false max-buffers=64 drop=true", tee, kQueue,
                     limiter, chain);
}

std::string build_publish_description(const ElementProfile& profile, const PublishInputs& in, bool own_capture) {
  const auto* camera = std::get_if<session::CameraTarget>(&in.target);
  const bool monitor = std::holds_alternative<session::MonitorTarget>(in.target);
  const std::string source = source_text(profile, in, own_capture);

  std::uint32_t fps = camera ? camera->device.mode.fps : in.preset.fps;
  // Zero would give a keyframe distance of 0 and divide by zero in the compositor's latency.
  if (fps == 0) fps = 1;
  const std::uint32_t gop = gop_for(in.preset, fps);

  const std::string rate_caps = fmt::format("{},framerate={}/1", profile.raw_caps, fps);
  std::string output_caps = rate_caps;
  // Fixes the size ahead of the tee, so the main and light encoders start from the same frame.
  if (in.light && in.light->source) output_caps += size_caps(in.light->source->first, in.light->source->second);

  // The latency is one frame in nanoseconds, 16,666,666 at 60 fps.
  const std::string compositor =
      profile.compositor_slack ? fmt::format("{} latency={}", profile.compositor, 1'000'000'000 / fps)
                               : std::string(profile.compositor);
  bool composited = true;
  std::string head;
  if (in.overlay) {
    // The place and size are set on sink_1, the same pad the overlay branch links to below; the
    // two must keep the same number.
    head = fmt::format(
        "{} ! {} ! {} name=comp background=black sink_1::xpos={} sink_1::ypos={} sink_1::width={} "
        "sink_1::height={} sink_1::zorder=1 ! {}",
        source, rate_caps, compositor, in.overlay->x, in.overlay->y, in.overlay->width, in.overlay->height,
        output_caps);
  } else if ((monitor && in.preset.mode == TransmitMode::RemoteControl) || in.hdr || own_capture) {
    // The own capture's time base is 1000 h ahead, and a compositor fed such buffers outputs only background.
    head = fmt::format("{} ! {}", source, output_caps);
    // Read at the end, where the extra queue is added only behind a compositor.
    composited = false;
  } else {
    head = fmt::format("{} ! {} ! {} name=comp background=black ! {}", source, rate_caps, compositor, output_caps);
  }

  const std::string preview(profile.preview_branch);
  std::string overlay;
  if (in.overlay) {
    // The overlay camera is split at "ov": one copy goes into the picture, the other feeds the
    // preview.
    overlay = fmt::format(" {} ! tee name=ov ! {} ! comp.sink_1 ov. ! {}",
                          fmt::format(fmt::runtime(profile.overlay_camera_branch), camera_caps(in.overlay->camera.mode)),
                          kQueue, preview);
  }
  const std::string audio = in.preset.audio ? audio_branch(profile, in) : std::string();
  const auto light = [&](std::string_view tee) {
    return in.light ? light_layer_branch(profile, in.preset, *in.light, tee, fps, in.video_payload_type)
                    : std::string();
  };

  // A single entry in `layers` does not count as a ladder; it takes the paths below, with the
  // preset's bitrate and the sink "rtp".
  if (in.layers.size() >= 2) {
    return fmt::format("{} ! tee name=t{}{}{}{}{}", head,
                       ladder_branches(profile, in.layers, in.preset, in.encoder, gop, in.video_payload_type, in.hdr),
                       light("t"), camera ? fmt::format(" t. ! {}", preview) : std::string(), audio, overlay);
  }
  const std::string chain =
      encoder_chain_description(profile, in.preset, in.encoder, std::max<std::uint32_t>(in.preset.kbps, 100), gop,
                                main_size_caps(in), "", in.video_payload_type, in.hdr);
  if (camera) {
    return fmt::format("{} ! tee name=tp ! {} ! {} ! {}{} tp. ! {}{}{}", head, kQueue, chain, kSingleSink, light("tp"),
                       preview, audio, overlay);
  }
  if (in.light) {
    return fmt::format("{} ! tee name=t ! {} ! {} ! {}{}{}{}", head, kQueue, chain, kSingleSink, light("t"), audio,
                       overlay);
  }
  // The one-buffer queue puts the encoder on its own thread, so a slow encoder drops a frame
  // instead of holding up the compositor.
  const std::string_view feed = composited && profile.compositor_slack ? "queue max-size-buffers=1 leaky=downstream ! " : "";
  return fmt::format("{} ! {}{} ! {}{}{}", head, feed, chain, kSingleSink, audio, overlay);
}

bool uses_own_capture(const session::CaptureTarget& target, const settings::Preset& preset,
                      const MonitorAt& monitors) {
  const auto* monitor = std::get_if<session::MonitorTarget>(&target);
  if (monitor == nullptr || test_source_file() || own_capture_disabled() || own_capture_switched_off()) return false;
  // Remote control takes the own capture whether or not the monitor is HDR. Sharing needs both the
  // PreserveHdr policy and a monitor found to be in HDR at that position; without a lookup
  // function the answer is no.
  if (preset.mode == TransmitMode::RemoteControl) return true;
  if (preset.color != settings::ColorPolicy::PreserveHdr) return false;
  const auto found = monitors ? monitors(monitor->x, monitor->y) : std::nullopt;
  return found && found->hdr;
}

std::optional<std::string> publish_description_for_target(const ElementProfile& profile, const PublishInputs& in,
                                                          const MonitorAt& monitors) {
  // Works on a copy because the index and size may have changed since the target was chosen; the
  // position is what identifies the monitor. If nothing is found there, no description is given,
  // so an outdated index is not captured.
  PublishInputs located = in;
  if (auto* monitor = std::get_if<session::MonitorTarget>(&located.target); monitor && !test_source_file()) {
    const auto found = monitors ? monitors(monitor->x, monitor->y) : std::nullopt;
    if (!found) return std::nullopt;
    monitor->index = found->index;
    monitor->width = found->width;
    monitor->height = found->height;
  }
  return build_publish_description(profile, located, uses_own_capture(located.target, located.preset, monitors));
}

}  // namespace tavimo::capture

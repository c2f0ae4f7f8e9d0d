/*
 * Answers the console switches. run_switch looks the first argument up in a fixed table, and the
 * matching handler writes a report, changes a registration or hands the remaining arguments to a
 * headless viewer, publisher or other tool. The result is an exit status, or nothing when the
 * argument is no switch. Element availability is asked of GStreamer's registry, so GStreamer has
 * to be initialised first. dry_run_report builds its whole text in one string, from the capture
 * sources down to a sample pipeline, before any of it is printed.
 */
#include "app/switches.hpp"

#include <gst/gst.h>

#include <array>
#include <span>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/args.hpp"
#include "app/audio_mixer/surround/device.hpp"
#include "app/capture/cameras.hpp"
#include "app/capture/capture_target.hpp"
#include "app/capture/element_profile.hpp"
#include "app/capture/encoder_choice.hpp"
#include "app/capture/layer_ladder.hpp"
#include "app/capture/monitor_info.hpp"
#include "app/capture/publish_description.hpp"
#include "app/decode/decoder_report.hpp"
#include "app/decode/receive_element_profile.hpp"
#include "app/decode/tone_map_reference.hpp"
#include "app/hdr_probe.hpp"
#include "app/headless.hpp"
#include "app/service_switches.hpp"
#include "app/texts.hpp"
#include "app/update/update_cli.hpp"
#include "core/version.hpp"

namespace tavimo::app {
namespace {

enum class Handler { Watch, Publish, DryRun, Version, ProbeHdr, ToneMapReference, InstallSurroundDriver, CheckLink,
                     RegisterLink, UnregisterLink, NotifyTest, PresenceTest, CheckUpdate, Update };

struct SwitchEntry {
  std::string_view name;
  Handler handler;
};

// Adding a switch takes an entry here, a higher count and a case in run_switch. Too many entries
// for the count do not compile, while too few leave entries with an empty name, which an empty
// argument would match.
constexpr std::array<SwitchEntry, 14> kSwitches{{
    {"--watch", Handler::Watch},
    {"--publish", Handler::Publish},
    {"--dry-run", Handler::DryRun},
    {"--version", Handler::Version},
    {"--probe-hdr", Handler::ProbeHdr},
    {"--tone-map-reference", Handler::ToneMapReference},
    {"--install-surround-driver", Handler::InstallSurroundDriver},
    {"--check-link", Handler::CheckLink},
    {"--register-link", Handler::RegisterLink},
    {"--unregister-link", Handler::UnregisterLink},
    {"--notify-test", Handler::NotifyTest},
    {"--presence-test", Handler::PresenceTest},
    {"--check-update", Handler::CheckUpdate},
    {"--update", Handler::Update},
}};

// The match is on the whole argument, so "--watch=1" is not found. The pointer refers to the
// constant table and stays valid.
const SwitchEntry* find_switch(std::string_view arg) {
  for (const auto& s : kSwitches)
    if (s.name == arg) return &s;
  return nullptr;
}

// Chosen for a braced list of C strings. element_available passes each name on to GStreamer as it
// is, so the names must be null-terminated.
void element_lines(std::string& out, std::initializer_list<const char*> names) {
  for (const char* n : names) out += fmt::format("  {}: {}\n", n, element_available(n) ? "ok" : "AUSENTE");
}

// Chosen for arrays of string_view, whose text need not end in a null; the look-up therefore goes
// through registry_has_element.
void element_lines(std::string& out, std::span<const std::string_view> names) {
  for (std::string_view n : names)
    out += fmt::format("  {}: {}\n", n, capture::registry_has_element(n) ? "ok" : "AUSENTE");
}

std::vector<capture::EncoderChoice> report_encoders() {
  using settings::VideoCodec;
  // A codec without a candidate is left out. The order matters beyond the printout, as
  // pipeline_preview takes the first entry.
  std::vector<capture::EncoderChoice> out;
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::H265, VideoCodec::Vp9, VideoCodec::Av1})
    if (auto choice = capture::encoder_candidates_for_report(codec)) out.push_back(*choice);
  return out;
}

void encoder_lines(std::string& out, const std::vector<capture::EncoderChoice>& encoders) {
  for (const auto& choice : encoders) {
    const settings::VideoCodec codec = choice.codec;
    out += fmt::format("  {}: {} ({}) · {}\n", capture::codec_name(codec), choice.factory,
                       choice.hardware ? "hardware" : "software",
                       capture::encoder_accepts_p010(choice.factory) ? "10 bits (P010)" : "8 bits");
  }
}

// The first monitor with the default preset and the first listed encoder: its ladder and its description.
void pipeline_preview(std::string& out, const std::vector<session::CaptureTarget>& targets,
                      const std::vector<capture::EncoderChoice>& encoders) {
  // Points into targets. get_if gives null for the other kinds of target, so after a loop without
  // a match the pointer is still null.
  const session::MonitorTarget* monitor = nullptr;
  for (const auto& target : targets)
    if ((monitor = std::get_if<session::MonitorTarget>(&target))) break;
  const auto monitors = capture::system_monitors();
  capture::PublishInputs in;
  if (monitor != nullptr && !encoders.empty()) {
    in.target = *monitor;
    in.encoder = encoders.front();
    // The codec is copied from the encoder before the ladder and the HDR test are worked out, as
    // both are given the preset.
    in.preset.codec = in.encoder.codec;
    in.layers = capture::build_layer_ladder(in.preset, monitor->width, monitor->height);
    in.hdr = capture::supports_hdr(in.target, in.preset, in.encoder.factory, monitors);
  }
  // Without a monitor or an encoder nothing is built; that case and an empty result from the
  // builder end in the same line below.
  const auto description = monitor != nullptr && !encoders.empty()
                               ? capture::publish_description_for_target(capture::kElementProfile, in, monitors)
                               : std::nullopt;
  if (!description) {
    out += "pipeline: sem monitor ou sem codificador\n";
    return;
  }
  std::vector<std::string> labels;
  // A layer of height 1080 at 6000 kbps is listed as "1080p 6000".
  for (const auto& layer : in.layers) labels.push_back(fmt::format("{}p {}", layer.height, layer.kbps));
  out += fmt::format("camadas (monitor 1, preset padrão): {}\n", fmt::join(labels, " · "));
  out += fmt::format("pipeline (monitor 1, preset padrão, pt 96, áudio 111):\n  {}\n", *description);
}

}  // namespace

bool is_switch(std::string_view arg) { return find_switch(arg) != nullptr; }

bool element_available(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  // gst_element_factory_find returns a reference the caller owns, so a hit must be released.
  gst_object_unref(f);
  return true;
}

bool audio_playback_available() {
  // The copy gives the sink name a null-terminated string that outlives the loop using its
  // c_str().
  const std::string sink(decode::audio_sink_element(decode::receive_profile()));
  for (const char* n : {"rtpopusdepay", "opusdec", "audioconvert", "audioresample", "level", "volume", sink.c_str()})
    if (!element_available(n)) return false;
  return true;
}

std::string dry_run_report() {
  std::string out;
  out += "fontes:\n";
  // Kept in a variable because pipeline_preview at the end reuses the list, as it does the
  // encoders.
  const auto targets = capture::list_capture_targets();
  for (const auto& target : targets) out += fmt::format("  {}\n", capture::capture_target_label(target));
  for (auto& camera : capture::list_cameras())
    out += fmt::format("  {}\n", capture::capture_target_label(session::CameraTarget{std::move(camera)}));
  const capture::ElementProfile& profile = capture::kElementProfile;
  out += "elementos obrigatórios:\n";
  element_lines(out, profile.required_elements);
  out += "codificadores:\n";
  const auto encoders = report_encoders();
  encoder_lines(out, encoders);
  out += "elementos de áudio:\n";
  const std::array<std::string_view, 7> audio{profile.audio_source_element, "audioconvert", "audioresample", "volume",
                                              "level", "opusenc", "rtpopuspay"};
  element_lines(out, audio);
  out += fmt::format("áudio: {}\n", capture::report_audio_publish_elements() ? "ok" : "indisponível (transmite só vídeo)");
  out += "elementos de decodificação:\n";
  element_lines(out, {"appsrc", "rtpjitterbuffer", "rtph264depay", "rtph265depay", "rtpvp9depay", "rtpav1depay",
                      "h264parse", "h265parse", "vp9parse", "av1parse", "videoconvert"});
  out += "decodificadores:\n";
  out += decode::decoder_report_lines();
  if (auto monitors = capture::enumerate_monitors(); monitors.empty()) {
    out += "telas: (nenhuma)\n";
  } else {
    out += "telas:\n";
    for (const auto& m : monitors)
      out += fmt::format("  {} ({}, {}): {}\n", m.name, m.left, m.top, capture::format_hdr_state(m));
  }
  out += "elementos de reprodução de áudio:\n";
  // The sound output is this platform's sink of the reception profile.
  const std::string sink(decode::audio_sink_element(decode::receive_profile()));
  element_lines(out, {"rtpopusdepay", "opusdec", "audioconvert", "audioresample", "level", "volume", sink.c_str()});
  out += fmt::format("reprodução de áudio: {}\n", audio_playback_available() ? "ok" : "indisponível (assiste sem som)");
  pipeline_preview(out, targets, encoders);
  return out;
}

// An empty list and an unknown first argument both give nullopt, which run_program takes as a
// window run. After a match each case returns a status, so a recognised switch never opens the
// window.
std::optional<int> run_switch(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) return std::nullopt;
  const SwitchEntry* s = find_switch(args[0]);
  if (!s) return std::nullopt;
  switch (s->handler) {
    case Handler::CheckLink:
      run_check_link(out, err);
      return 0;
    case Handler::RegisterLink:
    case Handler::UnregisterLink:
      set_link_registration(s->handler == Handler::RegisterLink, out, err);
      return 0;
    case Handler::NotifyTest:
      run_notify_test(out);
      return 0;
    case Handler::PresenceTest:
      // "--presence-test 45" passes 45; with no second argument, or one that does not parse, 30 is
      // used.
      run_presence_test(args.size() > 1 ? parse_u64_arg(args[1]).value_or(30) : 30, out);
      return 0;
    case Handler::Version:
      std::fputs(fmt::format("tavimo-app {}\n", core::kVersion).c_str(), out);
      return 0;
    case Handler::DryRun:
      std::fputs(dry_run_report().c_str(), out);
      return 0;
    case Handler::CheckUpdate:
    case Handler::Update:
      return update::run_update_cli(s->handler == Handler::Update, out, err);
    case Handler::Watch: {
      HeadlessDeps deps = process_headless_deps(out, err);
      // subspan(1) drops the switch itself and is valid because args holds at least that one
      // element.
      return run_headless_viewer(parse_viewer_args(std::span(args).subspan(1)), deps);
    }
    case Handler::Publish: {
      auto parsed = parse_publisher_args(std::span(args).subspan(1));
      if (!parsed) {
        std::fputs(parsed.error().c_str(), err);
        return 0;
      }
      HeadlessDeps deps = process_headless_deps(out, err);
      return run_headless_publisher(*parsed, deps);
    }
    case Handler::ProbeHdr:
      run_hdr_probe(std::span(args).subspan(1), out, process_hdr_probe_deps());
      return 0;
    case Handler::InstallSurroundDriver:
      // The status becomes this process's exit code, and surround_install_message words its
      // success notice by whether that code is 0.
      return audio_mixer::install_surround_driver();
    case Handler::ToneMapReference:
      decode::run_tone_map_reference(std::span(args).subspan(1), out, err);
      return 0;
    // Catches a table entry that has no case above: the message and status 0 end the run instead
    // of letting it go on to the window.
    default:
      std::fputs(fmt::format(fmt::runtime(texts::kSwitchUnavailable), s->name).c_str(), err);
      return 0;
  }
}

}  // namespace tavimo::app

#include "app/switches.hpp"

#include <gst/gst.h>

#include <array>
#include <span>
#include <fmt/format.h>

#include "app/args.hpp"
#include "app/capture/cameras.hpp"
#include "app/capture/capture_target.hpp"
#include "app/capture/element_profile.hpp"
#include "app/capture/encoder_choice.hpp"
#include "app/capture/monitor_info.hpp"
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

const SwitchEntry* find_switch(std::string_view arg) {
  for (const auto& s : kSwitches)
    if (s.name == arg) return &s;
  return nullptr;
}

void element_lines(std::string& out, std::initializer_list<const char*> names) {
  for (const char* n : names) out += fmt::format("  {}: {}\n", n, element_available(n) ? "ok" : "AUSENTE");
}

void element_lines(std::string& out, std::span<const std::string_view> names) {
  for (std::string_view n : names)
    out += fmt::format("  {}: {}\n", n, capture::registry_has_element(n) ? "ok" : "AUSENTE");
}

void encoder_lines(std::string& out) {
  using settings::VideoCodec;
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::H265, VideoCodec::Vp9, VideoCodec::Av1}) {
    auto choice = capture::encoder_candidates_for_report(codec);
    if (!choice) continue;
    out += fmt::format("  {}: {} ({}) · {}\n", capture::codec_name(codec), choice->factory,
                       choice->hardware ? "hardware" : "software",
                       capture::encoder_accepts_p010(choice->factory) ? "10 bits (P010)" : "8 bits");
  }
}

}  // namespace

bool is_switch(std::string_view arg) { return find_switch(arg) != nullptr; }

bool element_available(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

bool audio_playback_available() {
  for (const char* n : {"rtpopusdepay", "opusdec", "audioconvert", "audioresample", "level", "volume", "wasapi2sink"})
    if (!element_available(n)) return false;
  return true;
}

std::string dry_run_report() {
  std::string out;
  // Decoders come from the reception layer; this build lists none of them yet.
  out += "fontes:\n";
  for (const auto& target : capture::list_capture_targets()) out += fmt::format("  {}\n", capture::capture_target_label(target));
  for (auto& camera : capture::list_cameras())
    out += fmt::format("  {}\n", capture::capture_target_label(session::CameraTarget{std::move(camera)}));
  const capture::ElementProfile& profile = capture::kElementProfile;
  out += "elementos obrigatórios:\n";
  element_lines(out, profile.required_elements);
  out += "codificadores:\n";
  encoder_lines(out);
  out += "elementos de áudio:\n";
  const std::array<std::string_view, 7> audio{profile.audio_source_element, "audioconvert", "audioresample", "volume",
                                              "level", "opusenc", "rtpopuspay"};
  element_lines(out, audio);
  out += fmt::format("áudio: {}\n", capture::report_audio_publish_elements() ? "ok" : "indisponível (transmite só vídeo)");
  out += "elementos de decodificação:\n";
  element_lines(out, {"appsrc", "rtpjitterbuffer", "rtph264depay", "rtph265depay", "rtpvp9depay", "rtpav1depay",
                      "h264parse", "h265parse", "vp9parse", "av1parse", "videoconvert"});
  out += "decodificadores:\n";
  if (auto monitors = capture::enumerate_monitors(); monitors.empty()) {
    out += "telas: (nenhuma)\n";
  } else {
    out += "telas:\n";
    for (const auto& m : monitors)
      out += fmt::format("  {} ({}, {}): {}\n", m.name, m.left, m.top, capture::format_hdr_state(m));
  }
  out += "elementos de reprodução de áudio:\n";
  element_lines(out, {"rtpopusdepay", "opusdec", "audioconvert", "audioresample", "level", "volume", "wasapi2sink"});
  out += fmt::format("reprodução de áudio: {}\n", audio_playback_available() ? "ok" : "indisponível (assiste sem som)");
  out += "pipeline: sem monitor ou sem codificador\n";
  return out;
}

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
    default:
      std::fputs(fmt::format(fmt::runtime(texts::kSwitchUnavailable), s->name).c_str(), err);
      return 0;
  }
}

}  // namespace tavimo::app

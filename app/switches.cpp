#include "app/switches.hpp"

#include <gst/gst.h>

#include <array>
#include <fmt/format.h>

#include "app/args.hpp"
#include "app/decode/decoder_report.hpp"
#include "app/decode/receive_element_profile.hpp"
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

}  // namespace

bool is_switch(std::string_view arg) { return find_switch(arg) != nullptr; }

bool element_available(const char* name) {
  GstElementFactory* f = gst_element_factory_find(name);
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

bool audio_playback_available() {
  const std::string sink(decode::audio_sink_element(decode::receive_profile()));
  for (const char* n : {"rtpopusdepay", "opusdec", "audioconvert", "audioresample", "level", "volume", sink.c_str()})
    if (!element_available(n)) return false;
  return true;
}

std::string dry_run_report() {
  std::string out;
  // Capture targets, encoders and monitors come from the capture layer; this build has none of them
  // yet, so their sections list nothing.
  out += "fontes:\n";
  out += "elementos obrigatórios:\n";
  element_lines(out, {"d3d11screencapturesrc", "d3d11compositor", "d3d11convert", "d3d11download", "videoconvert",
                      "h264parse", "rtph264pay", "h265parse", "rtph265pay", "appsink", "tee", "queue"});
  out += "codificadores:\n";
  out += "elementos de áudio:\n";
  element_lines(out, {"wasapi2src", "audioconvert", "audioresample", "volume", "level", "opusenc", "rtpopuspay"});
  out += "áudio: indisponível (transmite só vídeo)\n";
  out += "elementos de decodificação:\n";
  element_lines(out, {"appsrc", "rtpjitterbuffer", "rtph264depay", "rtph265depay", "rtpvp9depay", "rtpav1depay",
                      "h264parse", "h265parse", "vp9parse", "av1parse", "videoconvert"});
  out += "decodificadores:\n";
  out += decode::decoder_report_lines();
  out += "telas: (nenhuma)\n";
  out += "elementos de reprodução de áudio:\n";
  // The sound output is this platform's sink of the reception profile.
  const std::string sink(decode::audio_sink_element(decode::receive_profile()));
  element_lines(out, {"rtpopusdepay", "opusdec", "audioconvert", "audioresample", "level", "volume", sink.c_str()});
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

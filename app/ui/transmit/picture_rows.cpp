/*
 * Supplies the choices and explanatory texts for the transmit dialog's picture settings, worked
 * out from the mode, the codec, the colour policy, the encoder list and the selected target. Most
 * of it is stateless; cached_refresh_hz and hdr_source_note also write to the dialog, each keeping
 * its last monitor lookup there so that repeated calls do not query the machine again. The frame
 * rate path runs from cached_refresh_hz through frame_rate_options to frame_rate_buttons.
 */
#include "app/ui/transmit/picture_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {

const std::vector<ResolutionOption>& resolution_options() {
  static const std::vector<ResolutionOption> options{{texts::kResolutionOriginal, std::nullopt},
                                                     {"2160p · 4K", 2160},
                                                     {"1440p · QHD", 1440},
                                                     {"1080p · Full HD", 1080},
                                                     {"720p · HD", 720}};
  return options;
}

std::string resolution_text(const std::optional<std::uint32_t>& height) {
  return height ? fmt::format("{}p", *height) : std::string(texts::kResolutionOriginal);
}

std::optional<std::uint32_t> cached_refresh_hz(app::TransmitDialog& dialog, const RefreshLookup& lookup) {
  const auto* monitor = dialog.target ? std::get_if<session::MonitorTarget>(&*dialog.target) : nullptr;
  // Leaves the cache as it is, so going to a window and back to the same monitor needs no new
  // lookup.
  if (!monitor) return std::nullopt;
  // An empty answer is cached too: a monitor whose rate is unknown is not asked again until the
  // index changes.
  if (!dialog.refresh_cache || dialog.refresh_cache->index != monitor->index)
    dialog.refresh_cache = app::RefreshCache{monitor->index, lookup(*dialog.target)};
  return dialog.refresh_cache->hz;
}

std::vector<FrameRateOption> frame_rate_options(settings::TransmitMode mode, bool experimental_120fps,
                                                std::optional<std::uint32_t> monitor_hz) {
  std::vector<FrameRateOption> options{{15, "Slides / documentos"}, {30, "Vídeo"}, {60, "Maior fluidez"}};
  if (experimental_120fps && mode == settings::TransmitMode::Share) options.push_back({120, "Experimental"});
  if (mode == settings::TransmitMode::RemoteControl) {
    options.push_back({120, "Controle"});
    // Starts at 121 so that a 120 Hz monitor does not list 120 twice; a 144 Hz one gives 15, 30,
    // 60, 120 and 144.
    if (monitor_hz && *monitor_hz >= 121) options.push_back({*monitor_hz, "Taxa do monitor"});
  }
  return options;
}

bool frame_rate_buttons(const std::vector<FrameRateOption>& options, std::uint32_t fps) {
  // An fps outside the list, such as a stored 75, fails any_of and gets the combo, since no button
  // could show it as selected.
  return options.size() <= 3 && std::ranges::any_of(options, [&](const FrameRateOption& o) { return o.fps == fps; });
}

std::string codec_hover_text(const capture::EncoderChoice& encoder, const std::set<std::string, std::less<>>& p010) {
  return fmt::format("{} · {} · {} bits", encoder.hardware ? texts::kEncoderHardware : texts::kEncoderSoftware,
                     encoder.factory, p010.contains(encoder.factory) ? 10 : 8);
}

std::string codec_hint(settings::VideoCodec codec, settings::ColorPolicy color,
                       const std::vector<capture::EncoderChoice>& encoders) {
  using settings::VideoCodec;
  std::string hint(texts::kCodecHintBase);
  std::string_view note;
  // The HDR policy is tested first, so H.265 under it gets the HDR note instead of its own, and
  // H.264 gets none.
  if (color == settings::ColorPolicy::PreserveHdr) {
    if (codec == VideoCodec::H265 || codec == VideoCodec::Av1) note = texts::kCodecHintHdr;
  } else if (codec == VideoCodec::H265) {
    note = texts::kCodecHintH265;
  } else if (codec == VideoCodec::Av1) {
    note = texts::kCodecHintAv1;
  }
  if (!note.empty()) hint.append("\n\n").append(note);
  // Looks at the whole encoder list whatever the chosen codec, so an empty list also adds the AV1
  // text.
  if (std::ranges::none_of(encoders, [](const capture::EncoderChoice& e) { return e.codec == VideoCodec::Av1; }))
    hint.append("\n\n").append(texts::kCodecNoAv1).append(" ").append(texts::kCodecNoAv1More);
  return hint;
}

bool hdr_allowed(settings::VideoCodec codec, const std::vector<capture::EncoderChoice>& encoders,
                 const std::set<std::string, std::less<>>& p010) {
  if (codec == settings::VideoCodec::H264) return false;
  // Both conditions must hold for the same encoder; an empty list gives false.
  return std::ranges::any_of(encoders, [&](const capture::EncoderChoice& e) {
    return e.codec == codec && p010.contains(e.factory);
  });
}

std::string hdr_source_note(app::TransmitDialog& dialog, const MonitorLookup& lookup) {
  if (!dialog.target) return {};
  const auto* m = std::get_if<session::MonitorTarget>(&*dialog.target);
  if (!m) return std::string(texts::kHdrOnlyMonitors);
  // Keyed by position, not by index as the refresh cache is; a lookup that finds no monitor is
  // kept as well.
  if (!dialog.monitor_cache || dialog.monitor_cache->x != m->x || dialog.monitor_cache->y != m->y)
    dialog.monitor_cache = app::MonitorCache{m->x, m->y, lookup(m->x, m->y)};
  const auto& info = dialog.monitor_cache->info;
  const std::uint32_t n = m->index + 1;
  if (!info) return fmt::format("Monitor {}: estado HDR desconhecido.", n);
  if (!info->hdr) return fmt::format("Monitor {} em SDR: a transmissão sai em SDR mesmo com HDR escolhido.", n);
  // The SDR white part is optional: index 0, a peak of 1000 and a white of 203 read "Monitor 1:
  // HDR ligado, até 1000 nits (branco SDR 203 nits)."
  const std::string white = info->sdr_white_nits ? fmt::format(" (branco SDR {:.0f} nits)", *info->sdr_white_nits) : "";
  return fmt::format("Monitor {}: HDR ligado, até {:.0f} nits{}.", n, info->max_luminance, white);
}

}  // namespace tavimo::ui::transmit

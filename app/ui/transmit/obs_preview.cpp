/*
 * Works out what an OBS export of the current transmit settings would contain, and what the user
 * should be warned about. obs_version_warnings is the entry point: when its inputs differ from
 * those of the stored preview, it builds a description, derives the profile summary and warnings
 * from it, adds a version warning and stores the result in the dialog. The description settles the
 * source, codec, encoder family, HDR and output size in that order, since the later choices depend
 * on the earlier ones. Questions about the installed program and the monitors go through
 * ObsMachine.
 */
#include "app/ui/transmit/obs_preview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/capture/monitor_info.hpp"
#include "app/capture/monitor_query.hpp"
#include "app/ui/frame_update.hpp"
#include "app/ui/transmit/texts.hpp"

namespace tavimo::ui::transmit {
namespace {

using settings::VideoCodec;
using capture::ObsEncoderFamily;

class SystemObsMachine final : public ObsMachine {
public:
  bool obs_installed() override { return capture::find_obs_install().has_value(); }
  bool obs_running() override { return capture::is_process_running(); }
  // `obs --version` starts the program: it runs again only when the executable found is another or changed.
  std::optional<capture::ObsVersion> obs_version() override {
    const auto executable = capture::find_obs_install();
    if (!executable) return std::nullopt;
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(*executable, ec);
    // Without a write time the cached version cannot be matched to the file, so the program is
    // asked again and the cache is left as it was.
    if (ec) return capture::obs_version();
    // Path and write time together identify the executable. An empty answer is remembered too, so
    // a failed query is not repeated until one of them changes.
    if (!version_of_ || version_of_->first != *executable || version_of_->second != written) {
      version_ = capture::obs_version();
      version_of_.emplace(*executable, written);
    }
    return version_;
  }
  std::vector<capture::MonitorRow> monitor_rows() override { return capture::monitor_rows(); }
  std::optional<capture::MonitorInfo> monitor_at(std::int32_t x, std::int32_t y) override {
    return capture::find_monitor(x, y);
  }
  bool supports_hdr(const session::CaptureTarget& target, const settings::Preset& preset,
                    std::string_view factory) override {
    return capture::supports_hdr(target, preset, factory, capture::system_monitors());
  }

private:
  // The executable that `version_` was read from, with its write time.
  std::optional<std::pair<std::filesystem::path, std::filesystem::file_time_type>> version_of_;
  std::optional<capture::ObsVersion> version_;
};

// The first match wins, so the order of the list decides. The pointer leads into the caller's
// vector and is null when no encoder has the codec.
const capture::EncoderChoice* obs_first_encoder(const std::vector<capture::EncoderChoice>& encoders, VideoCodec codec) {
  auto it = std::find_if(encoders.begin(), encoders.end(), [&](const auto& e) { return e.codec == codec; });
  return it == encoders.end() ? nullptr : &*it;
}

// Each side below 3 counts as 2; a lower height limit scales the width along; both even, at least 2.
std::pair<std::uint32_t, std::uint32_t> obs_output_size(std::uint32_t width, std::uint32_t height,
                                                        std::optional<std::uint32_t> limit) {
  std::uint64_t w = width < 3 ? 2 : width;
  std::uint64_t h = height < 3 ? 2 : height;
  // A limit only shrinks. 2560x1440 limited to 1080 gives 1080 * 2560 / 1440 = 1920 wide, and the
  // 64-bit product cannot overflow. The width must be computed before `h` is replaced.
  if (limit && *limit < h) {
    w = std::uint64_t{*limit} * w / h;
    h = *limit;
  }
  // Clearing the lowest bit rounds down to even: 1365x767 becomes 1364x766.
  w &= ~std::uint64_t{1};
  h &= ~std::uint64_t{1};
  // Only 0 or 2 can be below 4 here, so this lifts 0 to 2. Even a height limit of 0 ends as 2x2.
  if (w < 4) w = 2;
  if (h < 4) h = 2;
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace

ObsMachine& system_obs_machine() {
  // One instance serves the whole process, which is what keeps its version cache between calls.
  static SystemObsMachine machine;
  return machine;
}

// Goes by the start of the factory name: "nvh265enc" gives Nvenc. A name with no known prefix
// counts as X264, which the callers below treat as having no hardware encoder.
capture::ObsEncoderFamily obs_vendor_of(std::string_view factory) {
  if (factory.starts_with("amf")) return ObsEncoderFamily::Amf;
  if (factory.starts_with("nv")) return ObsEncoderFamily::Nvenc;
  if (factory.starts_with("qsv")) return ObsEncoderFamily::Qsv;
  return ObsEncoderFamily::X264;
}

app::ObsExport obs_export_description(const std::optional<session::CaptureTarget>& target,
                                      const settings::Preset& preset,
                                      const std::vector<capture::EncoderChoice>& encoders, ObsMachine& machine) {
  app::ObsExport e;
  e.preset = preset;
  e.codec = preset.codec;
  e.height_limit = preset.height;

  // Null both without a target and for a target that is not a monitor. The branch below then
  // describes the primary monitor, or the first row if none is marked primary, and leaves
  // monitor_target unset for the HDR warning to see.
  const auto* monitor = target ? std::get_if<session::MonitorTarget>(&*target) : nullptr;
  if (monitor) {
    e.monitor_target = true;
    e.monitor_index = monitor->index;
    e.source_width = monitor->width;
    e.source_height = monitor->height;
    e.monitor = machine.monitor_at(monitor->x, monitor->y);
  } else if (const auto rows = machine.monitor_rows(); !rows.empty()) {
    auto primary = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.primary; });
    if (primary == rows.end()) primary = rows.begin();
    // The index is the position in the rows, counted from 0.
    e.monitor_index = static_cast<std::uint32_t>(primary - rows.begin());
    e.source_width = primary->width;
    e.source_height = primary->height;
    e.monitor = machine.monitor_at(primary->x, primary->y);
  }

  // The fallback always exports H264, with X264 as the family when the list has no H264 encoder.
  const auto h264_rule = [&] {
    e.export_codec = VideoCodec::H264;
    const auto* h264 = obs_first_encoder(encoders, VideoCodec::H264);
    e.vendor = h264 ? obs_vendor_of(h264->factory) : ObsEncoderFamily::X264;
  };
  const auto* asked = obs_first_encoder(encoders, e.codec);
  // H265 and AV1 are kept only if the first encoder listed for them is a hardware one; later
  // entries are not consulted. An H265 request whose first factory is "x265enc" therefore exports
  // H264. A request for H264 itself also takes the fallback, which finds its family.
  if ((e.codec == VideoCodec::H265 || e.codec == VideoCodec::Av1) && asked &&
      obs_vendor_of(asked->factory) != ObsEncoderFamily::X264) {
    e.export_codec = e.codec;
    e.vendor = obs_vendor_of(asked->factory);
  } else {
    h264_rule();
  }

  // The target and encoder are tested before being dereferenced, and the machine is asked last,
  // only when the codec and family already allow HDR.
  e.hdr = e.export_codec != VideoCodec::H264 && e.vendor != ObsEncoderFamily::X264 && target && asked &&
          machine.supports_hdr(*target, preset, asked->factory);

  std::tie(e.output_width, e.output_height) = obs_output_size(e.source_width, e.source_height, e.height_limit);
  return e;
}

std::vector<std::string> obs_profile_warnings(const app::ObsExport& e) {
  std::vector<std::string> out;
  // Tested first because VP8 and VP9 also end with a different export codec, and would otherwise
  // get the general message.
  if (e.codec == VideoCodec::Vp9 || e.codec == VideoCodec::Vp8) {
    out.emplace_back(texts::kObsNoVp9);
  } else if (e.export_codec != e.codec) {
    out.push_back(fmt::format(fmt::runtime(texts::kObsNoSoftware), capture::codec_name(e.codec)));
  }
  if (e.preset.color == settings::ColorPolicy::PreserveHdr && !e.hdr) {
    std::string reason;
    // The first reason that applies is reported. The last one also covers a monitor whose details
    // were not found, and shows index 0 as monitor 1.
    if (!e.monitor_target) reason = texts::kObsHdrNotMonitor;
    else if (e.export_codec == VideoCodec::H264) reason = texts::kObsHdrH264;
    else if (e.monitor && e.monitor->hdr) reason = texts::kObsHdrNo10Bit;
    else reason = fmt::format(fmt::runtime(texts::kObsHdrMonitorSdr), std::uint64_t{e.monitor_index} + 1);
    out.push_back(fmt::format(fmt::runtime(texts::kObsHdrLost), reason));
  }
  return out;
}

capture::ObsExportProfile obs_export_profile(const app::ObsExport& e) {
  capture::ObsExportProfile p;
  p.monitor = e.monitor;
  p.fps = e.preset.fps;
  p.video_kbps = e.preset.kbps;
  p.audio_kbps = e.preset.audio_kbps;
  p.low_latency = e.preset.mode == settings::TransmitMode::RemoteControl;
  p.base_width = e.source_width;
  p.base_height = e.source_height;
  p.output_width = e.output_width;
  p.output_height = e.output_height;
  p.family = e.vendor;
  // The profile takes the codec actually exported, not the one the preset asked for.
  p.codec = e.export_codec;
  p.hdr = e.hdr;
  return p;
}

void obs_version_warnings(app::TransmitDialog& dialog, const std::vector<capture::EncoderChoice>& encoders,
                          ObsMachine& machine, core::Instant now) {
  app::ObsPreviewInputs inputs{dialog.target, dialog.preset, dialog.show_cursor, dialog.camera_overlay, encoders};
  // Equal inputs keep the stored preview whole, including the machine's earlier answers and
  // built_at, so an unchanged dialog costs no new queries.
  if (dialog.obs_preview && dialog.obs_preview->inputs == inputs) return;

  app::ObsPreview preview;
  preview.description = obs_export_description(dialog.target, dialog.preset, encoders, machine);
  preview.summary = app::profile_summary(obs_export_profile(preview.description));
  preview.warnings = obs_profile_warnings(preview.description);
  if (const auto version = machine.obs_version()) {
    const std::string text = fmt::format("{}.{}.{}", version->major, version->minor, version->patch);
    std::optional<std::string> warning;
    // At most one of the two is added. Version 29.1.3 gets the first for any codec, 30.1.2 gets
    // the second only when H265 is exported, and 30.2.0 gets neither. An unknown version adds no
    // warning.
    if (*version < capture::ObsVersion{30, 0, 0})
      warning = fmt::format(fmt::runtime(texts::kObsNoWhipOutput), text);
    else if (preview.description.export_codec == VideoCodec::H265 && *version < capture::ObsVersion{30, 2, 0})
      warning = fmt::format(fmt::runtime(texts::kObsNoWhipH265), text);
    if (warning && std::find(preview.warnings.begin(), preview.warnings.end(), *warning) == preview.warnings.end())
      preview.warnings.push_back(std::move(*warning));
  }
  // Moved only now, after the comparison above has used it. The dialog is assigned last, once the
  // preview is complete.
  preview.inputs = std::move(inputs);
  preview.built_at = now;
  dialog.obs_preview = std::move(preview);
}

}  // namespace tavimo::ui::transmit

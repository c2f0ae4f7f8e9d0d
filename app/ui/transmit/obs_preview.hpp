#pragma once
// What an OBS profile made from the transmit dialog's choices will send, why it differs from them, and the
// preview kept in the working copy, rebuilt only when its inputs change.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/capture_target.hpp"
#include "app/capture/encoder_choice.hpp"
#include "app/capture/obs_handoff.hpp"
#include "app/ui/transmit_working_copy.hpp"

namespace tavimo::ui::transmit {

// What the OBS panel asks of this machine: OBS's install, process and version, and the monitors.
class ObsMachine {
public:
  virtual ~ObsMachine() = default;
  virtual bool obs_installed() = 0;
  virtual bool obs_running() = 0;
  virtual std::optional<capture::ObsVersion> obs_version() = 0;
  // The source picker's monitor rows.
  virtual std::vector<capture::MonitorRow> monitor_rows() = 0;
  virtual std::optional<capture::MonitorInfo> monitor_at(std::int32_t x, std::int32_t y) = 0;
  virtual bool supports_hdr(const session::CaptureTarget& target, const settings::Preset& preset,
                            std::string_view factory) = 0;
};

// The real one: `obs` on PATH, the process table, `obs --version`, the display's monitors.
ObsMachine& system_obs_machine();

// The vendor a factory name tells: "amf…" AMD, "nv…" NVIDIA, "qsv…" Intel, else software.
capture::ObsEncoderFamily obs_vendor_of(std::string_view factory);

app::ObsExport obs_export_description(const std::optional<session::CaptureTarget>& target,
                                      const settings::Preset& preset,
                                      const std::vector<capture::EncoderChoice>& encoders, ObsMachine& machine);
std::vector<std::string> obs_profile_warnings(const app::ObsExport& description);
// The profile the hand-off writes for a description.
capture::ObsExportProfile obs_export_profile(const app::ObsExport& description);

// Brings the dialog's preview up to date: nothing when its inputs are unchanged, else the description,
// summary, warnings and OBS version warning are made again and stamped `now`.
void obs_version_warnings(app::TransmitDialog& dialog, const std::vector<capture::EncoderChoice>& encoders,
                          ObsMachine& machine, core::Instant now);

}  // namespace tavimo::ui::transmit

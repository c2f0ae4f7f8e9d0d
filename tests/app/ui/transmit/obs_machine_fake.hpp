#pragma once
// An OBS machine for the panel tests: what OBS and the monitors report, and how often they were asked.
#include <optional>
#include <vector>

#include "app/ui/transmit/obs_preview.hpp"

namespace tavimo::test {

class FakeObsMachine final : public ui::transmit::ObsMachine {
public:
  bool installed = true;
  bool running = false;
  std::optional<capture::ObsVersion> version;
  std::vector<capture::MonitorRow> rows;
  std::vector<capture::MonitorInfo> monitors;  // found by their top-left corner
  bool hdr_capable = false;                    // the answer of supports_hdr for a monitor
  int version_reads = 0;
  int row_reads = 0;

  bool obs_installed() override { return installed; }
  bool obs_running() override { return running; }
  std::optional<capture::ObsVersion> obs_version() override {
    ++version_reads;
    return version;
  }
  std::vector<capture::MonitorRow> monitor_rows() override {
    ++row_reads;
    return rows;
  }
  std::optional<capture::MonitorInfo> monitor_at(std::int32_t x, std::int32_t y) override {
    for (const auto& m : monitors)
      if (m.left == x && m.top == y) return m;
    return std::nullopt;
  }
  bool supports_hdr(const session::CaptureTarget& target, const settings::Preset&, std::string_view) override {
    return hdr_capable && std::holds_alternative<session::MonitorTarget>(target);
  }
};

}  // namespace tavimo::test

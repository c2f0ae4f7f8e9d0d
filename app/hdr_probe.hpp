#pragma once
// "--probe-hdr": the monitors with their HDR state, one monitor's desktop duplication (FP16 or BGRA8), one
// frame written to a folder, and statistics for judging HDR content. Every outcome is a printed line.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/capture/monitor_info.hpp"
#include "core/clock.hpp"
#include "platform/display.hpp"
#include "platform/duplicator.hpp"

namespace tavimo::app {

struct HdrProbeArgs {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::filesystem::path folder;
  bool dpi = false;
};

// The position when both first words are signed 32-bit numbers, else the first HDR monitor's, else (0, 0).
HdrProbeArgs parse_hdr_probe_args(std::span<const std::string> args, const std::vector<capture::MonitorInfo>& monitors);

std::string dxgi_format_label(platform::DuplicationFormat format);

// Statistics of one frame's pixels (rows without padding).
std::string probe_fp16_statistics(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                  std::optional<float> sdr_scale, std::optional<float> peak_scale);
std::string probe_bgra8_statistics(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);

struct HdrProbeDeps {
  platform::DisplayFacility* display = nullptr;
  std::function<std::unique_ptr<platform::Duplicator>()> duplicator;
  const core::Clock* clock = nullptr;
  std::function<void(core::Duration)> sleep;
};

// The process's: the X11 display and duplicator, the system clock, real sleeps.
HdrProbeDeps process_hdr_probe_deps();

void run_hdr_probe(std::span<const std::string> args, std::FILE* out, const HdrProbeDeps& deps);

}  // namespace tavimo::app

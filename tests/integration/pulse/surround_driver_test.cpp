// The virtual 7.1 device on a private PulseAudio server that hands the default to every new sink.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/audio_mixer/surround/device.hpp"
#include "app/surround_driver.hpp"
#include "platform/plain_launch.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/component.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::audio_mixer {
namespace {

using namespace std::chrono_literals;

// The module passes over virtual sinks unless told otherwise, and the null sinks loaded here are
// virtual. Without this argument the default would stay put and the tests would prove nothing
// about restoring it.
const std::vector<std::string> kSwitchOnConnect{"module-switch-on-connect ignore_virtual=no"};

// Matches by description rather than by name, so a second copy registered under another name is
// counted too. A failed listing gives an empty list, which fails the callers' check for exactly
// one sink.
std::vector<platform::PulseSink> surround_sinks(SurroundLayer& layer) {
  std::vector<platform::PulseSink> out;
  if (auto sinks = layer.sinks())
    for (const auto& s : *sinks)
      if (s.description == kVirtualDeviceName) out.push_back(s);
  return out;
}

// Keeps the child's home, data, config and runtime folders under `home`. With /tmp/x as home, the
// data folder is /tmp/x/data, and the marker is then expected at
// /tmp/x/data/tavimo-app/surround-device.
std::vector<std::string> app_env(const std::string& server, const std::filesystem::path& home) {
  return {"PULSE_SERVER=" + server, "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_RUNTIME_DIR=" + home.string(),
          "PATH=/usr/bin:/bin"};
}

TEST(SurroundDriverPulse, InstallRunsTwiceLeavingOneSevenOneSinkAndTheDefault) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_pulse_programs(), "pulseaudio and pactl");
  auto server = testing::PulseServer::start(kSwitchOnConnect);
  ASSERT_TRUE(server);
  auto layer = pulse_surround_layer("test");
  // The server's side of the premise: a new sink takes the default.
  auto probe = layer->load_module("module-null-sink", "sink_name=probe");
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(layer->default_sink(), std::string("probe"));
  // The probe has done its work. Removing it and naming "main" again gives the installer runs a
  // known default to preserve.
  ASSERT_TRUE(layer->unload_module(*probe));
  ASSERT_TRUE(layer->set_default_sink("main"));

  ::tavimo::test::TempDir home;
  // The first run has to create the sink and the second meets it already there. Both must exit
  // with 0 and leave a single sink, with "main" still the default on a server that gives the
  // default to new sinks.
  for (int run = 0; run < 2; ++run) {
    auto [code, out] = testing::run_program_output(TAVIMO_APP_BINARY, {"--install-surround-driver"},
                                                   app_env(server->address(), home.path()));
    EXPECT_EQ(code, 0) << "run " << run;
    auto sinks = surround_sinks(*layer);
    ASSERT_EQ(sinks.size(), 1u) << "run " << run;
    EXPECT_EQ(sinks[0].name, kSurroundSinkName);
    EXPECT_EQ(sinks[0].sample_format, "float32le");
    EXPECT_EQ(sinks[0].channels, 8);
    EXPECT_EQ(sinks[0].rate, 48000u);
    EXPECT_EQ(channel_mask_of(sinks[0].channel_map), kSurroundMask);
    EXPECT_EQ(layer->default_sink(), std::string("main")) << "run " << run;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / "data" / "tavimo-app" / "surround-device"));

  // The address names a socket that does not exist in the temporary home, so the program has no
  // server to reach and must report that with its own exit code.
  auto [code, out] = testing::run_program_output(TAVIMO_APP_BINARY, {"--install-surround-driver"},
                                                 app_env("unix:" + (home.path() / "none").string(), home.path()));
  EXPECT_EQ(code, 2) << "no server";
}

TEST(SurroundDriverPulse, RequestedFormatReloadsAStereoSinkInSevenOne) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_pulse_programs(), "pulseaudio and pactl");
  auto server = testing::PulseServer::start();
  ASSERT_TRUE(server);
  auto layer = pulse_surround_layer("test");
  // Loads the virtual sink with two channels, so the step finds the device present but in the
  // wrong format.
  ASSERT_TRUE(layer->load_module(kSurroundModule, surround_sink_arguments(2)));
  DeviceStepState state;
  state.format_requested = true;
  auto r = device_step(state, {*layer, core::system_clock(), sleep_for_real, false, {}});
  ASSERT_TRUE(r.device) << r.message.value_or("no message");
  EXPECT_TRUE(r.device->in_7_1());
  auto sinks = surround_sinks(*layer);
  // One sink in total means the stereo one was replaced, not left beside the new one.
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0].name, kSurroundSinkName) << "same name";
}

TEST(SurroundDriverPulse, JobThroughTheRunnerEndsInstalled) {
  TAVIMO_REQUIRE_COMPONENT(testing::have_pulse_programs(), "pulseaudio and pactl");
  auto server = testing::PulseServer::start(kSwitchOnConnect);
  ASSERT_TRUE(server);
  ::tavimo::test::TempDir data;
  std::optional<std::string> previous;
  // Copied into a string because the pointer from getenv may no longer hold after the setenv
  // below.
  if (const char* v = std::getenv("XDG_DATA_HOME")) previous = v;
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);  // the child's marker stays in the test's folder

  // The cell is shared with the installer, which reports through it while the loop below polls it.
  auto status = std::make_shared<core::LatestCell<app::DriverSetupStatus>>(app::DriverSetupStatus{});
  app::start_driver_installer(status, app::surround_driver_job(true, std::filesystem::path(TAVIMO_APP_BINARY)), {},
                              platform::plain_launcher(), core::system_clock());
  app::DriverSetupStatus outcome;
  // Waits up to about 60 s (600 rounds of 100 ms). If the job is still running then, `outcome`
  // stays DriverRunning and the comparison below fails.
  for (int i = 0; i < 600; ++i) {
    outcome = status->get();
    if (!std::holds_alternative<app::DriverRunning>(outcome)) break;
    std::this_thread::sleep_for(100ms);
  }
  // The environment belongs to the whole process, so the old value, or its absence, is put back
  // for the tests that follow.
  if (previous) setenv("XDG_DATA_HOME", previous->c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(outcome, (app::DriverSetupStatus{app::DriverDone{true, 0}})) << app::driver_status_debug(outcome);
  // Compares the user's message word for word, so a change of its wording has to be made here as
  // well.
  EXPECT_EQ(app::surround_install_message(outcome),
            (app::SurroundNotice{"Dispositivo de áudio virtual instalado e configurado em 7.1.", true}));
  auto layer = pulse_surround_layer("test");
  EXPECT_EQ(layer->default_sink(), std::string("main"));
}

}  // namespace
}  // namespace tavimo::audio_mixer

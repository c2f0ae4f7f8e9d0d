/*
 * Checks the rows that report and install the gamepad and surround drivers, from the raw presence
 * probe up to the row models. Probes and installer lookups are passed in as callables, so a test
 * decides what the machine appears to have and can count how often it is asked. The no-driver
 * switch comes from an environment variable whose value is cached, so changing it also means
 * dropping that cache. The gamepad row keeps its last probe result and its job status in the app's
 * state, while the surround row is computed from the status, Windows flag and job status handed to
 * it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/ui/transmit/triggers.hpp"
#include "core/env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tavimo::ui::transmit;
namespace fs = std::filesystem;

// Sets the switch for one test and forgets the cached value both ways.
class NoDriverSwitch {
public:
  // The cached value is dropped after the variable is set; the other way round, a read in between
  // could cache the old value again.
  explicit NoDriverSwitch(const char* value) {
    ::setenv("TAVIMO_TEST_GAMEPAD_NO_DRIVER", value, 1);
    tavimo::core::env_forget_for_tests();
  }
  // The variable is removed, not put back to an earlier value, so two of these must not be nested.
  ~NoDriverSwitch() {
    ::unsetenv("TAVIMO_TEST_GAMEPAD_NO_DRIVER");
    tavimo::core::env_forget_for_tests();
  }
};

// With "1" the answer is no before the probe runs, which the count of 0 shows.
TEST(DriverRows, NoDriverSwitchMustBeExactlyOne) {
  int probes = 0;
  const BusProbe present = [&] {
    ++probes;
    return true;
  };
  {
    NoDriverSwitch on("1");
    EXPECT_FALSE(gamepad_driver_present(present));
    EXPECT_EQ(probes, 0);
  }
  // Each pass sets and clears the switch anew. The value " 1" shows that the text is compared
  // without trimming.
  for (const char* other : {"true", " 1", "0", ""}) {
    NoDriverSwitch off(other);
    EXPECT_TRUE(gamepad_driver_present(present)) << other;
  }
  // Four values gave four probes: this function asks the bus on each call, and the caching tested
  // further down belongs to the row model.
  EXPECT_EQ(probes, 4);
  EXPECT_FALSE(gamepad_driver_present([] { return false; }));
  // This machine has no bus.
  EXPECT_FALSE(gamepad_driver_present());
}

// The installer is looked for in a "drivers" folder beside the given program path. The program
// file itself is not created here, so its absence does not matter.
TEST(DriverRows, InstallerPathOnlyWhenTheFileExists) {
  tavimo::test::TempDir dir;
  const fs::path exe = dir.path() / "tavimo-app";
  EXPECT_EQ(driver_installer_path(exe), std::nullopt);
  fs::create_directories(dir.path() / "drivers");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // next lookup.
  std::ofstream(dir.path() / "drivers" / "ViGEmBus-setup.exe") << "x";
  EXPECT_EQ(driver_installer_path(exe), dir.path() / "drivers" / "ViGEmBus-setup.exe");
  EXPECT_EQ(driver_installer_path(std::nullopt), std::nullopt);
  // A bare file name has an empty parent path, so there is no folder to search.
  EXPECT_EQ(driver_installer_path(fs::path("tavimo-app")), std::nullopt);
  // The test program has no installer beside it.
  EXPECT_EQ(driver_installer_path(), std::nullopt);
}

// A cell with nothing stored and a null cell both read as idle, so callers need no check of their
// own.
TEST(DriverRows, StatusCopyReadsTheCell) {
  auto cell = std::make_shared<tavimo::core::LatestCell<tavimo::app::DriverSetupStatus>>();
  EXPECT_EQ(driver_setup_status(cell), tavimo::app::DriverSetupStatus{tavimo::app::DriverIdle{}});
  cell->store(tavimo::app::DriverFailed{"falhou"});
  EXPECT_EQ(driver_setup_status(cell), tavimo::app::DriverSetupStatus{tavimo::app::DriverFailed{"falhou"}});
  EXPECT_EQ(driver_setup_status(nullptr), tavimo::app::DriverSetupStatus{tavimo::app::DriverIdle{}});
}

}  // namespace

#include "app/ui/app.hpp"
#include "app/ui/transmit/driver_rows.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

// The test clock moves only by hand, so both sides of the limit can be hit exactly: at 4999 ms the
// old answer stands, and at 5000 ms the probe runs again.
TEST(DriverRows, GamepadProbeIsCachedForFiveSeconds) {
  tavimo::test::TestApp t;
  int probes = 0;
  bool installed = false;
  const BusProbe probe = [&] {
    ++probes;
    return installed;
  };
  const InstallerLookup installer = [] { return std::optional<fs::path>("/opt/t/drivers/ViGEmBus-setup.exe"); };
  auto m = gamepad_driver_row_model(t.app(), probe, installer);
  EXPECT_EQ(m.label, "Não instalado");
  EXPECT_TRUE(m.install_enabled);
  // The probe would now answer differently, but the row can't show it until the cached answer
  // expires.
  installed = true;  // the installation finished
  t.clock().advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(gamepad_driver_row_model(t.app(), probe, installer).label, "Não instalado");
  EXPECT_EQ(probes, 1);
  // 4999 + 1 = 5000, so an age equal to the limit already counts as expired.
  t.clock().advance(std::chrono::milliseconds(1));
  m = gamepad_driver_row_model(t.app(), probe, installer);
  EXPECT_EQ(m.label, "Instalado");
  EXPECT_FALSE(m.install_enabled);
  EXPECT_EQ(probes, 2);
}

// The button needs a missing driver, an installer that was found and no running job. A failed job
// enables it again, so the user can retry.
TEST(DriverRows, InstallNeedsAnInstallerAndNoRunningJob) {
  tavimo::test::TestApp t;
  const BusProbe absent = [] { return false; };
  const InstallerLookup none = [] { return std::optional<fs::path>(); };
  const InstallerLookup some = [] { return std::optional<fs::path>("/opt/t/drivers/ViGEmBus-setup.exe"); };
  EXPECT_FALSE(gamepad_driver_row_model(t.app(), absent, none).install_enabled);
  t->pad_driver_setup->store(tavimo::app::DriverRunning{});
  EXPECT_FALSE(gamepad_driver_row_model(t.app(), absent, some).install_enabled);
  t->pad_driver_setup->store(tavimo::app::DriverFailed{"x"});
  EXPECT_TRUE(gamepad_driver_row_model(t.app(), absent, some).install_enabled);
  {
    NoDriverSwitch on("1");
    // The models above cached a probe result. Without this reset the label would come from that
    // cache and would prove nothing about the switch.
    t->pad_driver_probe.reset();
    EXPECT_EQ(gamepad_driver_row_model(t.app(), [] { return true; }, some).label, "Não instalado");
  }
  // A failed lookup still yields a job with its thread name and label; just the installer is
  // empty.
  const auto job = pad_driver_job(none);
  EXPECT_FALSE(job.installer);
  EXPECT_EQ(job.thread_name, "pad-driver-setup");
  EXPECT_EQ(job.label, "driver de controle");
  EXPECT_TRUE(job.parameters.empty());
}

}  // namespace

#include "app/audio_mixer/surround/worker.hpp"

namespace {

using tavimo::audio_mixer::SurroundStatus;

// Builds the status after a finished look. The endpoint name and the 7.1 device are set
// separately, so an endpoint can exist without being in 7.1.
SurroundStatus surround_seen(bool package, std::optional<std::string> endpoint, bool in_7_1) {
  SurroundStatus s;
  s.reported = true;
  s.driver_package_found = package;
  s.device_name = std::move(endpoint);
  if (in_7_1) s.device = tavimo::audio_mixer::VirtualDevice{"tavimo_surround", "Steam Streaming Speakers", 0x63F, 48000, 8};
  return s;
}

// The rules are tried in order and the first match gives the label. The Windows 10 case has the
// same status as "no endpoint, package", which would allow an install on Windows 11, so the system
// check must come first.
TEST(DriverRows, SurroundLabelsFollowTheStatusInRuleOrder) {
  // Left at its defaults, unlike the results of surround_seen, which set reported; this is the
  // state before the first look.
  SurroundStatus pending;
  struct Case {
    const char* name;
    SurroundStatus status;
    bool win11;
    const char* label;
    SurroundRowButton button;
    bool install_enabled;
  } cases[] = {
      {"windows 10", surround_seen(true, std::nullopt, false), false, "Requer o Windows 11", SurroundRowButton::Install,
       false},
      {"first look pending", pending, true, "Verificando…", SurroundRowButton::Install, false},
      {"no endpoint, package", surround_seen(true, std::nullopt, false), true, "Não instalado",
       SurroundRowButton::Install, true},
      {"no endpoint, no package", surround_seen(false, std::nullopt, false), true, "Requer a Steam instalada",
       SurroundRowButton::Install, false},
      {"not in 7.1", surround_seen(true, "tavimo_surround", false), true, "Instalado, fora de 7.1",
       SurroundRowButton::Configure, false},
      {"installed", surround_seen(true, "tavimo_surround", true), true, "Instalado", SurroundRowButton::Install, false},
  };
  for (const auto& c : cases) {
    const auto m = surround_row_model(c.status, c.win11, tavimo::app::DriverIdle{});
    EXPECT_EQ(m.label, c.label) << c.name;
    EXPECT_EQ(m.button, c.button) << c.name;
    EXPECT_EQ(m.install_enabled, c.install_enabled) << c.name;
  }
}

// Before the first report the row asks for a repaint after 100 ms, afterwards after 500 ms. A
// running job disables the button even though the driver is absent and its package was found.
TEST(DriverRows, SurroundRowRepaintsFasterBeforeTheFirstLookAndNeverInstallsTwice) {
  SurroundStatus pending;
  EXPECT_EQ(surround_row_model(pending, true, tavimo::app::DriverIdle{}).repaint_after, std::chrono::milliseconds(100));
  const SurroundStatus absent = surround_seen(true, std::nullopt, false);
  EXPECT_EQ(surround_row_model(absent, true, tavimo::app::DriverIdle{}).repaint_after, std::chrono::milliseconds(500));
  EXPECT_FALSE(surround_row_model(absent, true, tavimo::app::DriverRunning{}).install_enabled);
  EXPECT_TRUE(surround_row_model(absent, true, tavimo::app::DriverFailed{"x"}).install_enabled);
}

}  // namespace

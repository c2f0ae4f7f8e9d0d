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
  explicit NoDriverSwitch(const char* value) {
    ::setenv("TAVIMO_TEST_GAMEPAD_NO_DRIVER", value, 1);
    tavimo::core::env_forget_for_tests();
  }
  ~NoDriverSwitch() {
    ::unsetenv("TAVIMO_TEST_GAMEPAD_NO_DRIVER");
    tavimo::core::env_forget_for_tests();
  }
};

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
  for (const char* other : {"true", " 1", "0", ""}) {
    NoDriverSwitch off(other);
    EXPECT_TRUE(gamepad_driver_present(present)) << other;
  }
  EXPECT_EQ(probes, 4);
  EXPECT_FALSE(gamepad_driver_present([] { return false; }));
  // This machine has no bus.
  EXPECT_FALSE(gamepad_driver_present());
}

TEST(DriverRows, InstallerPathOnlyWhenTheFileExists) {
  tavimo::test::TempDir dir;
  const fs::path exe = dir.path() / "tavimo-app";
  EXPECT_EQ(driver_installer_path(exe), std::nullopt);
  fs::create_directories(dir.path() / "drivers");
  std::ofstream(dir.path() / "drivers" / "ViGEmBus-setup.exe") << "x";
  EXPECT_EQ(driver_installer_path(exe), dir.path() / "drivers" / "ViGEmBus-setup.exe");
  EXPECT_EQ(driver_installer_path(std::nullopt), std::nullopt);
  EXPECT_EQ(driver_installer_path(fs::path("tavimo-app")), std::nullopt);
  // The test program has no installer beside it.
  EXPECT_EQ(driver_installer_path(), std::nullopt);
}

TEST(DriverRows, StatusCopyReadsTheCell) {
  auto cell = std::make_shared<tavimo::core::LatestCell<tavimo::app::DriverSetupStatus>>();
  EXPECT_EQ(driver_setup_status(cell), tavimo::app::DriverSetupStatus{tavimo::app::DriverIdle{}});
  cell->store(tavimo::app::DriverFailed{"falhou"});
  EXPECT_EQ(driver_setup_status(cell), tavimo::app::DriverSetupStatus{tavimo::app::DriverFailed{"falhou"}});
  EXPECT_EQ(driver_setup_status(nullptr), tavimo::app::DriverSetupStatus{tavimo::app::DriverIdle{}});
}

}  // namespace

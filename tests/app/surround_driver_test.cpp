#include "app/surround_driver.hpp"

#include <gtest/gtest.h>

namespace tavimo::app {
namespace {

TEST(SurroundDriverJob, RecordAndNotices) {
  auto job = surround_driver_job(true, std::filesystem::path("/opt/tavimo/tavimo-app"));
  EXPECT_EQ(job.installer, std::filesystem::path("/opt/tavimo/tavimo-app"));
  EXPECT_EQ(job.parameters, "--install-surround-driver");
  EXPECT_EQ(job.thread_name, "surround-driver-setup");
  EXPECT_EQ(job.label, "dispositivo de áudio virtual");
  EXPECT_TRUE(job.probe);
  EXPECT_FALSE(surround_driver_job(false, std::filesystem::path("/opt/tavimo/tavimo-app")).installer) << "no server";
  EXPECT_FALSE(surround_driver_job(true, std::nullopt).installer);

  const std::pair<DriverSetupStatus, std::optional<SurroundNotice>> cases[] = {
      {DriverIdle{}, std::nullopt},
      {DriverRunning{}, std::nullopt},
      {DriverDone{true, 0}, SurroundNotice{"Dispositivo de áudio virtual instalado e configurado em 7.1.", true}},
      {DriverDone{true, 3},
       SurroundNotice{"Dispositivo de áudio virtual instalado. Falta pôr em 7.1: use Configurar nas Preferências.", true}},
      {DriverDone{true, std::nullopt},
       SurroundNotice{"Dispositivo de áudio virtual instalado. Falta pôr em 7.1: use Configurar nas Preferências.", true}},
      {DriverDone{false, std::nullopt}, SurroundNotice{"O dispositivo de áudio virtual não foi instalado.", false}},
      {DriverDone{false, 1}, SurroundNotice{"O dispositivo de áudio virtual não foi instalado (código 1).", false}},
      {DriverFailed{"sem instalador"}, SurroundNotice{"sem instalador", false}},
  };
  for (const auto& [outcome, notice] : cases)
    EXPECT_EQ(surround_install_message(outcome), notice) << driver_status_debug(outcome);
}

}  // namespace
}  // namespace tavimo::app

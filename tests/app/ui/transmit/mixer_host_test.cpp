// The mixer window as the App hosts it: the panel entry over the App's records.
#include <gtest/gtest.h>

#include "app/audio_mixer/discovery.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/transmit/transmit_panels.hpp"
#include "tests/app/ui/support/test_app.hpp"
#include "tests/app/ui/transmit/transmit_app.hpp"

namespace {

using namespace tavimo;

// An edit made with a button must reach the session while the window is still open. The closing
// button then ends the window without undoing anything.
TEST(MixerWindowHost, ButtonChangesGoAtOnceAndDoneCloses) {
  test::TestApp t(test::transmit_app_options());
  // The worker hooks return fixed answers, so the window finds one playing application without a
  // real sound system.
  t->workers.audio_app_list = [] {
    audio_mixer::AudioAppList list;
    audio_mixer::AudioApp a;
    a.path = "/usr/bin/player";
    a.name = "player";
    a.processes.push_back({321, 1, a.path, 0});
    list.apps.push_back(a);
    return list;
  };
  t->workers.mixer_availability = [] { return app::MixerAvailability{true, ""}; };
  t->user_settings.preset.mixer.mode = settings::MixerMode::Applications;
  t->user_settings.preset.mixer.applications["/usr/bin/player"] = {"Player", true, 100, false};
  // The key has to be in this order as well as in the configuration for the row to appear.
  t->mixer_host.order.order = {"/usr/bin/player"};
  t->mixer_host.open = true;
  t.set_status(test::StatusBuilder().phase(session::SessionPhase::Transmitting).build());
  t.frame();
  t.frame();
  ASSERT_NE(t.runner().last().record.find("Mixer de Áudio de Aplicativos"), nullptr);
  EXPECT_NE(t.runner().last().record.find("Enviar Player"), nullptr);
  // Takes away what the opening frames sent, so a SetMixer found below comes from the click.
  t.session().take();
  ASSERT_TRUE(t.runner().click("Silenciar Todos"));
  // The click needs further frames to be handled and for its change to reach the settings and the
  // session.
  for (int i = 0; i < 3; ++i) t.frame();
  EXPECT_TRUE(t->user_settings.preset.mixer.muted);
  const auto sent = t.session().sent<session::command::SetMixer>();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().config.muted);
  ASSERT_TRUE(t.runner().click("Concluir"));
  for (int i = 0; i < 3; ++i) t.frame();
  EXPECT_FALSE(t->mixer_host.open);
  EXPECT_TRUE(t->user_settings.preset.mixer.muted);  // closing keeps every edit
}

}  // namespace

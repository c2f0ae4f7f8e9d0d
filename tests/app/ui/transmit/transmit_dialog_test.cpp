// The transmit dialog: its size, working copy and enabled rules, the camera preview it keeps, and its
// buttons on headless frames (start, cancel, live changes and their outcomes).
#include "app/ui/transmit/transmit_dialog.hpp"

#include <gtest/gtest.h>

#include "app/ui/app.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/room_view.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::transmit;

// The path parameter is moved from first, so the name is built from d.path and not from the
// parameter. The current mode is also the first entry of the mode list.
session::CameraDevice dialog_camera(std::string path) {
  session::CameraDevice d;
  d.path = std::move(path);
  d.name = "Cam " + d.path;
  d.mode = {1280, 720, 30, false};
  d.modes = {d.mode, settings::CameraMode{640, 480, 30, true}};
  return d;
}

const session::MonitorTarget kDialogMonitor{"DP-1", 0, 1920, 1080, 0, 0};

// One target of each kind, in the order of the dialog's source kinds: monitor 0, window 1, camera
// 2.
std::vector<session::CaptureTarget> dialog_targets() {
  return {kDialogMonitor, session::WindowTarget{"Notas", "editor", 7, 70},
          session::CameraTarget{dialog_camera("/dev/video0")}};
}

session::SessionStatus dialog_status(session::SessionPhase phase) {
  session::SessionStatus s;
  s.phase = phase;
  // Set for every status built here, so the live tests can use the apply button.
  s.live_reconfigure = true;
  return s;
}

// A running transmission of a window at 30 fps.
session::SessionStatus live_status() {
  auto s = dialog_status(session::SessionPhase::Transmitting);
  session::TransmitRequest req;
  req.target = session::WindowTarget{"Notas", "editor", 7, 70};
  req.preset.fps = 30;
  // An unusual bitrate, so the dialog's copy can be recognised as coming from the running
  // transmission and not from the settings.
  req.preset.kbps = 4321;
  req.show_cursor = false;
  s.publication = session::PublicationStatus{req};
  s.publication_revision = 9;
  s.audio_requested = true;
  return s;
}

// Counts the preview starts; each fails with "sem câmera" unless `succeed`.
struct FakePreviews {
  int calls = 0;
  bool succeed = false;
  CameraPreviewStarter starter() {
    // The starter captures this object, so the FakePreviews has to outlive every use of it. It
    // also reads succeed at each call, which lets a test change the outcome halfway.
    return [this](const std::string&,
                  const settings::CameraMode&) -> std::expected<std::shared_ptr<app::CameraPreviewRecord>, std::string> {
      ++calls;
      if (succeed) return std::make_shared<app::CameraPreviewRecord>();
      return std::unexpected(std::string("sem câmera"));
    };
  }
};

// Draws the dialog straight into a test app's frames, with a status chosen for each frame and a
// fake camera preview. It starts with one target of each kind, the monitor chosen and the dialog
// open.
struct DialogFixture {
  explicit DialogFixture(test::TestAppOptions options = {}) : t(std::move(options)) {
    t->capture_targets = dialog_targets();
    t->chosen_target = kDialogMonitor;
    t->transmit_dialog_open = true;
  }
  // The open flag is read again in every frame, as the panel code would do, so the dialog is no
  // longer drawn once a button has closed it.
  const FrameResult& frame(const session::SessionStatus& status) {
    return t.frame([&](app::App& a, UiContext& ctx) {
      if (a.transmit_dialog_open) show_transmit_dialog(a, ctx, status, previews.starter());
    });
  }
  const AccessNode* node(std::string_view label) { return t.runner().last().record.find(label); }
  // Returns false when no node has the label, so a missing button fails at the caller's assertion.
  // The three frames afterwards let the click take effect and the result be drawn.
  bool click(std::string_view label, const session::SessionStatus& status) {
    if (!t.runner().click(label)) return false;
    for (int i = 0; i < 3; ++i) frame(status);
    return true;
  }
  test::TestApp t;
  FakePreviews previews;
};

TEST(TransmitDialogModel, SizeMarginAndLiveFlag) {
  struct Case {
    // The window loses 32 in each direction, then limits apply. 500×400 gives 468×368; 300×150
    // would give a height of 118 and is raised to 180; 2000×1200 is held at 560×720; a width of 10
    // gives 0, not a negative number.
    float w, h, dw, dh;
  } cases[] = {{500, 400, 468, 368}, {300, 150, 268, 180}, {2000, 1200, 560, 720}, {10, 10, 0, 180}};
  for (const auto& c : cases) {
    auto s = transmit_dialog_size(c.w, c.h);
    EXPECT_EQ(s.width, c.dw) << c.w;
    EXPECT_EQ(s.height, c.dh) << c.h;
  }
  // The wide margin begins exactly at 420; one unit less already gets the narrow one.
  EXPECT_EQ(transmit_dialog_margin(420), 24);
  EXPECT_EQ(transmit_dialog_margin(419), 16);

  auto s = dialog_status(session::SessionPhase::Reconnecting);
  // Reconnecting alone is not live. It becomes live when the reconnect is going to resume a
  // transmission, but changes still cannot be applied until the session is transmitting again.
  EXPECT_FALSE(transmit_dialog_live(s));
  s.reconnect = session::ReconnectStatus{};
  s.reconnect->resume_transmission = true;
  EXPECT_TRUE(transmit_dialog_live(s));
  app::TransmitDialog d;
  d.target = kDialogMonitor;
  EXPECT_TRUE(apply_enabled(dialog_status(session::SessionPhase::Transmitting), d));
  EXPECT_FALSE(apply_enabled(s, d));  // reconnecting
}

TEST(TransmitDialogModel, StartEnablingRules) {
  test::TestApp t;
  t->capture_targets = dialog_targets();
  const auto room = dialog_status(session::SessionPhase::InRoom);
  app::TransmitDialog d;
  d.target = kDialogMonitor;
  EXPECT_TRUE(start_enabled(t.app(), room, d));
  // Starting belongs to the room phase; with a transmission already running the same dialog state
  // must not start a second one.
  EXPECT_FALSE(start_enabled(t.app(), dialog_status(session::SessionPhase::Transmitting), d));
  EXPECT_FALSE(start_enabled(t.app(), room, app::TransmitDialog{}));  // no target

  // An overlay camera that is not listed: disabled once no scan runs, enabled with the camera kind.
  d.camera_overlay = settings::CameraOverlay{"/dev/video9", "Sumiu", {640, 480, 30, false}};
  t->camera_scan.reset();
  EXPECT_FALSE(start_enabled(t.app(), room, d));
  // With the camera as the main source the overlay plays no part, so a missing overlay camera no
  // longer blocks the start.
  d.source_kind = 2;
  EXPECT_TRUE(start_enabled(t.app(), room, d));
  d.source_kind = 0;
  // Only the path changes here. The name and mode still differ from the listed camera, so being
  // listed is decided by the path.
  d.camera_overlay->path = "/dev/video0";
  EXPECT_TRUE(start_enabled(t.app(), room, d));

  // Everything else is valid at this point, so the empty encoder list alone disables the start.
  t->encoders.clear();
  EXPECT_FALSE(start_enabled(t.app(), room, d));
}

TEST(TransmitDialogModel, PreviewCameraChoice) {
  test::TestApp t;
  const auto room = dialog_status(session::SessionPhase::InRoom);
  app::TransmitDialog d;
  d.target = session::CameraTarget{dialog_camera("/dev/video0")};
  d.source_kind = 2;
  d.camera_overlay = settings::CameraOverlay{"/dev/video2", "Outra", {640, 480, 30, true}};
  // A camera chosen as the source comes before the overlay, and its preview uses the camera's own
  // mode.
  EXPECT_EQ(preview_camera(t.app(), room, d, false), (app::CameraKey{"/dev/video0", {1280, 720, 30, false}}));
  d.target = kDialogMonitor;
  d.source_kind = 0;
  EXPECT_EQ(preview_camera(t.app(), room, d, false), (app::CameraKey{"/dev/video2", {640, 480, 30, true}}));
  d.source_kind = 2;  // the camera kind before a camera is picked: the overlay is not shown
  EXPECT_EQ(preview_camera(t.app(), room, d, false), std::nullopt);
  d.source_kind = 0;
  // While a sent change waits for its outcome no preview is wanted, even though the same dialog
  // state gave one above.
  t->waiting_transmit_request = 3;
  EXPECT_EQ(preview_camera(t.app(), room, d, false), std::nullopt);
  t->waiting_transmit_request.reset();
  auto live = live_status();
  // The live overlay uses the same path in a different mode, and still no preview is opened: the
  // camera is in use by the transmission, so the mode does not matter.
  live.publication->request.camera_overlay = settings::CameraOverlay{"/dev/video2", "Outra", {320, 240, 30, false}};
  EXPECT_EQ(preview_camera(t.app(), live, d, true), std::nullopt);  // already transmitted
}

// The dialog asks for its preview in every frame, so a failure has to be remembered for its key;
// otherwise a broken camera would be started again each time.
TEST(TransmitDialogModel, AFailingPreviewStartsOncePerKey) {
  test::TestApp t;
  FakePreviews previews;
  const auto starter = previews.starter();
  app::CameraKey a{"/dev/video0", {1280, 720, 30, false}}, b{"/dev/video0", {640, 480, 30, true}};
  for (int i = 0; i < 5; ++i) keep_camera_preview(t.app(), a, starter);
  EXPECT_EQ(previews.calls, 1);
  ASSERT_TRUE(t->failed_camera_preview);
  EXPECT_EQ(t->failed_camera_preview->error, "sem câmera");
  // Same path but another mode makes a different key, so this is a new attempt.
  keep_camera_preview(t.app(), b, starter);
  EXPECT_EQ(previews.calls, 2);
  previews.succeed = true;
  // The remembered failure now belongs to b, so a is tried again. The second call finds the
  // preview running and starts nothing, which gives 1 + 1 + 1 = 3 starts.
  keep_camera_preview(t.app(), a, starter);
  keep_camera_preview(t.app(), a, starter);
  EXPECT_EQ(previews.calls, 3);
  EXPECT_TRUE(t->camera_preview);
  EXPECT_FALSE(t->failed_camera_preview);
  // No wanted camera releases the running preview, so the device does not stay open.
  keep_camera_preview(t.app(), std::nullopt, starter);
  EXPECT_FALSE(t->camera_preview);
}

TEST(TransmitDialogFrames, StartSendsTheRequestClosesAndGivesFocusBack) {
  DialogFixture f;
  const auto room = dialog_status(session::SessionPhase::InRoom);
  // Whoever opens the dialog leaves its own id here; the start hands it on as the widget that gets
  // the focus back.
  f.t.ui().memory().set(Id("transmit-opener"), Id("dock-transmit"));
  f.t->user_settings.source_label = "guardado";
  f.frame(room);
  ASSERT_NE(f.node("Transmitir"), nullptr);
  const AccessNode* start = f.node("Iniciar Transmissão");
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(start->enabled);
  ASSERT_TRUE(f.click("Iniciar Transmissão", room));
  auto sent = f.t.session().sent<session::command::StartTransmission>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.target, session::CaptureTarget{kDialogMonitor});
  EXPECT_FALSE(f.t->transmit_dialog_open);
  EXPECT_FALSE(f.t->transmit_dialog);
  // Starting must not overwrite the saved source label with one taken from the chosen monitor.
  EXPECT_EQ(f.t->user_settings.source_label, "guardado");
  EXPECT_EQ(f.t.ui().memory().get<Id>(Id("transmit-restore-focus")), Id("dock-transmit"));
  // Closing through a start is not a cancel, so no CancelChange may follow the request.
  EXPECT_TRUE(f.t.session().sent<session::command::CancelChange>().empty());
}

TEST(TransmitDialogFrames, StartWithACameraKeepsTheStoredOverlay) {
  DialogFixture f;
  const auto room = dialog_status(session::SessionPhase::InRoom);
  const settings::CameraOverlay stored{"/dev/video0", "Cam /dev/video0", {1280, 720, 30, false}};
  f.t->user_settings.camera_overlay = stored;
  f.frame(room);
  ASSERT_TRUE(f.t->transmit_dialog);
  // The copy is changed directly, as an edit in the dialog would do, while the stored setting
  // stays. With a camera source the start must not save this missing overlay over the stored one.
  f.t->transmit_dialog->camera_overlay.reset();  // edited away in the copy
  f.t->transmit_dialog->target = session::CameraTarget{dialog_camera("/dev/video0")};
  f.t->transmit_dialog->source_kind = 2;
  f.frame(room);
  ASSERT_TRUE(f.click("Iniciar Transmissão", room));
  EXPECT_EQ(f.t->user_settings.camera_overlay, stored);
  auto sent = f.t.session().sent<session::command::StartTransmission>();
  ASSERT_EQ(sent.size(), 1u);
  // The request also carries the stored overlay, not the emptied one of the working copy.
  EXPECT_EQ(sent[0].request.camera_overlay, stored);
  EXPECT_EQ(f.t->chosen_source_kind, 2);
}

TEST(TransmitDialogFrames, NoEncoderDisablesStart) {
  test::TestAppOptions o;
  // The list is emptied before the app is built, so the app never sees an encoder.
  o.encoders.clear();
  DialogFixture f(o);
  const auto room = dialog_status(session::SessionPhase::InRoom);
  f.frame(room);
  f.frame(room);
  const AccessNode* start = f.node("Iniciar Transmissão");
  ASSERT_NE(start, nullptr);
  EXPECT_FALSE(start->enabled);
  EXPECT_NE(f.node("Nenhum codificador disponível."), nullptr);
}

TEST(TransmitDialogFrames, LiveCancelLeavesSettingsAndSendsCancel) {
  DialogFixture f;
  const auto live = live_status();
  // A copy of all settings, so the comparison at the end catches any field the dialog might have
  // written.
  const auto before = f.t->user_settings;
  f.frame(live);
  ASSERT_NE(f.node("Ajustar transmissão"), nullptr);
  ASSERT_TRUE(f.t->transmit_dialog);
  // The working copy is filled from the running request, not from the settings: its bitrate, its
  // window as source kind 1, and the revision it is based on.
  EXPECT_EQ(f.t->transmit_dialog->preset.kbps, 4321u);
  EXPECT_EQ(f.t->transmit_dialog->source_kind, 1);
  EXPECT_EQ(f.t->transmit_dialog->base_revision, 9u);
  // An edit that has to vanish with the cancel; without one the unchanged settings would prove
  // little.
  f.t->transmit_dialog->preset.kbps = 9999;
  ASSERT_TRUE(f.click("Cancelar configuração de transmissão", live));
  EXPECT_FALSE(f.t->transmit_dialog_open);
  EXPECT_EQ(f.t->user_settings, before);
  EXPECT_EQ(f.t.session().sent<session::command::CancelChange>().size(), 1u);
}

// Live changes through App::update: the outcome arrives in the status, step 12 matches its id.
TEST(TransmitDialogFrames, FailedChangeKeepsTheEditsAndTheNextApplyHasTheNextId) {
  // Declared before the options and the app, whose panel function refers to it, so it is destroyed
  // after them.
  FakePreviews previews;
  test::TestAppOptions o;
  o.panels = [&](app::PanelTable& table) {
    // Here the dialog is drawn through the app's own panel table, so the status set on the session
    // passes through App::update as well as the drawing.
    table.show_transmit_dialog = [&](app::App& a, UiContext& ctx, const session::SessionStatus& s) {
      show_transmit_dialog(a, ctx, s, previews.starter());
    };
  };
  test::TestApp t(o);
  auto live = live_status();
  t.set_status(live);
  t->transmit_dialog_open = true;
  t.frame();
  ASSERT_TRUE(t->transmit_dialog);
  t->transmit_dialog->preset.kbps = 7000;
  ASSERT_TRUE(t.runner().click("Aplicar alterações"));
  for (int i = 0; i < 3; ++i) t.frame();
  auto changes = t.session().sent<session::command::ChangeTransmission>();
  ASSERT_EQ(changes.size(), 1u);
  // The first change gets the id 1, which its outcome has to repeat. The revision 9 comes from the
  // status the dialog was opened with.
  EXPECT_EQ(changes[0].publication, 1u);
  EXPECT_EQ(changes[0].revision, 9u);
  EXPECT_EQ(changes[0].request.preset.kbps, 7000u);
  // Applying does not close the dialog; it waits for the outcome so that a refusal can leave the
  // edits in place.
  EXPECT_TRUE(t->transmit_dialog_open);

  // The session is applying.
  live.live_change_pending = true;
  t.set_status(live);
  t.frame();
  EXPECT_NE(t.runner().last().record.find("Aplicando alterações…"), nullptr);
  EXPECT_FALSE(t.runner().last().record.find("Aplicar alterações")->enabled);

  // The stand-in's refusal with the pending id ends the applying note and leaves its text at the foot.
  const std::string refusal = "alterações ao vivo ainda não estão disponíveis";
  live.live_change_pending = false;
  live.live_change_result = session::LiveChangeResult{refusal, 1};
  t.set_status(live);
  t.frame();
  t.frame();
  EXPECT_EQ(t.runner().last().record.find("Aplicando alterações…"), nullptr);
  EXPECT_NE(t.runner().last().record.find(refusal), nullptr);
  EXPECT_TRUE(t->transmit_dialog_open);
  ASSERT_TRUE(t->transmit_dialog);
  // The refused edit is still in the copy and nothing is waiting any more, so the user can apply
  // again without entering it anew.
  EXPECT_EQ(t->transmit_dialog->preset.kbps, 7000u);
  EXPECT_FALSE(t->waiting_transmit_request);

  ASSERT_TRUE(t.runner().click("Aplicar alterações"));
  for (int i = 0; i < 3; ++i) t.frame();
  changes = t.session().sent<session::command::ChangeTransmission>();
  ASSERT_EQ(changes.size(), 2u);
  // Each attempt takes a new id, so a late answer to the first cannot be mistaken for the answer
  // to the second.
  EXPECT_EQ(changes[1].publication, 2u);

  // A success under the older id changes nothing.
  live.live_change_result = session::LiveChangeResult{std::nullopt, 1};
  t.set_status(live);
  t.frame();
  // Request 2 is still the one awaited, so this result must neither close the dialog nor clear the
  // wait.
  EXPECT_TRUE(t->transmit_dialog_open);
  EXPECT_EQ(t->waiting_transmit_request, 2u);

  // Its success closes the dialog from App::update; the working copy goes with it.
  live.live_change_result = session::LiveChangeResult{std::nullopt, 2};
  t.set_status(live);
  t.frame();
  t.frame();
  EXPECT_FALSE(t->transmit_dialog_open);
  EXPECT_FALSE(t->transmit_dialog);
}

}  // namespace

namespace {

// The source page inside the dialog on headless frames.
TEST(SourcePageFrames, KindButtonsPickTheFirstTargetAndTheCameraKindWaitsForTheScan) {
  DialogFixture f;
  // The window has no application name, so its label is the title alone, and the "##" and "%s" in
  // that title must come through as plain text.
  f.t->capture_targets = {kDialogMonitor, session::WindowTarget{"Notas ## 100%s", "", 7, 70}};
  // A receiver that has delivered nothing stands for a scan still running, which is what the
  // camera list's wording depends on.
  f.t->camera_scan = core::Receiver<std::vector<session::CameraDevice>>{};
  const auto room = dialog_status(session::SessionPhase::InRoom);
  f.frame(room);
  ASSERT_TRUE(f.click("Janela", room));
  ASSERT_TRUE(f.t->transmit_dialog);
  EXPECT_EQ(f.t->transmit_dialog->source_kind, 1);
  // Changing the kind picks the first target of that kind, here the only window.
  EXPECT_EQ(f.t->transmit_dialog->target, (session::CaptureTarget{session::WindowTarget{"Notas ## 100%s", "", 7, 70}}));
  EXPECT_NE(f.t.runner().last().record.find("Notas ## 100%s", AccessRole::ComboBox), nullptr);  // title alone

  ASSERT_TRUE(f.click("Câmera", room));
  // With no camera known yet the old window target is dropped rather than kept, so a start cannot
  // send a source of the wrong kind.
  EXPECT_EQ(f.t->transmit_dialog->target, std::nullopt);
  EXPECT_NE(f.t.runner().last().record.find("Procurando câmeras…", AccessRole::ComboBox), nullptr);
  EXPECT_NE(f.node("Nenhuma fonte selecionada. Atualize a lista ou escolha outro tipo de captura."), nullptr);
  EXPECT_FALSE(f.node("Iniciar Transmissão")->enabled);

  // The scan's cameras arrive: listed, not picked.
  f.t->camera_scan.reset();
  f.t->capture_targets.push_back(session::CameraTarget{dialog_camera("/dev/video0")});
  f.frame(room);
  // The target was emptied when the kind was clicked, and cameras arriving later do not fill it;
  // the user has to choose one.
  EXPECT_EQ(f.t->transmit_dialog->target, std::nullopt);
  EXPECT_NE(f.t.runner().last().record.find("Selecione uma fonte", AccessRole::ComboBox), nullptr);
}

// The key goes the same way as the cancel button: the dialog closes, the working copy is dropped,
// and exactly one CancelChange is sent, although three frames are drawn afterwards.
TEST(SourcePageFrames, EscapeClosesALiveDialogWithACancel) {
  DialogFixture f;
  const auto live = live_status();
  f.frame(live);
  f.t.runner().press_key(256);
  for (int i = 0; i < 3; ++i) f.frame(live);
  EXPECT_FALSE(f.t->transmit_dialog_open);
  EXPECT_FALSE(f.t->transmit_dialog);
  EXPECT_EQ(f.t.session().sent<session::command::CancelChange>().size(), 1u);
}

}  // namespace

// The room view's frame through App::update: the stage's watch views and where they go, the action they
// hand back run once, fullscreen and its fall-back, and the participants element by width.
#include <gtest/gtest.h>

#include "app/session/session_status.hpp"
#include "app/decode/common/frame_slot.hpp"
#include "app/ui/app.hpp"
#include "app/ui/panel_table.hpp"
#include "app/ui/room_view.hpp"
#include "app/ui/texts.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/status_builder.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

// Runs whole App frames with the watch view and filmstrip painters replaced by recorders, so the
// stage's layout is read from recorded rectangles instead of pixels. A test feeds in a status,
// looks at the calls of that one frame and may let a view hand back an action, whose effect shows
// in the App's state and in the next frame. The later tests draw the local camera preview alone
// and look up the fill colour at chosen points, then check which source and text a camera preview
// gets and when the apply button is enabled.
struct StageCall {
  std::uint64_t stream = 0;
  ui::Rect rect;
  bool large = false;
  bool tile = false;
};

// An App whose watch views and tiles record their calls and hand back `answer` for stream `answer_for`.
struct StageFixture {
  // Holds the calls of the latest frame in drawing order; frame() empties it first.
  std::vector<StageCall> calls;
  std::optional<ViewerAction> answer;
  std::uint64_t answer_for = 0;
  test::TestApp app;

  // The recorders built in options() capture this, so the fixture must stay where it was
  // constructed. The members they use are declared before app and therefore exist when app is
  // built. take() empties the session's queue of whatever construction put there.
  explicit StageFixture(ui::Vec2 size = {1280, 720}) : app(options(size)) { app.session().take(); }

  test::TestAppOptions options(ui::Vec2 size) {
    test::TestAppOptions o;
    o.runner.size = size;
    o.panels = [this](PanelTable& t) {
      t.draw_watch_view = [this](App&, ui::UiContext&, const session::WatchedStream& s, ui::Rect r,
                                 bool large) -> std::optional<ViewerAction> {
        calls.push_back({s.stream, r, large, false});
        // Only the view of answer_for hands back the action; the tile recorder below returns
        // nothing, so an action in these tests comes from a watch view.
        return s.stream == answer_for ? answer : std::nullopt;
      };
      t.draw_filmstrip_tile = [this](App&, ui::UiContext&, const session::WatchedStream& s,
                                     ui::Rect r) -> std::optional<ViewerAction> {
        calls.push_back({s.stream, r, false, true});
        return std::nullopt;
      };
    };
    return o;
  }
  void frame(const session::SessionStatus& status) {
    calls.clear();
    app.set_status(status);
    app.frame();
  }
};

// Each id becomes a member, a stream and a watched stream at once. The tests index the recorded
// calls by the order given here.
session::SessionStatus room_with_streams(std::initializer_list<std::uint64_t> ids) {
  test::StatusBuilder b;
  b.in_room(1, "eu");
  for (auto id : ids) b.member(id, "membro").stream(id).watching(id, "membro");
  return b;
}

TEST(RoomViewFrame, StageDrawsEveryWatchedStreamInItsGridCell) {
  StageFixture f;
  f.frame(room_with_streams({7, 8}));
  ASSERT_EQ(f.calls.size(), 2u);
  // 1280 wide: the side panel takes 300 + 24, the bottom dock 112, the stage's margin 16.
  const ui::Rect stage{{324 + 16, 16}, {1280 - 16, 720 - 112 - 16}};
  // The stage runs from (340, 16) to (1264, 592). The cells come from stage_layout itself, so this
  // test covers the stage's rectangle and the drawing order, not the cell arithmetic.
  const StageLayout expected = stage_layout(stage, 2, std::nullopt);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(f.calls[i].stream, 7 + i);
    EXPECT_FALSE(f.calls[i].large);
    EXPECT_EQ(f.calls[i].rect, expected.cells[i]) << i;
  }
  EXPECT_EQ(f.app.runner().last().record.find(placeholder_label("draw_room_view"), ui::AccessRole::Group), nullptr);
}

TEST(RoomViewFrame, ActionOfAViewRunsOnceAndTheSelectionFocusesWithAFilmstrip) {
  StageFixture f;
  f.answer_for = 8;
  f.answer = ViewerAction{.kind = viewer_kind::Select, .stream = 8};
  f.frame(room_with_streams({7, 8, 9}));
  EXPECT_EQ(f.app->selected_stream, 8u) << "a Select run twice would undo itself";
  // Without the reset the next frame would hand back Select for stream 8 again and undo the
  // selection.
  f.answer.reset();
  f.frame(room_with_streams({7, 8, 9}));
  ASSERT_EQ(f.calls.size(), 3u);
  // The selected stream is drawn first and large; the others follow as tiles in their watched
  // order, without the selected one.
  EXPECT_EQ(f.calls[0].stream, 8u);
  EXPECT_TRUE(f.calls[0].large);
  EXPECT_TRUE(f.calls[1].tile);
  EXPECT_TRUE(f.calls[2].tile);
  EXPECT_EQ(f.calls[1].stream, 7u);
  EXPECT_EQ(f.calls[2].stream, 9u);
  EXPECT_FLOAT_EQ(f.calls[1].rect.height(), 120);
  EXPECT_GT(f.calls[2].rect.min.x, f.calls[1].rect.max.x);
  // The selected stream stops being watched: the grid in the same frame.
  f.frame(room_with_streams({7, 9}));
  ASSERT_EQ(f.calls.size(), 2u);
  EXPECT_FALSE(f.calls[0].large || f.calls[0].tile || f.calls[1].large || f.calls[1].tile);
}

TEST(RoomViewFrame, FullscreenDrawsTheStreamOverTheWindowAndFallsBackWhenItEnds) {
  StageFixture f;
  f.app->selected_stream = 7;
  f.app->fullscreen = true;
  f.frame(room_with_streams({7, 8}));
  // A single call, although two streams are watched: fullscreen leaves out the filmstrip as well,
  // and the rectangle is the whole window without panel, dock or margin.
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_TRUE(f.calls[0].large);
  EXPECT_EQ(f.calls[0].rect, (ui::Rect{{0, 0}, {1280, 720}}));
  f.frame(room_with_streams({8}));
  EXPECT_FALSE(f.app->fullscreen);
  EXPECT_EQ(f.app.log().find(ui_texts::kFocusedStreamEnded).size(), 1u);
  ASSERT_EQ(f.calls.size(), 1u) << "the normal layout in the same frame";
  EXPECT_EQ(f.calls[0].stream, 8u);
  EXPECT_FALSE(f.calls[0].large);
}

TEST(RoomViewFrame, NarrowWindowFloatsTheParticipantsAndCtrlBHidesThem) {
  // One point below 1024, the width from which the participants get a side panel.
  StageFixture f({1023, 720});
  f.frame(room_with_streams({7}));
  // The stage spans the whole width; the list floats over it.
  ASSERT_EQ(f.calls.size(), 1u);
  // The stage loses only its margin of 16 on both sides, which leaves 991. At 16:9 that needs
  // about 557 in height, less than the window has to give, so the fit keeps the full width.
  EXPECT_FLOAT_EQ(f.calls[0].rect.width(), 1023 - 32);
  EXPECT_NE(f.app.runner().last().record.find("PARTICIPANTES", ui::AccessRole::Label), nullptr);
  f.app.runner().press_key(66, ui::kCtrl);
  f.frame(room_with_streams({7}));
  EXPECT_FALSE(f.app->user_settings.show_sidebar);
  // The setting changes during the frame that handles the key, so the list's absence is checked
  // one frame later.
  f.frame(room_with_streams({7}));
  EXPECT_EQ(f.app.runner().last().record.find("PARTICIPANTES", ui::AccessRole::Label), nullptr);
}

}  // namespace
}  // namespace tavimo::app

namespace tavimo::app {
namespace {

// Switches each condition of the local preview separately. The camera can be the transmission's
// target or an overlay on another target, and slot decides whether there is a source of frames at
// all.
session::SessionStatus preview_status(bool live, bool camera_source, bool overlay, bool slot) {
  test::StatusBuilder b;
  b.in_room(1, "eu");
  if (live) b.phase(session::SessionPhase::Transmitting);
  auto& s = b.edit();
  session::PublicationStatus pub;
  if (camera_source) pub.request.target = session::CameraTarget{session::CameraDevice{"/dev/video0", "cam", {}, {}}};
  if (overlay) pub.request.camera_overlay = settings::CameraOverlay{"/dev/video0", "cam", {}, {}, {}};
  s.publication = pub;
  if (slot) s.preview = std::make_shared<decode::FrameSlot>();
  return s;
}

// The bottom-right anchor of the preview: x runs from 1000 − 12 − 240 = 748 to 988 and y from 600
// − 12 − 135 = 453 to 588.
constexpr ui::Vec2 kPreviewCorner{1000, 600};
// 240 × 135, 12 inside the corner.
constexpr ui::Rect kPreviewRect{{748, 453}, {988, 588}};

// The probe sits at half the preview's width and 28 above its bottom edge. It finds black when the
// preview is drawn and the host panel's 0x101214 when it is not, so there is a fill in both cases.
std::optional<ui::Color32> draw_preview_frame(test::TestApp& app, const session::SessionStatus& status) {
  app.frame([&](App& a, ui::UiContext& ctx) {
    ui::PanelScope panel(ctx, "preview-host", ctx.screen_rect(), ui::Frame::filled(ui::Color32::rgb(0x101214)));
    draw_local_preview(a, ctx, status, kPreviewCorner);
  });
  return app.runner().fill_color_at({868, 560});
}

TEST(RoomViewPreviews, LocalPreviewOnlyWhileLiveWithACameraAndASlot) {
  struct Case {
    // The first two rows show the preview, with the camera as target and as overlay. Each of the
    // others fails one condition: not live, no camera, no slot, hidden by the user.
    bool live, camera, overlay, slot, hidden, shown;
  } cases[] = {
      {true, true, false, true, false, true},   {true, false, true, true, false, true},
      {false, true, false, true, false, false}, {true, false, false, true, false, false},
      {true, true, false, false, false, false}, {true, true, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.live << c.camera << c.overlay << c.slot << c.hidden);
    test::TestApp app;
    app->local_preview_hidden = c.hidden;
    // Outside the preview's rectangle, so that hovering does not change what is drawn.
    app.runner().move_pointer({10, 10});
    const auto fill = draw_preview_frame(app, preview_status(c.live, c.camera, c.overlay, c.slot));
    ASSERT_TRUE(fill.has_value());
    EXPECT_EQ(*fill == ui::Color32::rgb(0), c.shown);
    EXPECT_EQ(app->room_view.local_preview_shown, c.shown);
  }
}

TEST(RoomViewPreviews, BadgeUntilHoveredThenTheCloseCardHidesItUntilAnApply) {
  test::TestApp app;
  const auto status = preview_status(true, true, false, true);
  app.runner().move_pointer({10, 10});
  draw_preview_frame(app, status);
  // "Você": black at 60 % 8 inside the top-right corner.
  const auto badge = app.runner().fill_color_at({kPreviewRect.max.x - 10, kPreviewRect.min.y + 10});
  ASSERT_TRUE(badge.has_value());
  // 60 % of 255 is 153, which is 0x99.
  EXPECT_EQ(badge->a, 0x99);
  // The close card's centre, 6 from the edges plus 12 to the middle: (970, 471).
  const ui::Vec2 close{kPreviewRect.max.x - 6 - 12, kPreviewRect.min.y + 6 + 12};
  app.runner().move_pointer(close);
  // This frame sees the pointer over the preview and puts up the close card, which must be there
  // before the click.
  draw_preview_frame(app, status);
  app.runner().click_at(close);
  // Gives the click three frames to take effect; the last one must already leave the preview out.
  for (int i = 0; i < 3; ++i) draw_preview_frame(app, status);
  EXPECT_TRUE(app->local_preview_hidden);
  EXPECT_FALSE(app->room_view.local_preview_shown);
}

TEST(RoomViewPreviews, CameraPreviewSourceAndText) {
  test::TestApp app;
  const settings::CameraMode mode{1280, 720, 30, false};
  EXPECT_EQ(camera_preview_text(app.app(), "/dev/video0", mode), ui_texts::kOpeningCamera);
  EXPECT_EQ(camera_preview_source(app.app(), preview_status(true, false, false, true), "/dev/video0").slot, nullptr)
      << "a live screen transmission does not show this camera";
  auto own = std::make_shared<CameraPreviewRecord>();
  own->path = "/dev/video0";
  own->mode = mode;
  own->slot = std::make_shared<decode::FrameSlot>();
  own->status = "sem quadros";
  app->camera_preview = own;
  EXPECT_EQ(camera_preview_text(app.app(), "/dev/video0", mode), "sem quadros");
  // The record's status text counts only when both path and mode match. Another device, or the
  // same one with a different last mode field, gets the opening text.
  EXPECT_EQ(camera_preview_text(app.app(), "/dev/video1", mode), ui_texts::kOpeningCamera);
  EXPECT_EQ(camera_preview_text(app.app(), "/dev/video0", settings::CameraMode{1280, 720, 30, true}), ui_texts::kOpeningCamera);
  // Not live, so the slot comes from the dialog's own record even though the status has a preview
  // slot too.
  const auto dialog = camera_preview_source(app.app(), preview_status(false, true, false, true), "/dev/video0");
  EXPECT_EQ(dialog.slot, own->slot.get());
  EXPECT_FALSE(dialog.transmission);
  const auto live = preview_status(true, false, true, true);
  const auto shared = camera_preview_source(app.app(), live, "/dev/video0");
  EXPECT_TRUE(shared.transmission) << "the overlay's camera is this one";
  // The record for the same path still exists here, yet the transmission's slot takes precedence.
  EXPECT_EQ(shared.slot, live.preview.get());
}

TEST(RoomViewPreviews, ApplyButtonRule) {
  session::SessionStatus s;
  EXPECT_TRUE(transmit_apply_enabled(s, false));
  s.live_change_pending = true;
  EXPECT_FALSE(transmit_apply_enabled(s, false));
  s.live_change_pending = false;
  EXPECT_FALSE(transmit_apply_enabled(s, true)) << "editing needs live changes";
  s.live_reconfigure = true;
  EXPECT_TRUE(transmit_apply_enabled(s, true));
  s.reconnect = session::ReconnectStatus{};
  // live_reconfigure is still true, so this refusal comes from the reconnect alone; without
  // editing the button stays enabled.
  EXPECT_FALSE(transmit_apply_enabled(s, true));
  EXPECT_TRUE(transmit_apply_enabled(s, false));
}

}  // namespace
}  // namespace tavimo::app

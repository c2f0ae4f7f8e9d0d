// The room view's rules without drawing: participants element, floating dock, idle limit, statistics
// window, the stage's layouts and a stream's figures line.
#include <gtest/gtest.h>

#include "app/session/session_status.hpp"
#include "app/ui/room_view.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/status_builder.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

// Calls the room view's decision functions directly and compares their results with values worked
// out by hand: layouts, dock items, the figures line and the idle limit to send. The edge reveal
// keeps its state in an object that the test passes from call to call, with the time given as a
// number, so the order of those calls matters. The tests that need a UI context run App frames
// instead, with a manual clock and a simulated pointer, and look at the returned values, the
// queued commands or the drawn result.
TEST(RoomViewLayout, ParticipantsElementByWidthAndSetting) {
  EXPECT_EQ(participants_element(true, 1023), ParticipantsElement::FloatingWindow);
  EXPECT_EQ(participants_element(true, 1024), ParticipantsElement::SidePanel);
  EXPECT_EQ(participants_element(false, 1024), ParticipantsElement::Rail);
  EXPECT_EQ(participants_element(false, 1023), ParticipantsElement::None);
}

TEST(RoomViewLayout, StatisticsWindowSizes) {
  const ui::Rect c{{0, 0}, {1280, 720}};
  auto wide = stats_window_geometry(false, 340, c, false);
  // The heights here match 80 % of the area: 720 gives 576 and 200 gives 160, while 2000 stops at
  // 668. A requested width of 40 is raised to 100.
  EXPECT_EQ(wide.size, (ui::Vec2{340, 576}));
  EXPECT_EQ(stats_window_geometry(false, 40, ui::Rect{{0, 0}, {1280, 2000}}, false).size, (ui::Vec2{100, 668}));
  EXPECT_EQ(stats_window_geometry(false, 340, ui::Rect{{0, 0}, {1280, 200}}, false).size.y, 160);
  const ui::Rect n{{0, 0}, {800, 600}};
  // The narrow form ignores the requested width and takes 800 − 32 = 768. Its height is 68 % of
  // 600, or 76 % with the last flag set. An area of 100 × 100 is filled completely.
  EXPECT_EQ(stats_window_geometry(true, 340, n, false).size, (ui::Vec2{768, 408}));
  EXPECT_EQ(stats_window_geometry(true, 340, n, true).size, (ui::Vec2{768, 456}));
  EXPECT_EQ(stats_window_geometry(true, 340, ui::Rect{{0, 0}, {100, 100}}, false).size, (ui::Vec2{100, 100}));
}

TEST(RoomViewDock, ItemsEnabledRulesAndPlaces) {
  auto idle = floating_dock_items({});
  // Not live, no mixer: five buttons and two separators.
  ASSERT_EQ(idle.size(), 7u);
  EXPECT_EQ(idle[3].action, dock_action::Share);
  EXPECT_EQ(idle[5].tooltip, "Áudio da sala ligado — silenciar (Alt+M)");
  auto layout = layout_dock(idle);
  // A button takes 40 and a gap of 6, so the next starts 46 further on. A separator adds 10 and
  // has the same x as the button after it: 56 + 46 + 10 = 112. The last button ends at 254, and
  // the right margin of 10 makes 264. Without items only the two margins remain, 20.
  EXPECT_EQ(layout.x, (std::vector<float>{10, 56, 112, 112, 168, 168, 214}));
  EXPECT_EQ(layout.width, 264);
  EXPECT_EQ(layout_dock({}).width, 20);

  // The mixer adds a button ahead of the share button, which moves from index 3 to 4, and the
  // room's sound button from 5 to 6.
  auto muted = floating_dock_items({.mixer_available = true, .share_enabled = false, .room_muted = true});
  ASSERT_EQ(muted.size(), 8u);
  EXPECT_FALSE(muted[4].enabled) << "share blocked";
  EXPECT_EQ(muted[6].color, 0x31353Du);
  EXPECT_EQ(muted[6].tooltip, "Áudio da sala silenciado — ativar (Alt+M)");

  // A live dock begins with the pill and has more buttons, so the indexes below differ from the
  // idle ones.
  auto live = floating_dock_items({.live = true, .live_changes_available = true, .live_change_pending = true});
  ASSERT_EQ(live.size(), 10u);
  EXPECT_EQ(live[0].kind, DockItem::LivePill);
  EXPECT_FALSE(live[2].enabled) << "a live change is pending";
  EXPECT_FALSE(live[3].enabled) << "no audio";
  EXPECT_EQ(live[3].tooltip, "Transmissão iniciada sem áudio; habilite o áudio antes de iniciar");
  EXPECT_EQ(live[6].tooltip, "Consultar configuração da transmissão");
  EXPECT_EQ(live[7].color, 0xDC2626u);
  EXPECT_EQ(layout_dock(live).x.front(), 10);
  // Index 3 is the same button as above; with audio in the transmission it is enabled, and the
  // muted state shows in its colour.
  auto sound = floating_dock_items({.live = true, .transmission_has_audio = true, .transmission_audio_muted = true});
  EXPECT_TRUE(sound[3].enabled);
  EXPECT_EQ(sound[3].color, 0x262A32u);
}

TEST(RoomViewIdleLimit, SentOncePerChange) {
  using std::chrono::seconds;
  // The arguments are the saved preference in minutes, the limit the session holds and the value
  // last sent, both in seconds. A preference of 5 becomes 300, which is withheld when 300 was the
  // last value sent and returned when that was 600.
  EXPECT_EQ(idle_limit_to_send(0, seconds(600), std::nullopt), 0u) << "never: 0 s";
  EXPECT_EQ(idle_limit_to_send(std::nullopt, seconds(0), std::nullopt), 600u) << "no entry: 600 s";
  EXPECT_EQ(idle_limit_to_send(std::nullopt, seconds(600), std::nullopt), std::nullopt) << "the session holds it";
  EXPECT_EQ(idle_limit_to_send(5, seconds(600), 300u), std::nullopt) << "already sent";
  EXPECT_EQ(idle_limit_to_send(5, seconds(600), 600u), 300u) << "a new preference";
}

TEST(RoomViewFigures, FeedMetadataLine) {
  session::WatchedStream s;
  EXPECT_EQ(feed_metadata_line(s), "");
  s.height = 720;
  s.received_fps = 29.6f;
  s.video_bitrate_bps = 4'200'000;
  s.codec = "H.264";
  s.rtt_ms = 18.54f;
  s.control_status.input_latency = decode::Percentiles{12.4f, 20, 10};
  // The frame rate 29.6 is rounded to 30, the channel delay 18.54 keeps one decimal and the input
  // delay 12.4 keeps none.
  EXPECT_EQ(feed_metadata_line(s), "720p30 · 4.2 Mb/s · H.264 · canal 18.5 ms · entrada 12 ms");
  s = {};
  s.layer_heights = {360, 720};
  s.height = 360;
  // A negative rate is printed as 0. With two layers and no max_height the line starts with Auto
  // and shows the received 360; once max_height is set, it names that height instead.
  s.received_fps = -3;
  EXPECT_EQ(feed_metadata_line(s), "Auto · 360p0");
  s.max_height = 720u;
  EXPECT_EQ(feed_metadata_line(s), "720p0") << "a layer picked by hand";
}

TEST(RoomStageLayout, GridColumnsAndFocus) {
  const ui::Rect wide{{0, 0}, {1200, 700}};
  auto one = stage_layout(wide, 1, std::nullopt);
  ASSERT_EQ(one.cells.size(), 1u);
  EXPECT_EQ(one.cells[0], fit_16_9(wide)) << "one stream fills one cell";
  auto five = stage_layout(wide, 5, std::nullopt);
  ASSERT_EQ(five.cells.size(), 5u);
  // Cells are filled row by row: 0 to 2 in the first row, 3 and 4 in the second.
  EXPECT_EQ(five.cells[3].center().y, five.cells[4].center().y) << "3 x 2";
  EXPECT_GT(five.cells[2].center().x, five.cells[1].center().x);
  EXPECT_GT(five.cells[3].center().y, five.cells[2].center().y);
  auto four = stage_layout(wide, 4, std::nullopt);
  EXPECT_EQ(four.cells[2].center().x, four.cells[0].center().x) << "2 x 2";
  // The last width that still gives a single column, so the cells lie one above the other.
  auto narrow = stage_layout(ui::Rect{{0, 0}, {699, 700}}, 3, std::nullopt);
  EXPECT_EQ(narrow.cells[1].center().x, narrow.cells[0].center().x) << "one column below 700";

  auto focus_alone = stage_layout(wide, 1, 0);
  EXPECT_FALSE(focus_alone.filmstrip);
  EXPECT_EQ(focus_alone.main, fit_16_9(wide)) << "the whole height";
  // With other streams beside the focused one, a strip 120 high is cut from the bottom, y 580 to
  // 700. The preview's corner moves up to the top right of that strip, which keeps the preview off
  // the tiles.
  auto focus = stage_layout(wide, 3, 1);
  ASSERT_TRUE(focus.filmstrip);
  EXPECT_EQ(*focus.filmstrip, (ui::Rect{{0, 580}, {1200, 700}}));
  EXPECT_EQ(focus.preview_corner, (ui::Vec2{1200, 580}));
  EXPECT_TRUE(focus.cells.empty());
  // Index 7 lies beyond the three streams and counts as no selection.
  EXPECT_EQ(stage_layout(wide, 3, 7).cells.size(), 3u) << "a selection no longer watched: the grid";
}

TEST(RoomStageLayout, FitBothWays) {
  // A height of 90 allows a width of 160, centred in 320 from x 80 to 240. In the second case a
  // width of 160 allows a height of 90, centred in 900 from y 405 to 495.
  EXPECT_EQ(fit_16_9(ui::Rect{{0, 0}, {320, 90}}), (ui::Rect{{80, 0}, {240, 90}})) << "wider than 16:9";
  EXPECT_EQ(fit_16_9(ui::Rect{{0, 0}, {160, 900}}), (ui::Rect{{0, 405}, {160, 495}})) << "taller than 16:9";
}

// Compact layout, manual clock: the floating list stays while the pointer is in the 28-point zone or
// within 8 points of its rectangle, and hides 0.5 s after it leaves both.
TEST(RoomViewEdge, ListHidesHalfASecondAfterThePointerLeaves) {
  const ui::Rect c{{0, 0}, {1000, 700}};
  EdgeRevealState list;
  // x = 28 still belongs to the zone.
  EXPECT_TRUE(edge_active(list, 1.0, c, ui::Vec2{28, 300}, true, false));
  EXPECT_TRUE(edge_target(list, 1.0, true).shown);
  // The rectangle's right edge of 312 plus the margin of 8 reaches 320, so 319 counts and 321 does
  // not.
  list.rect = ui::Rect{{12, 12}, {312, 688}};
  EXPECT_TRUE(edge_active(list, 2.0, c, ui::Vec2{319, 300}, true, false));  // inside the 8-point margin
  EXPECT_FALSE(edge_active(list, 2.1, c, ui::Vec2{321, 300}, true, false));  // out of both
  // The failed check leaves last_active alone; the half second counts from the last time the
  // pointer was near.
  EXPECT_EQ(list.last_active, 2.0);
  // After 0.49 s the list is still shown, and a repaint is requested so that a frame comes to hide
  // it even without input. At exactly 0.5 s it is hidden.
  auto t = edge_target(list, 2.49, true);
  EXPECT_TRUE(t.shown);
  EXPECT_TRUE(t.repaint_soon);
  EXPECT_FALSE(edge_target(list, 2.5, true).shown);
  EXPECT_TRUE(edge_target(list, 9.0, false).shown);  // no watched stream: stays revealed
  EXPECT_FALSE(edge_target(list, 9.0, false).repaint_soon);
  // Pinned (keep revealed), or pointer unknown but pinned: active.
  EXPECT_TRUE(edge_active(list, 10.0, c, ui::Vec2{900, 300}, true, true));
  EXPECT_TRUE(edge_active(list, 11.0, c, std::nullopt, true, true));
  EXPECT_FALSE(edge_active(list, 12.0, c, std::nullopt, true, false));
  EXPECT_EQ(list.last_active, 11.0);
}

TEST(RoomViewEdge, DockZoneAtTheBottomAndBelowItsRectangle) {
  const ui::Rect c{{0, 0}, {1000, 700}};
  EdgeRevealState dock;
  // The bottom zone begins at 700 − 28 = 672. The dock has no rectangle yet, so 671 is outside.
  EXPECT_TRUE(edge_active(dock, 1.0, c, ui::Vec2{500, 672}, false, false));
  EXPECT_FALSE(edge_active(dock, 1.0, c, ui::Vec2{500, 671}, false, false));
  // With the margin of 8 the rectangle reaches from x 392 to 608 and from y 592 to 658. 660 falls
  // into the gap before the zone at 672, and 609 is just past the right side.
  dock.rect = ui::Rect{{400, 600}, {600, 650}};
  EXPECT_TRUE(edge_active(dock, 2.0, c, ui::Vec2{395, 595}, false, false));
  EXPECT_TRUE(edge_active(dock, 2.0, c, ui::Vec2{500, 658}, false, false));
  EXPECT_FALSE(edge_active(dock, 2.0, c, ui::Vec2{500, 660}, false, false));  // below max.y + 8, above the zone
  EXPECT_FALSE(edge_active(dock, 2.0, c, ui::Vec2{609, 620}, false, false));
}

TEST(RoomViewEdge, HandleRectangleAndFadedColour) {
  const ui::Rect c{{0, 0}, {1000, 700}};
  // The handle is 44 long and 4 thick, lies 4 from its edge and is centred on it: 350 ± 22 on the
  // left, 500 ± 22 at the bottom.
  EXPECT_EQ(edge_handle_rect(c, true), (ui::Rect{{4, 328}, {8, 372}}));
  EXPECT_EQ(edge_handle_rect(c, false), (ui::Rect{{478, 692}, {522, 696}}));
  EXPECT_EQ(edge_handle_color(0, false), (ui::Color32{51, 65, 85, 255}));
  EXPECT_EQ(edge_handle_color(0, true), (ui::Color32{220, 38, 38, 255}));
  // The first argument is how far the element is revealed, so the handle fades out as the element
  // comes in. The colour is premultiplied: at 0.5 the channels are halved along with alpha and
  // rounded up, 51 to 26 and 255 to 128.
  EXPECT_EQ(edge_handle_color(0.5f, false), (ui::Color32{26, 33, 43, 128}));
  EXPECT_EQ(edge_handle_color(1, true), (ui::Color32{0, 0, 0, 0}));
}

TEST(RoomViewParticipants, ListModelOrderAndSections) {
  test::StatusBuilder b;
  b.in_room(5, "eu").member(7, "sete").member(3, "tres").stream(7);
  const session::SessionStatus status = b;
  const auto model = participants_list_model(status);
  std::vector<std::uint64_t> all, live, room;
  for (const auto& m : model.members) all.push_back(m.session.value);
  for (const auto& m : model.transmitting) live.push_back(m.session.value);
  for (const auto& m : model.in_room) room.push_back(m.session.value);
  // The member with a stream leads the full list; the others follow in the order they have in
  // their own section.
  EXPECT_EQ(all, (std::vector<std::uint64_t>{7, 5, 3}));
  EXPECT_EQ(live, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(room, (std::vector<std::uint64_t>{5, 3}));
}

TEST(RoomViewParticipants, DrawHandsTheListToTheSidebarPainter) {
  test::TestApp app;
  test::StatusBuilder b;
  b.in_room(1, "eu").member(2, "Ana").member(3, "Bia").stream(3);
  app.session().take();
  const session::SessionStatus status = b;
  app.frame([&](App& a, ui::UiContext& ctx) {
    ui::PanelScope panel(ctx, "room-left", ui::Rect::from_size({0, 0}, {320, 700}));
    draw_participants_list(a, ctx, status, false);
  });
  const auto& record = app.runner().last().record;
  // Stream 3 fills the transmitting section and the other two members fill the room section, so
  // both headings must be present.
  for (const char* t : {"PARTICIPANTES", "TRANSMITINDO", "NA SALA"}) EXPECT_NE(record.find(t, ui::AccessRole::Label), nullptr) << t;
  EXPECT_NE(record.find("Bia", ui::AccessRole::Label), nullptr);
}

TEST(RoomViewIdleLimit, SyncSendsWhileLiveOncePerChange) {
  test::TestApp app;
  test::StatusBuilder b;
  b.in_room(1, "eu");
  app.session().take();
  // One entry for each frame, holding what sync_idle_limit returned; the queued commands are
  // compared separately at the end.
  std::vector<std::optional<std::uint32_t>> sent;
  auto frame = [&](const session::SessionStatus& status, std::optional<std::uint32_t> minutes) {
    app.frame([&](App& a, ui::UiContext& ctx) {
      // Written before sync_idle_limit runs, so the preference is found in the same frame. With
      // nullopt nothing is written and the default of 600 s applies.
      if (minutes) ctx.memory().set_persisted<std::uint64_t>(ui::Id("prefs-control-idle-minutes"), *minutes);
      sent.push_back(sync_idle_limit(a, ctx, status));
    });
  };
  frame(b, std::nullopt);  // in the room, not live: nothing
  b.phase(session::SessionPhase::Transmitting);
  frame(b, std::nullopt);  // no entry: 600 s
  frame(b, std::nullopt);  // already sent
  session::SessionStatus holds_600 = b;
  holds_600.control_idle_limit = std::chrono::seconds(600);
  frame(holds_600, 0u);    // the session applied 600 s; 0 minutes now: 0 s
  session::SessionStatus applied = b;
  applied.control_idle_limit = std::chrono::seconds(0);
  frame(applied, 0u);      // the session holds it
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], std::nullopt);
  EXPECT_EQ(sent[1], 600u);
  EXPECT_EQ(sent[2], std::nullopt);
  EXPECT_EQ(sent[3], 0u);
  EXPECT_EQ(sent[4], std::nullopt);
  std::vector<std::uint32_t> commands;
  // Other commands the App may have queued are skipped. Five frames must leave just two of this
  // kind.
  for (const auto& c : app.session().take())
    if (auto* l = std::get_if<session::command::SetControlIdleLimit>(&c)) commands.push_back(l->seconds);
  EXPECT_EQ(commands, (std::vector<std::uint32_t>{600, 0}));
}

// With a watched stream (auto-hide) the floating list hides 0.5 s after the pointer leaves, over 0.22 s,
// and its handle shows at the left edge once hidden.
TEST(RoomViewEdge, HoverRevealWithTheManualClockAndTheHandle) {
  test::TestApp app;
  app.session().take();
  EdgeRevealState list;
  // Outside the range from 0 to 1, so a callback that never ran would fail the first check.
  float reveal = -1;
  ui::Rect screen;
  auto frame = [&] {
    app.frame([&](App&, ui::UiContext& ctx) {
      screen = ctx.screen_rect();
      reveal = edge_hover(list, ctx, "floating-list", true, true, false);
      draw_edge_handle(ctx, true, reveal, false);
    });
  };
  app.runner().move_pointer({10, 200});
  frame();
  frame();
  EXPECT_FLOAT_EQ(reveal, 1.0f);
  app.runner().move_pointer({400, 200});
  frame();
  // 0.3 s after the pointer left, the half second is not over and the list is still fully shown.
  // The next step makes 0.6 s and starts the hiding; the one after it outlasts the 0.22 s
  // animation.
  app.clock().advance(std::chrono::milliseconds(300));
  frame();
  EXPECT_FLOAT_EQ(reveal, 1.0f);
  app.clock().advance(std::chrono::milliseconds(300));
  frame();
  app.clock().advance(std::chrono::milliseconds(300));
  frame();
  EXPECT_FLOAT_EQ(reveal, 0.0f);
  // With reveal at 0 the handle has its full, unfaded colour.
  const ui::Rect handle = edge_handle_rect(screen, true);
  EXPECT_EQ(app.runner().fill_color_at(handle.center()), (ui::Color32{51, 65, 85, 255}));
  // Back at the edge: revealed again.
  app.runner().move_pointer({5, 200});
  // This frame notices the pointer and starts the reveal; 300 ms later it is complete.
  frame();
  app.clock().advance(std::chrono::milliseconds(300));
  frame();
  EXPECT_FLOAT_EQ(reveal, 1.0f);
}

}  // namespace
}  // namespace tavimo::app

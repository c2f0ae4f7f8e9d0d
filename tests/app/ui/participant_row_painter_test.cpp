/*
 * Paints single participant rows and checks their sizes, buttons, labels, clipping and colours.
 * paint() draws one frame and stores the result in the fixture; positions are then measured from
 * the painted row's rectangle, since the panel does not start at the screen's origin. Texts and
 * buttons are found in the recorded access nodes, colours by the fill at a point, and icons by
 * their quads in the draw data. One test carries a click on to the command it sends, and the last
 * checks the points of an arc without a frame.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

#include "app/theme/palette.hpp"
#include "app/ui/participant_row_painter.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "tests/app/ui/support/status_builder.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

// Textured quads that do not sample the font atlas (the icons), by their rectangles.
std::vector<ui::Rect> icon_quads(const ImDrawData& data) {
  std::vector<ui::Rect> out;
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList* list = data.CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      // Text and flat fills both sample the font atlas, so skipping its texture leaves the icons.
      // A callback command has no triangles to read.
      if (cmd.TextureId == ImGui::GetIO().Fonts->TexID || cmd.UserCallback) continue;
      // Six indices are one quad drawn as two triangles, a-b-c and a-c-d: index 0 is one corner
      // and index 2 the opposite one. The bound stops before an incomplete group.
      for (unsigned i = 0; i + 6 <= cmd.ElemCount; i += 6) {
        // Indices count from the command's own vertex offset, so both offsets must be added or a
        // later command would read another one's vertices.
        const ImDrawVert& a = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset];
        const ImDrawVert& c = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i + 2] + cmd.VtxOffset];
        out.push_back({{a.pos.x, a.pos.y}, {c.pos.x, c.pos.y}});
      }
    }
  }
  return out;
}

struct ParticipantRowPainter : ::testing::Test {
  test::TestApp app;
  RowPaint painted;

  const ui::FrameResult& paint(const ParticipantRow& row, bool compact, float width = 300) {
    return app.frame([&](App&, ui::UiContext& ctx) {
      ui::PanelScope panel(ctx, "rows", ui::Rect::from_size({100, 100}, {width, 400}));
      // Overwritten by every paint, so an action reported in one frame is gone after the next.
      painted = paint_participant_row(ctx, row, compact);
    });
  }
  ParticipantRow live_row() {
    ParticipantRow r;
    r.name = "Ana";
    r.session_id = 2;
    r.client_kind = 0;
    r.live = true;
    return r;
  }
  const ui::AccessNode* node(std::string_view label) { return app.runner().last().record.find(label); }
  std::optional<ui::Color32> fill(ui::Vec2 p) { return app.runner().fill_color_at(p); }
};

TEST_F(ParticipantRowPainter, RowSizes) {
  ParticipantRow other;
  other.name = "Bia";
  ParticipantRow own = other;
  own.is_self = true;
  // Wide rows fill the 300 of the panel; compact ones are 40 wide although the panel stays at 300.
  // A row that is not live is lower for the user (50) than for others (58).
  struct Case {
    ParticipantRow row;
    bool compact;
    ui::Vec2 size;
  } cases[] = {{live_row(), false, {300, 92.5f}}, {own, false, {300, 50}}, {other, false, {300, 58}},
               {live_row(), true, {40, 59.5f}},   {other, true, {40, 36}}};
  for (const auto& c : cases) {
    paint(c.row, c.compact);
    EXPECT_EQ(painted.response.rect.size(), c.size);
    EXPECT_NE(app.runner().last().record.find(c.row.name, ui::AccessRole::Button), nullptr);
  }
}

TEST_F(ParticipantRowPainter, ButtonsByRequestAndGrant) {
  auto row = live_row();
  paint(row, false);
  EXPECT_NE(node("Assistir"), nullptr);
  EXPECT_EQ(node("Pedir controle completo: teclado, mouse e controle de jogo (começa a assistir se preciso)"), nullptr);
  row.can_request = true;
  paint(row, false);
  EXPECT_NE(node("Pedir controle completo: teclado, mouse e controle de jogo (começa a assistir se preciso)"), nullptr);
  row.can_request = false;
  row.controlling = true;
  row.full_control = true;
  paint(row, false);
  const auto* release = node("Soltar o controle (teclado, mouse e controle de jogo)");
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release->selected, true);
  // Still live and controlling, so is_self alone must remove the watch button.
  auto own = row;
  own.is_self = true;
  paint(own, false);
  EXPECT_EQ(node("Assistir"), nullptr);
}

TEST_F(ParticipantRowPainter, APendingPlayButtonIsAmberAndAsksAgain) {
  test::StatusBuilder b;
  b.in_room(1).member(2, "Ana").stream(2);
  b.edit().remote_control = true;
  b.edit().own_control_requests.push_back({{}, 2, protocol::ControlKind::Play});
  session::SessionStatus status = b;
  auto row = participant_row(status, status.members[1], true);
  paint(row, false);
  const char* tip = "Pedido para jogar enviado, esperando o dono da transmissão · clique para pedir de novo";
  const auto* button = node(tip);
  ASSERT_NE(button, nullptr);
  const auto& dark = theme::Palette::dark();
  // Sampled just inside the corner, away from the icon in the middle, to read the button's fill.
  EXPECT_EQ(fill({button->rect.min.x + 3.5f, button->rect.min.y + 2.5f}), theme::palette_color(dark, 0x2A2414));
  EXPECT_EQ(fill({button->rect.max.x - 3, button->rect.min.y + 3}), theme::palette_color(dark, 0xFBBF24));  // the dot
  app.session().take();
  app.runner().click(tip);
  std::optional<RowAction> clicked;
  // The action appears in one of the frames after the click, and each paint replaces the last
  // result, so it is collected here.
  for (int i = 0; i < 3; ++i) {
    paint(row, false);
    if (painted.action) clicked = painted.action;
  }
  ASSERT_EQ(clicked, RowAction::RequestPlay);
  // Painting only reports the action; the command goes out in this separate step.
  send_row_action(app.app(), *clicked, row, status);
  auto sent = app.session().take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], session::SessionCommand(session::command::RequestControl{2, protocol::ControlKind::Play}));
}

TEST_F(ParticipantRowPainter, AvatarInitials) {
  ParticipantRow row;
  paint(row, false);
  EXPECT_NE(app.runner().last().record.find("?", ui::AccessRole::Label), nullptr);
  row.name = "ßigrid";
  paint(row, true);
  EXPECT_NE(app.runner().last().record.find("SS", ui::AccessRole::Label), nullptr);
  // Two invalid bytes become two replacement characters, one for each byte.
  row.name = "\xFF\xFE";
  paint(row, false);
  EXPECT_NE(app.runner().last().record.find("\xEF\xBF\xBD\xEF\xBF\xBD", ui::AccessRole::Label), nullptr);
}

TEST_F(ParticipantRowPainter, ALongNameIsClippedAndTheGuestMarkFollowsItsVisiblePart) {
  ParticipantRow row;
  row.name = std::string(80, 'W');
  row.guest = true;
  const auto& result = paint(row, false, 300);
  // Not live: X = 51, reserve 12, R = 300 - 51 - 12 = 237; the mark at X + R - 16 + 4.
  const float x0 = painted.response.rect.min.x, y0 = painted.response.rect.min.y;
  // From the row's left edge the mark is expected at 51 + 237 - 16 + 4 = 276; with its width of 14
  // it ends at 290, inside the 300.
  bool found = false;
  for (const auto& q : icon_quads(*result.output.draw_data))
    found |= std::abs(q.min.x - (x0 + 51 + 237 - 16 + 4)) < 0.01f && std::abs(q.min.y - (y0 + 9)) < 0.01f &&
             std::abs(q.width() - 14) < 0.01f;
  EXPECT_TRUE(found);
  row.name = "Ana";
  const auto& short_name = paint(row, false, 300);
  const auto* name = app.runner().last().record.find("Ana", ui::AccessRole::Label);
  ASSERT_NE(name, nullptr);
  // Reset, or the hit for the long name would hide a miss for the short one.
  found = false;
  for (const auto& q : icon_quads(*short_name.output.draw_data)) found |= std::abs(q.min.x - (name->rect.max.x + 4)) < 0.01f;
  EXPECT_TRUE(found);
}

TEST_F(ParticipantRowPainter, WatchingMarksAndChips) {
  auto row = live_row();
  row.watching_me = true;
  paint(row, false);
  EXPECT_EQ(app.runner().last().record.find("Vendo você", ui::AccessRole::Label), nullptr);
  const float x0 = painted.response.rect.min.x, y0 = painted.response.rect.min.y, w = painted.response.rect.width();
  // On a live row the mark is a filled box and no label: with w = 300 the probe sits 268 right of
  // and 65.5 below the row's corner.
  EXPECT_EQ(fill({x0 + w - 35 + 3, y0 + 62.5f + 3}), theme::palette_color(theme::Palette::dark(), 0x164C3B));
  ParticipantRow other;
  other.name = "Bia";
  // With both flags set, only the chip for the user's own watching is labelled.
  other.watching = other.watching_me = true;
  paint(other, false);
  EXPECT_NE(app.runner().last().record.find("Vendo", ui::AccessRole::Label), nullptr);
  EXPECT_EQ(app.runner().last().record.find("Vendo você", ui::AccessRole::Label), nullptr);
}

TEST_F(ParticipantRowPainter, LightThemeResolvesTheCodes) {
  app.ui().set_theme_preference(ui::ThemePreference::Light);
  auto row = live_row();
  paint(row, false);
  const auto& light = theme::Palette::light();
  const float x0 = painted.response.rect.min.x, y0 = painted.response.rect.min.y;
  EXPECT_EQ(fill({x0 + 30, y0 + 55}), light.surface);                                        // the card
  // The same codes as in the dark theme are looked up in the light palette; the two at the end of
  // the test come back unchanged.
  EXPECT_EQ(fill({x0 + 57 + 3, y0 + 61.5f + 10}), theme::palette_color(light, 0x1C2B40));  // the kind chip
  EXPECT_EQ(fill({x0 + 11 + 3, y0 + 11 + 18}), theme::palette_color(light, 0x1E293B));     // the avatar
  EXPECT_EQ(theme::palette_color(light, 0x32243F), ui::Color32::rgb(0x32243F));
  EXPECT_EQ(theme::palette_color(light, 0x715024), ui::Color32::rgb(0x715024));
}

TEST(ParticipantRowGeometry, CirclePoints) {
  // 16 segments give 17 points, both ends included. The arc starts at x = 10 + 7.5 = 17.5, passes
  // y = 20 - 4.5 = 15.5 halfway and ends at x = 10 - 7.5 = 2.5.
  auto pts = circle_points({10, 20}, 7.5f, -1, 4.5f, 0, 16);
  ASSERT_EQ(pts.size(), 17u);
  EXPECT_FLOAT_EQ(pts[0].x, 17.5f);
  EXPECT_FLOAT_EQ(pts[0].y, 20);
  // Compared with a tolerance, as the cosine of a quarter turn is not exactly zero in floating
  // point.
  EXPECT_NEAR(pts[8].x, 10, 1e-5);
  EXPECT_FLOAT_EQ(pts[8].y, 15.5f);
  EXPECT_FLOAT_EQ(pts[16].x, 2.5f);
}

}  // namespace
}  // namespace tavimo::app

/*
 * Checks the look and behaviour of the theme's ImGui widgets by drawing them in a headless runner
 * and reading the frame back. Colours of fills and strokes come from the draw data, while text
 * colours, fonts, selection and rectangles come mostly from the frame's accessibility record.
 * Input acts on frames drawn after it, so a test draws once to lay the widget out, sends the
 * pointer event and draws again before it looks. Tests that need an untouched state build a fresh
 * runner for each case, the others share the fixture's, and time moves only when a test advances
 * the manual clock.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

#include "app/theme/fonts.hpp"
#include "app/theme/palette.hpp"
#include "app/theme/theme_texts.hpp"
#include "app/theme/transmit_widgets.hpp"
#include "app/theme/widgets.hpp"
#include "app/ui/toolkit/frame_runner.hpp"
#include "app/ui/toolkit/layout.hpp"

namespace tavimo::theme {
namespace {

using ui::Color32;

struct ThemeWidgets : ::testing::Test {
  // Declared before the runner, which is constructed from it.
  core::ManualClock clock;
  ui::HeadlessRunner runner{clock};

  const ui::FrameResult& draw(const std::function<void(ui::UiContext&)>& body) {
    return runner.frame([&](ui::UiContext& ctx) {
      ui::PanelScope panel(ctx, "widgets", ctx.screen_rect());
      body(ctx);
    });
  }
  const Palette& palette() { return Palette::for_theme(runner.ui().theme()); }
  void light() { runner.ui().set_theme_preference(ui::ThemePreference::Light); }
  // A point with no fill gives this odd, nearly transparent colour, so callers can compare
  // directly instead of handling an empty optional.
  Color32 fill_at(ui::Vec2 p) { return runner.fill_color_at(p).value_or(Color32{1, 2, 3, 4}); }
  void press_at(ui::Vec2 p) {
    runner.push(ui::PointerMovedEvent{p});
    runner.push(ui::PointerButtonEvent{p, 0, true, {}});
  }
  // Folds a 64-bit id into ImGui's 32 bits by XOR of its halves: 0x0000000100000002 becomes 3. It
  // has to match the folding the widgets use, or setting the focus by this id would reach no
  // widget.
  static ImGuiID imgui_id_of(ui::Id id) { return static_cast<ImGuiID>(id.value() ^ (id.value() >> 32)); }
};

// The colour of the last opaque one-colour triangle over `p` drawn from the font atlas: fills, strokes
// (textured anti-aliased lines) and glyphs count, their fringes and images do not.
std::optional<Color32> last_painted_at(const ui::HeadlessRunner& runner, ui::Vec2 p) {
  // Overwritten by each later hit, since draw order is paint order and the last triangle is the
  // one seen.
  std::optional<Color32> found;
  const ImDrawData* data = runner.last().output.draw_data;
  // The cross product's sign tells on which side of the edge a to b the point lies: for (0,0) to
  // (10,0), the point (5,3) gives 30 and (5,-3) gives -30.
  auto side = [](ImVec2 a, ImVec2 b, ui::Vec2 q) { return (b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x); };
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      // Plain fills sample a white spot in the font atlas, so a command with another texture is an
      // image.
      if (cmd.TextureId != ImGui::GetIO().Fonts->TexID) continue;
      if (cmd.UserCallback || p.x < cmd.ClipRect.x || p.y < cmd.ClipRect.y || p.x > cmd.ClipRect.z || p.y > cmd.ClipRect.w)
        continue;
      for (unsigned i = 0; i + 3 <= cmd.ElemCount; i += 3) {
        const ImDrawVert* v[3];
        // Indices are relative to the command's own vertex offset; without adding it, a large list
        // would yield the wrong vertices.
        for (int k = 0; k < 3; ++k) v[k] = &list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i + k] + cmd.VtxOffset];
        // The top byte is alpha. Anti-aliasing fringes fade to transparent, so their corners
        // differ in colour and drop out here.
        if (v[0]->col != v[1]->col || v[0]->col != v[2]->col || (v[0]->col >> 24) != 255) continue;
        float d0 = side(v[0]->pos, v[1]->pos, p), d1 = side(v[1]->pos, v[2]->pos, p), d2 = side(v[2]->pos, v[0]->pos, p);
        bool neg = d0 < 0 || d1 < 0 || d2 < 0, pos = d0 > 0 || d1 > 0 || d2 > 0;
        // The point is inside when the signs do not mix, which works for either winding. A zero
        // counts as neither sign, so points on an edge are hits.
        if (!(neg && pos)) found = Color32::from_packed(v[0]->col);
      }
    }
  }
  return found;
}

TEST_F(ThemeWidgets, AChoiceRowChangesOnlyForAnotherOption) {
  std::uint8_t current = 1;
  bool changed = false;
  auto rows = [&](ui::UiContext& ctx) {
    // Collected with |= over all frames, because a change is reported in one frame and the later
    // ones would otherwise erase it.
    changed |= choice_row(ctx, current, 1, "Um");
    changed |= choice_row(ctx, current, 2, "Dois");
  };
  draw(rows);
  const auto* one = runner.last().record.find("Um", ui::AccessRole::RadioButton);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->selected, true);
  EXPECT_FLOAT_EQ(one->rect.height(), 28);
  EXPECT_EQ(fill_at({one->rect.min.x + 3, one->rect.center().y}), palette().blue_bg);
  // Clicking the option that is already chosen must not count as a change.
  runner.click("Um");
  // Several frames give the move, the press and the release time to take effect one after another.
  for (int i = 0; i < 3; ++i) draw(rows);
  EXPECT_FALSE(changed);
  EXPECT_EQ(current, 1);
  runner.click("Dois");
  for (int i = 0; i < 3; ++i) draw(rows);
  EXPECT_TRUE(changed);
  EXPECT_EQ(current, 2);
}

TEST_F(ThemeWidgets, NavButtonFillsByVariantAndStateAndStaysMutedWhenDisabled) {
  // Only the size is used. The button is drawn at (100,100), so it covers 100 to 220 by 100 to
  // 140, and the probe at (104,120) sits near its left edge, clear of the text.
  const ui::Rect r{{0, 0}, {120, 40}};
  struct Case {
    int variant;
    bool disabled;
    int state;  // 0 idle, 1 hovered, 2 pressed
    // A pointer to member lets the table name a palette entry; it is applied to the dark palette
    // in the check below.
    Color32 Palette::*fill;
  } cases[] = {
      {0, false, 0, &Palette::blue},           {0, false, 1, &Palette::blue_light},
      {0, false, 2, &Palette::blue_dark},      {1, false, 0, &Palette::surface},
      {1, false, 1, &Palette::surface_hover},  {1, false, 2, &Palette::surface_active},
      {2, false, 1, &Palette::surface_hover},  {2, false, 2, &Palette::surface_active},
      {0, true, 0, &Palette::surface_hover},   {0, true, 1, &Palette::surface_hover},
      {0, true, 2, &Palette::surface_hover},   {1, true, 2, &Palette::surface_hover},
  };
  for (const auto& c : cases) {
    // A new runner for each case, so that no hover or press carries over from the one before.
    ui::HeadlessRunner fresh(clock);
    auto body = [&](ui::UiContext& ctx) {
      ui::PanelScope panel(ctx, "widgets", ctx.screen_rect());
      ImGui::SetCursorScreenPos(ImVec2(r.min.x + 100, r.min.y + 100));
      if (c.disabled) ImGui::BeginDisabled();
      nav_button(ctx, c.variant, r.width(), r.height(), "Entrar", false);
      if (c.disabled) ImGui::EndDisabled();
    };
    fresh.frame(body);
    ui::Vec2 probe{104, 120};
    if (c.state >= 1) fresh.push(ui::PointerMovedEvent{probe});
    if (c.state == 2) fresh.push(ui::PointerButtonEvent{probe, 0, true, {}});
    // Drawn twice after the input, so that the colours read below belong to a frame in which the
    // hover or press has settled.
    fresh.frame(body);
    fresh.frame(body);
    const Palette& p = Palette::dark();
    EXPECT_EQ(fresh.fill_color_at(probe), p.*c.fill) << c.variant << " " << c.disabled << " " << c.state;
    const auto* text = fresh.last().record.find("Entrar", ui::AccessRole::Label);
    ASSERT_NE(text, nullptr);
    // Disabled is tested first: a disabled variant 0 has muted text, not white.
    Color32 want = c.disabled ? p.text_muted : c.variant == 0 ? Color32{255, 255, 255, 255} : p.text;
    EXPECT_EQ(text->text_color, want);
  }
}

TEST_F(ThemeWidgets, AToggleSwitchFlipsInTheClickFrameAndItsKnobCrossesInATwelfthOfASecond) {
  bool value = false;
  // Takes the value at the moment the change is reported, so it turns true only if the switch has
  // already flipped by then.
  bool flipped_with_value = false;
  ui::Rect rect;
  auto body = [&](ui::UiContext& ctx) {
    auto r = toggle_switch(ctx, value);
    rect = r.rect;
    if (r.changed) flipped_with_value = value;
  };
  draw(body);
  EXPECT_FLOAT_EQ(rect.width(), 36);
  EXPECT_FLOAT_EQ(rect.height(), 20);
  float cy = rect.center().y;
  // Switched off, the knob's centre lies 10 from the left, half of the height of 20.
  EXPECT_EQ(fill_at({rect.min.x + 10, cy}), (Color32{255, 255, 255, 255}));
  runner.click_at(rect.center() + ui::Vec2{0, 5});
  draw(body);
  draw(body);
  EXPECT_TRUE(flipped_with_value);
  EXPECT_TRUE(value);
  // Halfway through: the knob's centre is at the middle of its road.
  clock.advance(std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(1.0 / 24)));
  // Moves the pointer off, so the colours below are those of a switch that is not hovered.
  runner.move_pointer({500, 500});
  draw(body);
  EXPECT_EQ(fill_at({rect.min.x + 18, cy}), (Color32{255, 255, 255, 255}));
  // The knob has not yet reached the right end, which separates a moving knob from one that jumps.
  EXPECT_NE(fill_at({rect.max.x - 3, cy}), (Color32{255, 255, 255, 255}));
  clock.advance(std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(1.0 / 24)));
  draw(body);
  EXPECT_EQ(fill_at({rect.max.x - 3, cy}), (Color32{255, 255, 255, 255}));
  EXPECT_EQ(fill_at({rect.min.x + 3, cy}), palette().blue);
  const auto& nodes = runner.last().record.nodes;
  // The switch has no label to search for, so it is found by its role.
  auto it = std::find_if(nodes.begin(), nodes.end(), [](const ui::AccessNode& n) { return n.role == ui::AccessRole::CheckBox; });
  ASSERT_NE(it, nodes.end());
  EXPECT_EQ(it->selected, true);
  EXPECT_EQ(it->label, "");
}

TEST_F(ThemeWidgets, BadgeKindSixIsAmberOverTheDeepBackground) {
  for (bool is_light : {false, true}) {
    ui::HeadlessRunner fresh(clock);
    if (is_light) fresh.ui().set_theme_preference(ui::ThemePreference::Light);
    ui::Rect rect;
    fresh.frame([&](ui::UiContext& ctx) {
      ui::PanelScope panel(ctx, "widgets", ctx.screen_rect());
      rect = badge(ctx, 6, "Experimental", 16).rect;
    });
    // The probe lies just inside the top left corner, away from the glyphs, so it reads the
    // background alone.
    EXPECT_EQ(fresh.fill_color_at({rect.min.x + 2, rect.min.y + 3}), Color32::rgb(is_light ? 0xDFD9CF : 0x343026));
    const auto* text = fresh.last().record.find("Experimental", ui::AccessRole::Label);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text_color, (is_light ? Palette::light() : Palette::dark()).amber);
  }
}

TEST_F(ThemeWidgets, SizedButtonsAreSizedToTheirLabel) {
  ui::Rect plain, strong, labelled;
  float width = 0;
  draw([&](ui::UiContext& ctx) {
    plain = sized_button(ctx, 1, "", false).rect;
    strong = sized_button(ctx, 1, "", true).rect;
    labelled = sized_button(ctx, 0, "Sair", true).rect;
    // Measured inside the frame, where ImGui has a current font, at size 12 and without wrapping.
    width = ImGui::GetFont()->CalcTextSizeA(12, FLT_MAX, 0, "Sair").x;
  });
  // With no label the size is fixed, and the last argument chooses between the two sizes.
  EXPECT_EQ(plain.size(), (ui::Vec2{32, 32}));
  EXPECT_EQ(strong.size(), (ui::Vec2{24, 28}));  // 24 wide, 28 high
  // The label's width plus 24 of padding in total: text 20 wide makes a button 44 wide.
  EXPECT_FLOAT_EQ(labelled.width(), width + 24);
}

TEST_F(ThemeWidgets, CardColoursFollowVariantSelectionAndState) {
  const ui::Rect rect{{200, 200}, {280, 240}};
  const Palette& p = Palette::dark();
  // Blends each channel on its own, with t as the share of b, and rounds to the nearest: from 0 to
  // 255 at 0.14 gives 35.7, so 36. Alpha is taken from a. In the table, hovering blends 0.14 of
  // the text colour into the fill and pressing blends 0.24.
  auto mix = [](Color32 a, Color32 b, double t) {
    auto ch = [t](int x, int y) { return static_cast<std::uint8_t>(std::lround(t * y + (1 - t) * x)); };
    return Color32{ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), a.a};
  };
  struct Case {
    int variant;
    bool selected, enabled;
    // 0 is idle, 1 hovered and 2 pressed; a press also moves the pointer onto the card first.
    int state;
    std::uint32_t accent;
    Color32 fill, text;
  } cases[] = {
      {0, true, true, 0, 0x262A32, p.surface_active, p.link},
      {0, false, true, 0, 0x262A32, palette_color(p, 0x262A32), p.text_weak},
      {1, true, true, 0, 0, p.green_bg, p.green_text},
      {1, false, true, 0, 0, p.red_bg, p.rose},
      {2, true, true, 0, 0x4D8EFF, p.blue, {255, 255, 255, 255}},
      {2, false, true, 0, 0xDC2626, p.red, {255, 255, 255, 255}},
      {2, false, false, 0, 0x4D8EFF, p.surface, p.text_muted},
      {2, false, false, 2, 0x4D8EFF, p.surface, p.text_muted},
      {2, false, true, 1, 0x4D8EFF, mix(p.blue, {255, 255, 255, 255}, 0.14), {255, 255, 255, 255}},
      {1, false, true, 2, 0, mix(p.red_bg, p.rose, 0.24), p.rose},
  };
  for (const auto& c : cases) {
    ui::HeadlessRunner fresh(clock);
    auto body = [&](ui::UiContext& ctx) {
      ui::PanelScope panel(ctx, "widgets", ctx.screen_rect());
      card(ctx, {rect, rect, "", "Dica", "Rótulo", c.accent, c.enabled, c.variant, c.selected});
    };
    fresh.frame(body);
    // Near the top left corner, inside the border and away from the label.
    ui::Vec2 probe{rect.min.x + 4, rect.min.y + 8};
    if (c.state >= 1) fresh.push(ui::PointerMovedEvent{probe});
    if (c.state == 2) fresh.push(ui::PointerButtonEvent{probe, 0, true, {}});
    fresh.frame(body);
    fresh.frame(body);
    std::string what = std::to_string(c.variant) + " " + std::to_string(c.selected) + " " + std::to_string(c.enabled) +
                       " " + std::to_string(c.state);
    EXPECT_EQ(fresh.fill_color_at(probe), c.fill) << what;
    const auto* label = fresh.last().record.find("Rótulo", ui::AccessRole::Label);
    ASSERT_NE(label, nullptr) << what;
    EXPECT_EQ(label->text_color, c.text) << what;
    // The button is recorded under its hint text, while the visible label is a node of its own.
    const auto* button = fresh.last().record.find("Dica", ui::AccessRole::Button);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->enabled, c.enabled);
    // Variant 2 reports no selection state at all, even in the row that draws it as selected; the
    // other variants report true or false.
    EXPECT_EQ(button->selected, c.variant == 2 ? std::nullopt : std::optional<bool>(c.selected)) << what;
    // Hovered and enabled: the border takes the text colour.
    auto border = last_painted_at(fresh, {rect.min.x + 0.5f, rect.center().y});
    if (c.state == 1 && c.enabled) {
      EXPECT_EQ(border, c.text) << what;
    }
  }
}

TEST_F(ThemeWidgets, CardMarksSlashAndFocusRing) {
  const ui::Rect rect{{200, 200}, {260, 240}};
  const Palette& p = Palette::dark();
  auto probe_card = [&](int variant, bool selected, bool focused) {
    ui::HeadlessRunner fresh(clock);
    fresh.frame([&](ui::UiContext& ctx) {
      ui::PanelScope panel(ctx, "widgets", ctx.screen_rect());
      // The focus is set before the card is drawn, so the ring shows in this same frame. The id
      // comes from the card's hint text, through the same key the toolbar uses.
      if (focused) ImGui::SetFocusID(imgui_id_of(toolbar_button_key(ctx, "Dica")), ImGui::GetCurrentWindow());
      card(ctx, {rect, rect, "audio", "Dica", "", 0x262A32, true, variant, selected});
    });
    struct Probes {
      std::optional<Color32> slash, mark, ring;
    };
    // The icon's square is centred 10 after the content's left edge (content 20 wide).
    ui::Vec2 icon = rect.center();
    // For this rectangle the points are (230,220) on the icon, (230,236) on the underline and
    // (202.75,220) on the focus ring. Where a mark is absent, the same point shows the card's
    // fill, which is what the negative checks expect.
    return Probes{last_painted_at(fresh, icon),
                  last_painted_at(fresh, {rect.center().x, rect.max.y - 4}),
                  last_painted_at(fresh, {rect.min.x + 2.75f, rect.center().y})};
  };
  // Variant 1 off: the slash over the icon, 4.5 wide in the fill colour with a 2 wide core in the text colour.
  EXPECT_EQ(probe_card(1, false, false).slash, p.rose);
  EXPECT_EQ(probe_card(1, true, false).slash, p.green_bg);  // under the icon, no slash
  // Variant 0 selected: the underline mark.
  EXPECT_EQ(probe_card(0, true, false).mark, p.link);
  EXPECT_EQ(probe_card(0, false, false).mark, palette_color(p, 0x262A32));
  // Keyboard focus: a 2-point ring in blue.
  EXPECT_EQ(probe_card(0, false, true).ring, p.blue);
  EXPECT_EQ(probe_card(0, false, false).ring, palette_color(p, 0x262A32));
}

TEST_F(ThemeWidgets, StyledLabelsTakeTheAccentTextColourAndMonospaceWinsOverSemibold) {
  for (bool is_light : {false, true}) {
    ui::HeadlessRunner fresh(clock);
    if (is_light) fresh.ui().set_theme_preference(ui::ThemePreference::Light);
    // Without the installed fonts the family names checked below would not appear in the record.
    install_fonts(fresh.ui(), {});
    auto body = [&](ui::UiContext& ctx) {
      ui::PanelScope panel(ctx, "widgets", ctx.screen_rect());
      styled_label(ctx, "acento", 12, 0xADC6FF, false, false);
      // Asks for monospace and semibold together; the monospace font has to win.
      styled_label(ctx, "mono", 12, 0xC2C6D6, true, true);
      styled_label(ctx, "forte", 12, 0xC2C6D6, false, true);
      place_text(ctx, 300, 300, "ponto", 11, 0xADC6FF, false, false);
    };
    fresh.frame(body);
    fresh.frame(body);
    const auto& rec = fresh.last().record;
    // As text, the accent gets a colour of its own in each theme, while 0xC2C6D6 goes through
    // palette_color.
    Color32 accent = is_light ? Color32{49, 87, 198, 255} : Color32{155, 175, 244, 255};
    EXPECT_EQ(rec.find("acento", ui::AccessRole::Label)->text_color, accent);
    EXPECT_EQ(rec.find("mono", ui::AccessRole::Label)->text_color,
              palette_color(is_light ? Palette::light() : Palette::dark(), 0xC2C6D6));
    // rfind from position 0 is a prefix test, so whatever follows the size in the font's name does
    // not matter.
    EXPECT_EQ(rec.find("mono", ui::AccessRole::Label)->font.value_or("").rfind("JetBrains Mono 12", 0), 0u)
        << rec.find("mono", ui::AccessRole::Label)->font.value_or("");
    EXPECT_EQ(rec.find("forte", ui::AccessRole::Label)->font.value_or("").rfind("Inter Semi Bold 12", 0), 0u);
    const auto* placed = rec.find("ponto", ui::AccessRole::Label);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->text_color, accent);
    // The x given to place_text is the left edge, while the y is the vertical centre and not the
    // top.
    EXPECT_FLOAT_EQ(placed->rect.min.x, 300);
    EXPECT_NEAR(placed->rect.center().y, 300, 0.01);
  }
}

TEST_F(ThemeWidgets, SourceKindButtonsShowTheirSelection) {
  install_fonts(runner.ui(), {});
  bool clicked = false;
  auto body = [&](ui::UiContext& ctx) {
    source_kind_button(ctx, true, "Monitor", "monitor");
    // Only clicks on the second button are counted.
    clicked |= source_kind_button(ctx, false, "Janela", "window");
  };
  draw(body);
  draw(body);
  const auto& rec = runner.last().record;
  const auto* monitor = rec.find("Monitor", ui::AccessRole::Label);
  const auto* window = rec.find("Janela", ui::AccessRole::Label);
  ASSERT_TRUE(monitor && window);
  EXPECT_EQ(monitor->text_color, (Color32{155, 175, 244, 255}));
  EXPECT_EQ(monitor->font.value_or("").rfind("Inter Semi Bold 13", 0), 0u);
  EXPECT_EQ(window->text_color, palette_color(Palette::dark(), 0xC2C6D6));
  // The prefix "Inter 13" cannot match "Inter Semi Bold 13", so this also shows that the
  // unselected label is not bold.
  EXPECT_EQ(window->font.value_or("").rfind("Inter 13", 0), 0u) << window->font.value_or("");
  const auto* selected = rec.find("Monitor", ui::AccessRole::Button);
  const auto* other = rec.find("Janela", ui::AccessRole::Button);
  ASSERT_TRUE(selected && other);
  EXPECT_EQ(selected->selected, true);
  EXPECT_EQ(other->selected, false);
  EXPECT_FLOAT_EQ(selected->rect.height(), 34);
  EXPECT_EQ(fill_at({selected->rect.min.x + 4, selected->rect.center().y}), (Color32{48, 52, 59, 255}));
  EXPECT_EQ(fill_at({other->rect.min.x + 4, other->rect.center().y}), (Color32{34, 37, 42, 255}));
  // Clicks 60 to the right of the centre, to show that the button reacts away from its middle too.
  // The point is copied out because drawing again produces a new record.
  const ui::Vec2 target = other->rect.center() + ui::Vec2{60, 0};
  runner.click_at(target);
  draw(body);
  draw(body);
  EXPECT_TRUE(clicked);
}

TEST_F(ThemeWidgets, ToolbarButtonKeysGroupTheStatesOfOneButton) {
  using namespace texts;
  struct Case {
    std::string_view text, key;
  } cases[] = {
      {kTransmitScreen, kTransmitModalOpenerKey},  {kChangeTransmission, kTransmitModalOpenerKey},
      {kViewTransmission, kTransmitModalOpenerKey}, {kSharedAudioOn, kPublishAudioToggleKey},
      {kSharedAudioMuted, kPublishAudioToggleKey},  {kStartedWithoutAudio, kPublishAudioToggleKey},
      {kRoomAudioOn, kRoomAudioToggleKey},          {kRoomAudioMuted, kRoomAudioToggleKey},
      {"Transmitir minha tela (Alt+S) ", "Transmitir minha tela (Alt+S) "},
      {"Áudio da sala ligado — silenciar (Alt+N)", "Áudio da sala ligado — silenciar (Alt+N)"},
  };
  draw([&](ui::UiContext& ctx) {
    for (const auto& c : cases) {
      // Texts for different states of one button share a key, so its identity, and with it the
      // focus, survives a change of text. The last two cases differ from the known texts, one by a
      // trailing space, and are their own keys: only an exact match is grouped.
      EXPECT_EQ(toolbar_key_text(c.text), c.key) << c.text;
      EXPECT_EQ(toolbar_button_key(ctx, c.text), toolbar_button_key(ctx, c.key)) << c.text;
    }
    // The two audio buttons must stay apart although each has its own on and muted texts.
    EXPECT_NE(toolbar_button_key(ctx, kRoomAudioOn), toolbar_button_key(ctx, kSharedAudioOn));
    EXPECT_NE(toolbar_button_key(ctx, "Transmitir minha tela (Alt+S) "), toolbar_button_key(ctx, kTransmitScreen));
  });
}

TEST_F(ThemeWidgets, OutsideTextIsNeverAFormatString) {
  install_fonts(runner.ui(), {});
  // Used as a format string, %s would read and %n would write through arguments that were not
  // passed.
  const std::string text = "%s%n";
  auto body = [&](ui::UiContext& ctx) {
    nav_button(ctx, 0, 100, 30, text, false);
    caption_text(ctx, text);
    body_text(ctx, text);
    styled_label(ctx, text, 12, 0xC2C6D6, true, false);
    badge(ctx, 2, text, 16);
    toast_line(ctx, palette().red, text, palette().text);
    // The row offers option 1 while the value is 0, so the text is drawn in an unselected row.
    std::uint8_t v = 0;
    choice_row(ctx, v, 1, text);
    empty_state_panel(ctx, text, text);
    // The hover text is drawn inside a tooltip window, opened here directly instead of by
    // hovering.
    ImGui::BeginTooltip();
    hover_text_body(ctx, text);
    ImGui::EndTooltip();
  };
  draw(body);
  draw(body);
  std::size_t runs = 0;
  for (const auto& n : runner.last().record.nodes) {
    // Only labels equal to the whole text count, so one that had been expanded or cut would be
    // missing from the total.
    if (n.role != ui::AccessRole::Label || n.label != text) continue;
    ++runs;
    // Four glyphs wide, in the label's own font: the text was drawn as it is.
    EXPECT_GT(n.rect.width(), 16) << n.font.value_or("");
  }
  // The body passes the text in ten places, two of them in the empty state panel; at least nine
  // must come back as labels.
  EXPECT_GE(runs, 9u);
}

}  // namespace
}  // namespace tavimo::theme

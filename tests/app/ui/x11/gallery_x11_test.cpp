// The gallery's pages through the real window painter on a private Xvfb, probed inside solid areas.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <set>

#include "app/theme/fonts.hpp"
#include "app/decode/common/frame_slot.hpp"
#include "app/theme/palette.hpp"
#include "app/ui/modal_layer.hpp"
#include "app/ui/video_presenter.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::app {
namespace {

class Gallery : public tavimo::testing::XvfbSuite {};

// Where the fonts page put its lines, for the probes.
struct FontLine {
  // In ImGui's absolute draw coordinates, which the test also uses as screenshot pixels.
  ui::Rect rect;
  ui::Color32 colour;
};

// Each text style on the deep background, then a large sample whose stems are wider than a pixel.
test::GalleryPage fonts_page(std::vector<FontLine>& lines) {
  // The lambda keeps a reference to the caller's vector, so the vector has to outlive the
  // rendering of the page.
  return {"fonts", [&lines](App&, ui::UiContext& ctx) {
            // The page runs once per frame. Without the clear, three frames would leave three
            // copies of each line; with it the list describes the last frame drawn.
            lines.clear();
            const auto& palette = theme::Palette::for_theme(ctx.theme());
            ui::PanelScope page(ctx, "gallery-fonts", ctx.screen_rect(), ui::Frame::filled(palette.bg_deep, 16));
            ImDrawList* list = ImGui::GetWindowDrawList();
            float y = 16;
            // Draws one line at the current y, records where it landed, then moves y down by the
            // text's height plus a gap of 8, so the recorded rects never overlap.
            auto line = [&](ImFont* font, float size, const char* text) {
              // A wrap width of 0 turns wrapping off, so the extent is that of a single row of
              // text.
              ImVec2 extent = font->CalcTextSizeA(size, 10000, 0, text);
              list->AddText(font, size, {16, y}, palette.text.packed(), text);
              lines.push_back({ui::Rect::from_size({16, y}, {extent.x, extent.y}), palette.text});
              y += extent.y + 8;
            };
            for (const auto& style : theme::text_styles()) {
              ImFont* font = theme::font_for(ctx, style.family, style.size);
              line(font, style.size, "Configurações · Entrar na sala… ção ÁÉÍÓÚ 0123");
            }
            // This has to stay the last line pushed: the test finds the large sample by its
            // position at the end of the list.
            line(theme::font_for(ctx, theme::FontFamily::InterSemiBold, 48), 48, "Il|HH");
          }};
}

TEST_F(Gallery, FontsPageDrawsEveryStyleOnTheDeepBackground) {
  std::vector<FontLine> lines;
  // The lines are filled while this call renders, so they can be read only after it returns.
  auto shot = test::render_gallery_page(fonts_page(lines), {.size = {800, 600}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // The probes below use fixed positions, so a window of another size has to stop the test here.
  ASSERT_EQ(shot->width, 800u);
  ASSERT_EQ(shot->height, 600u);
  ASSERT_FALSE(lines.empty());
  // The background away from the text.
  EXPECT_TRUE(test::colour_near(shot->at(780, 580), 0x101214));
  // Level with the first line of text, which starts at x 16 and has to end before x 700 for this
  // to hold.
  EXPECT_TRUE(test::colour_near(shot->at(700, 20), 0x101214));
  // Every line has ink; the large sample has pixels of the full text colour (inside its stems).
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Adds the line's index to a failure message, since each line runs the same checks.
    SCOPED_TRACE(i);
    const ui::Rect& r = lines[i].rect;
    int ink = 0, solid = 0;
    // Packs the colour as 0xRRGGBB to compare with the shot: red 16, green 18, blue 20 gives
    // 0x101214.
    std::uint32_t want = (std::uint32_t{lines[i].colour.r} << 16) | (lines[i].colour.g << 8) | lines[i].colour.b;
    for (int y = static_cast<int>(r.min.y); y < static_cast<int>(r.max.y); ++y)
      for (int x = static_cast<int>(r.min.x); x < static_cast<int>(r.max.x); ++x) {
        auto px = shot->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        // Anything more than 8 away from the background counts, so the blended edges of thin
        // glyphs are ink too.
        if (!test::colour_near(px, 0x101214, 8)) ++ink;
        // Counts only pixels that reach the text colour itself, within the default tolerance.
        if (test::colour_near(px, want)) ++solid;
      }
    EXPECT_GT(ink, 20);
    // Small styles may consist of blended pixels alone, so the full colour is demanded of the 48
    // pixel sample and not of the others.
    if (i + 1 == lines.size()) {
      EXPECT_GT(solid, 50);
    }
  }
}

// Drops the fraction, so 12.9 becomes pixel 12. The value must not be negative, as converting a
// negative float to an unsigned integer is undefined.
std::uint32_t px(float v) { return static_cast<std::uint32_t>(v); }

// The four notice kinds stacked in the toasts' column; each accent bar probed at its middle.
TEST_F(Gallery, ToastsPageStacksTheFourKindsWithTheirAccents) {
  // Assigned anew on each frame, so after rendering it holds the last frame's bars, the ones
  // visible in the shot.
  std::vector<ui::Rect> bars;
  // The order matters: entry i is checked against accent i further down.
  const std::vector<Notice> notices = {{"Informação da sala", {}, NoticeKind::Info},
                                       {"Transmissão iniciada", {}, NoticeKind::Success},
                                       {"Conexão instável", {}, NoticeKind::Warning},
                                       {"Falha ao entrar", {}, NoticeKind::Error}};
  test::GalleryPage page{"toasts", [&](App&, ui::UiContext& ctx) {
                           const auto& palette = theme::Palette::for_theme(ctx.theme());
                           ui::PanelScope panel(ctx, "gallery-toasts", ctx.screen_rect(),
                                                ui::Frame::filled(palette.bg_deep, 24));
                           bars = draw_toasts(ctx, notices);
                         }};
  auto shot = test::render_gallery_page(page, {.size = {480, 360}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // Stops before the loop indexes four bars that may not be there.
  ASSERT_EQ(bars.size(), 4u);
  // The page takes its palette from the context's theme while the expectations use the dark one,
  // so the test relies on the gallery rendering the dark theme.
  const auto& palette = theme::Palette::dark();
  const ui::Color32 accents[4] = {palette.blue, palette.green_text, palette.amber, palette.rose};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(test::colour_near(shot->at(px(bars[i].center().x), px(bars[i].center().y)), test::rgb_code(accents[i])));
    // The comparison is strict: a bar that merely touches the one above it fails.
    if (i > 0) {
      EXPECT_GT(bars[i].min.y, bars[i - 1].max.y) << "stacked downwards";
    }
  }
  // The toast's own surface right of the bar, before its text, and the page around the toasts.
  EXPECT_TRUE(test::colour_near(shot->at(px(bars[0].max.x + 4), px(bars[0].center().y)), test::rgb_code(palette.surface)));
  // Ten pixels in from the bottom right corner of the 480 x 360 shot.
  EXPECT_TRUE(test::colour_near(shot->at(470, 350), test::rgb_code(palette.bg_deep)));
}

// A 300 x 200 modal over the scrim: the page around it dimmed (its background and a blue block) and the
// modal's fill inside.
TEST_F(Gallery, ModalPageDimsThePageAndFillsTheModal) {
  // Spans x 250 to 550 and y 200 to 400, the middle of the 800 x 600 window.
  const ui::Rect modal = ui::Rect::from_size({250, 200}, {300, 200});
  // Spans x 40 to 200 and y 440 to 540, left of and below the modal, so that only the scrim can
  // cover it.
  const ui::Rect block = ui::Rect::from_size({40, 440}, {160, 100});
  bool open = true;
  test::GalleryPage page{"modal", [&](App&, ui::UiContext& ctx) {
                           const auto& palette = theme::Palette::for_theme(ctx.theme());
                           {
                             // The enclosing braces end this panel's lifetime before the scrim and
                             // the modal are drawn, keeping both out of the page's own window.
                             ui::PanelScope panel(ctx, "gallery-modal-page", ctx.screen_rect(),
                                                  ui::Frame::filled(palette.bg_deep, 16));
                             ui::label(ctx, "Conteúdo da página");
                             ImGui::GetWindowDrawList()->AddRectFilled({block.min.x, block.min.y},
                                                                       {block.max.x, block.max.y},
                                                                       palette.blue.packed());
                           }
                           // Drawn after the page and before the modal: this order is what dims
                           // the first and leaves the second at its full colour.
                           draw_scrim(ctx.screen_rect(), ctx, palette);
                           // Keeps the last frame's result; nothing here asks the modal to close,
                           // so it has to stay true.
                           open = draw_modal_window(ctx, "gallery-modal", "Preferências", modal, {});
                         }};
  auto shot = test::render_gallery_page(page, {.size = {800, 600}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  EXPECT_TRUE(open);
  const auto& palette = theme::Palette::dark();
  // The scrim: the palette's black at 150/255 over the page.
  auto over = [&](ui::Color32 below) {
    // Blends one channel and rounds to nearest. A top of 0 over a bottom of 100 gives 10500 / 255
    // = 41.18, plus 0.5, cut to 41.
    auto mix = [](std::uint8_t top, std::uint8_t bottom) {
      return static_cast<std::uint32_t>((top * 150 + bottom * (255 - 150)) / 255.0f + 0.5f);
    };
    // Puts the three mixed channels back into 0xRRGGBB; alpha plays no part in the comparison.
    return (mix(palette.black.r, below.r) << 16) | (mix(palette.black.g, below.g) << 8) | mix(palette.black.b, below.b);
  };
  EXPECT_TRUE(test::colour_near(shot->at(780, 580), over(palette.bg_deep), 3));
  EXPECT_TRUE(test::colour_near(shot->at(px(block.center().x), px(block.center().y)), over(palette.blue), 3));
  // A wide tolerance makes this negative check stricter: the block has to be clearly away from its
  // undimmed blue, not just slightly off.
  EXPECT_FALSE(test::colour_near(shot->at(px(block.center().x), px(block.center().y)), test::rgb_code(palette.blue), 20))
      << "the page is dimmed";
  // The modal's fill, below its title row and away from its edges; not dimmed.
  EXPECT_TRUE(test::colour_near(shot->at(px(modal.center().x), px(modal.max.y - 30)), test::rgb_code(palette.panel_fill)));
  // At (270, 320), near the left edge, so the fill is checked at two distant places.
  EXPECT_TRUE(test::colour_near(shot->at(px(modal.min.x + 20), px(modal.center().y + 20)), test::rgb_code(palette.panel_fill)));
}

// The local preview shown frame after frame keeps its texture: one upload per new frame, one texture id.
TEST_F(Gallery, LocalPreviewUploadsEachFrameUnderOneTexture) {
  decode::FrameSlot slot;
  // 64 x 36 pixels of 4 bytes, 9216 in all.
  std::vector<std::uint8_t> bytes(64 * 36 * 4, 200);
  // A set, so the same texture id seen on many frames counts once.
  std::set<std::uint64_t> ids;
  int presented = 0;
  std::uint64_t uploads = 0;
  test::GalleryPage page{"preview", [&](App& app, ui::UiContext& ctx) {
                           ui::PanelScope panel(ctx, "gallery-preview", ctx.screen_rect(),
                                                ui::Frame::filled(ui::Color32{16, 18, 20, 255}, 0));
                           decode::DecodedFrame frame;
                           // Makes each frame's pixels differ from the previous ones. The byte
                           // would repeat only after 256 frames, well beyond the 100 rendered.
                           bytes[0] = static_cast<std::uint8_t>(presented);
                           // Copies the buffer into a new shared vector, so changing bytes on the
                           // next frame can't alter a frame already handed over.
                           frame.pixels = std::make_shared<const std::vector<std::uint8_t>>(bytes);
                           frame.width = 64;
                           frame.height = 36;
                           // Each store passes the same default time, so successive frames differ
                           // in their pixels and not in their time.
                           slot.store(std::move(frame), core::Instant{});
                           auto id = app.present_stream_frame(kLocalPreviewKey, slot, nullptr, {});
                           // Runs between two presentations, so the single id expected below also
                           // covers this cleanup: the preview's texture has to survive it.
                           app.free_unwatched_stream_textures();  // what each frame's update does
                           // A frame that couldn't be presented is left out of the count, the ids
                           // and the drawing.
                           if (!id) return;
                           ++presented;
                           ids.insert(reinterpret_cast<std::uintptr_t>(id->to_imgui()));
                           // Read after presenting, so the last value belongs with the last value
                           // of presented.
                           uploads = app.stream_textures.texel_uploads;
                           // Draws at 128 x 72, twice the frame's size in both directions.
                           ImGui::GetWindowDrawList()->AddImage(id->to_imgui(), {10, 10}, {138, 82});
                         }};
  auto shot = test::render_gallery_page(page, {.size = {200, 120}, .frames = 100});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  // Comes first because a run that presented nothing would satisfy the upload check below with 0
  // equal to 0.
  ASSERT_GE(presented, 100) << "the App had no GPU context";
  EXPECT_EQ(uploads, static_cast<std::uint64_t>(presented));
  EXPECT_EQ(ids.size(), 1u) << "one texture id across the frames";
}

}  // namespace
}  // namespace tavimo::app

/*
 * Checks what a headless frame hands out: widget records, texture changes, paint callbacks,
 * viewport commands and copied text. Each test draws a frame, reads runner.last(), and draws again
 * to see what is carried over and what starts empty. Clicks are looked up by label in the record,
 * so a frame has to be drawn before the first click.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/ui/toolkit/frame_runner.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/toolkit/widgets.hpp"

namespace tavimo::ui {
namespace {

// The panel's margin of 8 puts the button's top left corner at (8, 8), which the test below relies
// on.
void draw_ok_button(UiContext& ctx, int& clicks) {
  PanelScope panel(ctx, "panel", ctx.screen_rect(), Frame::filled(Color32::rgb(0x101214), 8));
  if (button(ctx, "Entrar").clicked) ++clicks;
}

TEST(ToolkitRunner, AButtonClickedThroughTheRunnerClicksOnceAndDescribesItself) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  int clicks = 0;
  auto draw = [&](UiContext& ctx) { draw_ok_button(ctx, clicks); };
  runner.frame(draw);
  const AccessNode* node = runner.last().record.find("Entrar");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->role, AccessRole::Button);
  EXPECT_TRUE(node->enabled);
  EXPECT_EQ(node->rect.min, (Vec2{8, 8}));
  EXPECT_GT(node->rect.width(), 10);
  EXPECT_GT(node->rect.height(), 10);

  ASSERT_TRUE(runner.click("Entrar", AccessRole::Button));
  runner.frames_until_idle(draw);
  // Further frames without input would raise the count if the click were reported more than once.
  for (int i = 0; i < 3; ++i) runner.frame(draw);
  EXPECT_EQ(clicks, 1);
  // A label that was not drawn gives false instead of a click somewhere else.
  EXPECT_FALSE(runner.click("Sair"));
}

TEST(ToolkitRunner, LabelsArePlainTextNeverFormats) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  int clicks = 0;
  runner.frame([&](UiContext& ctx) {
    PanelScope panel(ctx, "panel", ctx.screen_rect());
    // Read as a printf format, this text would fetch a missing argument and write through another,
    // so it must be drawn character by character.
    label(ctx, "%s%n", Color32::rgb(0xE2E8F0));
    if (button(ctx, "%d%%").clicked) ++clicks;
  });
  const AccessNode* text = runner.last().record.find("%s%n", AccessRole::Label);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text_color, Color32::rgb(0xE2E8F0));
  EXPECT_TRUE(text->font.has_value());
  // Four glyphs were drawn for the label (a format would have drawn something else or crashed).
  EXPECT_NEAR(text->rect.width(), ImGui::GetFont()->CalcTextSizeA(13, 1e9f, 0, "WWWW").x, 40);
  EXPECT_NE(runner.last().record.find("%d%%", AccessRole::Button), nullptr);
}

TEST(ToolkitRunner, TexturesComeOutAsOneDeltaPerFrame) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  // Even a frame that draws nothing delivers the font atlas, because it is the first one.
  runner.frame({});
  const auto& first = runner.last().output.textures;
  ASSERT_EQ(first.additions.size(), 1u);  // the font atlas
  EXPECT_EQ(first.additions[0].name, "font-atlas");
  EXPECT_TRUE(first.additions[0].id.is_managed());
  EXPECT_EQ(TextureId::from_imgui(ImGui::GetIO().Fonts->TexID), first.additions[0].id);

  TextureManager& textures = runner.ui().textures();
  TextureHandle icon = textures.load("warning", ImageRgba{1, 1, {200, 100, 50, 128}},
                                     TextureOptions{TextureFilter::Nearest, TextureFilter::Nearest,
                                                    TextureWrap::Repeat, true});
  ASSERT_TRUE(icon);
  // A 2 by 2 RGBA image needs 16 bytes; with only three the load is refused and the handle is
  // empty.
  EXPECT_FALSE(textures.load("bad", ImageRgba{2, 2, {1, 2, 3}}));
  EXPECT_TRUE(textures.patch(icon, 0, 0, ImageRgba{1, 1, {255, 255, 255, 255}}));
  // Column 1 lies outside an image one pixel wide, so the patch is refused and only the earlier
  // one appears in the delta.
  EXPECT_FALSE(textures.patch(icon, 1, 0, ImageRgba{1, 1, {255, 255, 255, 255}}));
  runner.frame({});
  const auto& delta = runner.last().output.textures;
  ASSERT_EQ(delta.additions.size(), 1u);
  EXPECT_EQ(delta.additions[0].name, "warning");
  // Each colour is scaled by 128 / 255: 200 becomes 100, 100 becomes 50 and 50 becomes 25, while
  // alpha stays. The white patch is not merged in here; it travels separately in the patches.
  EXPECT_EQ(delta.additions[0].image.pixels, (std::vector<std::uint8_t>{100, 50, 25, 128}));  // premultiplied
  EXPECT_TRUE(delta.additions[0].options.mipmaps);
  ASSERT_EQ(delta.patches.size(), 1u);
  EXPECT_TRUE(delta.removals.empty());

  TextureHandle copy = icon;
  icon = {};
  runner.frame({});
  EXPECT_TRUE(runner.last().output.textures.empty());  // a copy still holds it
  // The id is read while the handle still holds the texture, to compare with the removal reported
  // after the last copy is gone.
  TextureId id = copy.id();
  copy = {};
  runner.frame({});
  EXPECT_EQ(runner.last().output.textures.removals, std::vector<TextureId>{id});

  // Loaded and dropped between two frames: never reaches the painter.
  { TextureHandle brief = textures.load("brief", ImageRgba{1, 1, {0, 0, 0, 0}}); }
  runner.frame({});
  EXPECT_TRUE(runner.last().output.textures.empty());

  EXPECT_FALSE(TextureId::user(5).is_managed());
  EXPECT_EQ(TextureId::user(5).index(), 5u);
  // Converting to ImGui's id and back keeps both the index and the managed kind.
  EXPECT_EQ(TextureId::from_imgui(TextureId::managed(5).to_imgui()), TextureId::managed(5));
}

// Does nothing when prepared or painted; the test only needs an object whose lifetime it can
// watch.
class CountingPaint final : public decode::PaintCallback {
public:
  void prepare(decode::CallbackStore&, std::array<std::uint32_t, 2>) override {}
  void paint(const decode::PaintCallbackInfo&, decode::CallbackStore&) override {}
};

TEST(ToolkitRunner, PaintCallbacksLiveUntilThePainterRan) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  // A weak pointer watches the callback without keeping it alive. The local shared pointer ends
  // with the draw function, so after the frame only the toolkit can still be holding the object.
  std::weak_ptr<decode::PaintCallback> watch;
  runner.frame([&](UiContext& ctx) {
    PanelScope panel(ctx, "video", ctx.screen_rect());
    auto callback = std::make_shared<CountingPaint>();
    watch = callback;
    ctx.add_paint_callback(ImGui::GetWindowDrawList(), Rect::from_size({10, 20}, {640, 360}), callback);
  });
  ASSERT_FALSE(watch.expired());
  const ImDrawData* data = runner.last().output.draw_data;
  // Points into the last frame's draw data, so it is used only before the next frame is drawn.
  const PaintCallbackCommand* found = nullptr;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawCmd& cmd : data->CmdLists[l]->CmdBuffer) {
      if (auto p = paint_callback_of(cmd)) found = p;
    }
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->callback.get(), watch.lock().get());
  EXPECT_EQ(found->rect, Rect::from_size({10, 20}, {640, 360}));
  // The next frame releases the callbacks of the one before it.
  runner.frame({});
  EXPECT_TRUE(watch.expired());
}

TEST(ToolkitRunner, ViewportCommandsAndCopiesComeOutInOrder) {
  core::ManualClock clock;
  HeadlessRunner runner(clock);
  runner.frame([](UiContext& ctx) {
    ctx.send_viewport_command(viewport::Fullscreen{false});
    ctx.send_viewport_command(viewport::InnerSize{{1280, 720}});
    ctx.send_viewport_command(viewport::SetCursorGrab{CursorGrab::Locked});
    ctx.copy_text("link");
  });
  const auto& commands = runner.last().commands;
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(describe(commands[0]), "Fullscreen(false)");
  EXPECT_EQ(describe(commands[1]), "InnerSize(1280, 720)");
  EXPECT_EQ(describe(commands[2]), "CursorGrab(Locked)");
  EXPECT_EQ(runner.last().copied, "link");
  runner.frame({});
  // Commands and copied text belong to one frame; the next starts with neither.
  EXPECT_TRUE(runner.last().commands.empty());
  EXPECT_FALSE(runner.last().copied.has_value());
  // The runner's clipboard keeps the last copy, as a window's would.
  EXPECT_EQ(runner.clipboard(), "link");
  runner.set_clipboard("outro");
  std::optional<std::string> read;
  runner.frame([&](UiContext& ctx) { read = ctx.clipboard_text(); });
  EXPECT_EQ(read, "outro");
  // A context without a reader cannot tell.
  UiContext bare(clock);
  EXPECT_FALSE(bare.clipboard_text().has_value());
}

}  // namespace
}  // namespace tavimo::ui

/*
 * Checks which textures the icon painters upload and how they draw them. The fixture gives the
 * headless runner a texture manager that records icon uploads, and after a frame it reads the
 * textured quads back from ImGui's draw data. A test paints in a frame, then compares the two
 * lists: the uploads show caching and whitening, the quads show texture, tint and position.
 */
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/theme/icon_painters.hpp"
#include "app/ui/toolkit/frame_runner.hpp"

namespace tavimo::theme {
namespace {

// Counts and keeps every icon upload (the font atlas left out).
class CountingTextures : public ui::TextureManager {
public:
  struct Upload {
    std::string name;
    ui::ImageRgba image;  // straight alpha, as given
    ui::TextureOptions options;
    ui::TextureId id;
  };
  explicit CountingTextures(std::vector<Upload>& uploads) : uploads_(uploads) {}
  ui::TextureHandle load(std::string name, ui::ImageRgba image, ui::TextureOptions options) override {
    // The atlas goes through unrecorded, because its upload depends on the fonts and would upset
    // the exact upload counts.
    if (name == "font-atlas") return TextureManager::load(std::move(name), std::move(image), options);
    // Copied before the next statement moves name and image away. The id stays empty until the
    // base class has created the texture.
    Upload up{name, image, options, {}};
    auto handle = TextureManager::load(std::move(name), std::move(image), options);
    up.id = handle.id();
    uploads_.push_back(std::move(up));
    return handle;
  }

private:
  // Held by reference because the runner takes ownership of the manager, while the tests still
  // need to read the list.
  std::vector<Upload>& uploads_;
};

struct ImageDraw {
  ui::TextureId texture;
  ui::Color32 tint;
  ui::Rect rect;
};

struct IconPainters : ::testing::Test {
  core::ManualClock clock;
  // Must stay declared before runner, whose texture manager refers to it: members are built in
  // this order and destroyed in reverse.
  std::vector<CountingTextures::Upload> uploads;
  ui::HeadlessRunner runner{clock, {}, std::make_unique<CountingTextures>(uploads)};

  // The textured quads of the last frame that use an uploaded icon.
  std::vector<ImageDraw> image_draws() const {
    std::set<std::uint64_t> icons;
    for (const auto& up : uploads) icons.insert(up.id.bits());
    std::vector<ImageDraw> out;
    // Belongs to the last frame that ran, so draws that are to be compared with a later frame must
    // be collected before that frame starts.
    const ImDrawData* data = runner.last().output.draw_data;
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImDrawList* list = data->CmdLists[l];
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        auto tex = ui::TextureId::from_imgui(cmd.TextureId);
        // Skips commands that use another texture, such as text and plain shapes drawn from the
        // font atlas.
        if (!icons.count(tex.bits())) continue;
        // One quad (6 indices) an image.
        for (unsigned i = 0; i + 6 <= cmd.ElemCount; i += 6) {
          // IdxOffset finds the command's first index and VtxOffset shifts the index to its
          // vertices. ImGui writes a quad's indices as 0, 1, 2, 0, 2, 3, so the first and third
          // name opposite corners; for kIconRect they are (10, 10) and (34, 34).
          const ImDrawVert& a = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset];
          const ImDrawVert& c = list->VtxBuffer[list->IdxBuffer[cmd.IdxOffset + i + 2] + cmd.VtxOffset];
          out.push_back({tex, ui::Color32::from_packed(a.col), {{a.pos.x, a.pos.y}, {c.pos.x, c.pos.y}}});
        }
      }
    }
    return out;
  }
  // Looks at red, green and blue only, since the shape of a whitened icon lives in its alpha.
  static bool all_white(const ui::ImageRgba& image) {
    for (std::size_t i = 0; i < image.pixels.size(); i += 4)
      if (image.pixels[i] != 255 || image.pixels[i + 1] != 255 || image.pixels[i + 2] != 255) return false;
    return true;
  }
};

constexpr ui::Color32 kIconWhite{255, 255, 255, 255};
constexpr ui::Color32 kIconRed{240, 20, 20, 255};
// The half alpha shows that a tint's opacity reaches the vertices along with its colour.
constexpr ui::Color32 kIconGreen{20, 200, 60, 128};
const ui::Rect kIconRect{{10, 10}, {34, 34}};
const ui::Rect kIconOther{{50, 10}, {74, 34}};

TEST_F(IconPainters, WarningIgnoresTheTintAndIsUploadedAsStored) {
  runner.frame([&](ui::UiContext& ctx) {
    stats_icon(ctx, "warning", kIconRect, kIconRed);
    stats_icon(ctx, "warning", kIconOther, kIconGreen);
  });
  // Two calls with different tints share one texture, so the tint is not part of what identifies
  // this icon's upload.
  ASSERT_EQ(uploads.size(), 1u);
  const auto& up = uploads[0];
  EXPECT_EQ(up.name, "warning");
  EXPECT_EQ(up.image.width, 48u);
  EXPECT_EQ(up.image.height, 48u);
  const IconBitmap* bitmap = find_icon(IconSet::Stats, "warning");
  // The form of std::equal with both ends also fails when the lengths differ.
  EXPECT_TRUE(std::equal(up.image.pixels.begin(), up.image.pixels.end(), bitmap->bytes().begin(), bitmap->bytes().end()));
  EXPECT_EQ(up.options, (ui::TextureOptions{ui::TextureFilter::Linear, ui::TextureFilter::Linear,
                                            ui::TextureWrap::ClampToEdge, false}));
  auto draws = image_draws();
  ASSERT_EQ(draws.size(), 2u);
  for (const auto& d : draws) {
    EXPECT_EQ(d.texture, up.id);
    EXPECT_EQ(d.tint, kIconWhite);
  }
  EXPECT_EQ(draws[0].rect, kIconRect);
}

// The renderer multiplies texture by vertex colour, so a white silhouette takes on exactly the
// tint. One upload then serves any number of colours.
TEST_F(IconPainters, DownloadIsOneWhiteSilhouetteTintedPerCall) {
  runner.frame([&](ui::UiContext& ctx) {
    stats_icon(ctx, "download", kIconRect, kIconRed);
    stats_icon(ctx, "download", kIconOther, kIconGreen);
  });
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(all_white(uploads[0].image));
  auto draws = image_draws();
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_EQ(draws[0].texture, draws[1].texture);
  EXPECT_EQ(draws[0].tint, kIconRed);
  EXPECT_EQ(draws[1].tint, kIconGreen);
}

TEST_F(IconPainters, NamesMatchInFull) {
  runner.frame([&](ui::UiContext& ctx) {
    // Near misses: a letter short, a letter too many, another case, nothing at all and a trailing
    // space. An unknown name must neither upload nor draw, so prefix or case-insensitive matching
    // would fail here.
    for (const char* name : {"downloa", "downloads", "Download", "", "warning "}) stats_icon(ctx, name, kIconRect, kIconRed);
    for (const char* name : {"shar", "shares", "eye"}) transmit_icon(ctx, name, kIconRect);
    preview_icon(ctx, "zoom-in", kIconRect);
    mixer_glyph(ctx, "volume", kIconRect);
  });
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(image_draws().empty());
}

TEST_F(IconPainters, TransmitIconsWhitenForATintOrForShareAndStart) {
  runner.frame([&](ui::UiContext& ctx) {
    transmit_icon(ctx, "share", kIconRect);
    transmit_icon(ctx, "start", kIconRect);
    transmit_icon(ctx, "stop", kIconRect);
    transmit_icon(ctx, "key", kIconRect);
    transmit_icon(ctx, "key", kIconOther, kIconRed);
  });
  ASSERT_EQ(uploads.size(), 5u);  // "key" with and without a tint: two textures
  std::vector<bool> white;
  for (const auto& up : uploads) white.push_back(all_white(up.image));
  // In call order: share and start are whitened even without a tint, stop and the plain key keep
  // their stored colours, and the tinted key is whitened.
  EXPECT_EQ(white, (std::vector<bool>{true, true, false, false, true}));
  const IconBitmap* stop = find_icon(IconSet::Transmit, "stop");
  EXPECT_TRUE(std::equal(uploads[2].image.pixels.begin(), uploads[2].image.pixels.end(), stop->bytes().begin(),
                         stop->bytes().end()));
  auto draws = image_draws();
  ASSERT_EQ(draws.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(draws[i].tint, kIconWhite) << i;
  EXPECT_EQ(draws[4].tint, kIconRed);
  EXPECT_NE(draws[3].texture, draws[4].texture);
  // The whitening flag has to be part of the id. Otherwise the tinted key would find the coloured
  // texture cached by the call before it, and red would be multiplied with the stored colours.
  EXPECT_NE(icon_id("transmit-icon", "key", false), icon_id("transmit-icon", "key", true));
}

TEST_F(IconPainters, PreviewAndMixerIconsPaintAsStoredInWhite) {
  runner.frame([&](ui::UiContext& ctx) {
    preview_icon(ctx, "hide", kIconRect);
    mixer_glyph(ctx, "close", kIconRect);
  });
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_FALSE(all_white(uploads[0].image));
  EXPECT_EQ(uploads[1].image.width, 60u);
  // A white tint leaves the texture's own colours unchanged.
  for (const auto& d : image_draws()) EXPECT_EQ(d.tint, kIconWhite);
}

TEST_F(IconPainters, ALaterFrameUploadsNothing) {
  auto paint_all = [&](ui::UiContext& ctx) {
    for (const auto& icon : icon_bitmaps(IconSet::Stats)) stats_icon(ctx, icon.name, kIconRect, kIconRed);
    for (const auto& icon : icon_bitmaps(IconSet::Preview)) preview_icon(ctx, icon.name, kIconRect);
    for (const auto& icon : icon_bitmaps(IconSet::Transmit)) transmit_icon(ctx, icon.name, kIconRect);
    for (const auto& icon : icon_bitmaps(IconSet::Mixer)) mixer_glyph(ctx, icon.name, kIconRect);
  };
  runner.frame(paint_all);
  const std::size_t first = uploads.size();
  // One upload for each icon of the four sets painted above, 44 in all. The sidebar set is not
  // painted here.
  EXPECT_EQ(first, 8u + 9u + 20u + 7u);
  auto first_draws = image_draws();
  runner.frame(paint_all);
  EXPECT_EQ(uploads.size(), first);
  // Covers the font atlas too, which the recording manager leaves out of its list.
  EXPECT_TRUE(runner.last().output.textures.additions.empty());
  auto second_draws = image_draws();
  // Asserted first, because the loop below indexes both lists with one counter.
  ASSERT_EQ(second_draws.size(), first_draws.size());
  for (std::size_t i = 0; i < first_draws.size(); ++i) EXPECT_EQ(second_draws[i].texture, first_draws[i].texture);
}

}  // namespace
}  // namespace tavimo::theme

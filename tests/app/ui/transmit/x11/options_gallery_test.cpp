// The transmit dialog in the real window with the advanced options and the OBS/WHIP panel open and a WHIP
// token granted (hidden): probes inside the advanced header band and the "Gerar token WHIP" button, found
// through the access record, and the token row's access node.
#include <gtest/gtest.h>

#include <imgui.h>

#include "app/theme/palette.hpp"
#include "app/ui/app.hpp"
#include "app/ui/transmit/transmit_dialog.hpp"
#include "tests/app/ui/support/gallery.hpp"
#include "tests/app/ui/transmit/obs_machine_fake.hpp"
#include "tests/support/component.hpp"
#include "tests/support/xvfb_suite.hpp"

namespace tavimo::ui::transmit {
namespace {

class OptionsGallery : public tavimo::testing::XvfbSuite {};


TEST_F(OptionsGallery, AdvancedSectionAndWhipPanelWithAHiddenToken) {
  const std::string secret = "gal-secret-token-0042";
  const session::MonitorTarget monitor{"DP-1", 0, 1920, 1080, 0, 0};
  session::SessionStatus status;
  status.phase = session::SessionPhase::InRoom;
  status.whip_available = true;
  test::FakeObsMachine machine;
  machine.version = capture::ObsVersion{29, 0, 2};
  const CameraPreviewStarter no_camera = [](const std::string&, const settings::CameraMode&)
      -> std::expected<std::shared_ptr<app::CameraPreviewRecord>, std::string> { return std::unexpected(std::string("sem câmera")); };
  std::vector<AccessNode> nodes;
  ImVec4 header_colour{};
  const test::GalleryPage page{"transmit-options", [&](app::App& app, UiContext& ctx) {
                                 if (app.capture_targets.empty()) {
                                   app.capture_targets = {monitor};
                                   app.chosen_target = monitor;
                                   app.encoders = {{settings::VideoCodec::H264, "nvh264enc", true}};
                                   app.transmit_dialog_open = true;
                                   ctx.memory().set(Id("transmit-advanced"), true);
                                   ctx.memory().set(Id("transmit-obs"), true);
                                   status.whip_token = session::WhipTokenStatus{
                                       secret, "https://sala.example/whip/abc", app.clock().now() + std::chrono::minutes(10)};
                                 }
                                 if (app.transmit_dialog_open) show_transmit_dialog(app, ctx, status, no_camera, machine);
                                 header_colour = ImGui::GetStyleColorVec4(ImGuiCol_Header);
                                 nodes = ctx.access().nodes;
                               }};
  auto shot = test::render_gallery_page(page, {.size = {800, 800}, .frames = 3});
  TAVIMO_REQUIRE_COMPONENT(shot.has_value(), "gallery window: " + (shot ? std::string() : shot.error()));
  const auto at = [&](float x, float y) { return shot->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)); };
  const auto node = [&](std::string_view label) -> const AccessNode* {
    for (const auto& n : nodes)
      if (n.label == label) return &n;
    return nullptr;
  };

  // The header band: ImGui's header colour over the dialog's body, right of its text.
  const AccessNode* header = node("Opções avançadas · 6 Mb/s · SDR");
  ASSERT_NE(header, nullptr);
  ASSERT_LT(header->rect.max.y, 800 - 64) << "the header is inside the visible body";
  // The body's own fill: between the colour row's label and its combo.
  const auto body = at(header->rect.min.x + 200, header->rect.max.y + 40);
  const auto band = at(header->rect.max.x - 12, header->rect.center().y);
  const auto blend = [&](float fg, int bg) {
    return static_cast<int>(std::lround(fg * 255 * header_colour.w + bg * (1 - header_colour.w)));
  };
  const std::uint32_t want_band = (std::uint32_t(blend(header_colour.x, body[0])) << 16) |
                                  (std::uint32_t(blend(header_colour.y, body[1])) << 8) |
                                  std::uint32_t(blend(header_colour.z, body[2]));
  EXPECT_TRUE(test::colour_near(band, want_band, 4));
  EXPECT_FALSE(test::colour_near(band, (std::uint32_t(body[0]) << 16) | (std::uint32_t(body[1]) << 8) | body[2], 4));

  // The primary "Gerar token WHIP" button: its fill at its left end, clear of the centred icon and label.
  const AccessNode* generate = node("Gerar configurações para OBS via WHIP");
  ASSERT_NE(generate, nullptr);
  EXPECT_TRUE(generate->enabled);
  ASSERT_LT(generate->rect.max.y, 800 - 64) << "the button is inside the visible body";
  const Color32 fill = theme::palette_color(theme::Palette::for_theme(Theme::Dark), 0x262A32);
  EXPECT_TRUE(test::colour_near(at(generate->rect.min.x + 8, generate->rect.center().y), test::rgb_code(fill)));

  // The token row: after "Mostrar", on its line, the bullets; the token nowhere in the record.
  const AccessNode* show = node("Mostrar");
  const AccessNode* bullets = node("••••••••••••••••");
  ASSERT_NE(show, nullptr);
  ASSERT_NE(bullets, nullptr);
  EXPECT_GT(bullets->rect.min.x, show->rect.max.x);
  EXPECT_LT(bullets->rect.min.y, show->rect.max.y);
  EXPECT_GT(bullets->rect.max.y, show->rect.min.y);
  for (const auto& n : nodes) EXPECT_EQ(n.label.find(secret), std::string::npos) << n.label;
  EXPECT_NE(node("O OBS 29.0.2 não tem saída WHIP: atualize para o 30 ou mais novo."), nullptr);
}

}  // namespace
}  // namespace tavimo::ui::transmit

/*
 * Checks which encoded layer a directly connected viewer is given. Pure functions come first: the
 * relay layer of a ladder, the version rule, and the reasons for refusing the light layer. The
 * session tests then call select_viewer_layer on one connection and look at two results, the
 * wanted layer stored in the connection and the status line added to the host. Since a line is
 * expected only when the choice changes, the count of lines shows whether a repeated call had an
 * effect.
 */
#include "app/capture/viewer_layer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/env.hpp"
#include "leg_host.hpp"

namespace tavimo::capture {
namespace {

using leg_testing::LegHost;
using Kind = LayerKind::Kind;

constexpr LayerKind kTop{Kind::Ladder, 0};
constexpr LayerKind kLight{Kind::Light, 0};

protocol::Layer layer(std::uint32_t height, std::uint32_t kbps) {
  // The width is 16:9 in whole numbers: 1080 gives 1920 and 720 gives 1280, but 480 gives 853,
  // rounded down.
  return {std::to_string(height), height * 16 / 9, height, kbps};
}

LightLayerPlan light_plan() {
  LightLayerPlan plan;
  plan.codec = settings::VideoCodec::H265;
  plan.fps = 30;
  plan.kbps = 2000;
  plan.scaled = true;
  plan.width = 1280;
  plan.height = 720;
  return plan;
}

LegLayers with_light() { return {{layer(1080, 6000)}, {}, light_plan()}; }
LegLayers ladder_of(std::vector<std::uint32_t> heights) {
  LegLayers out;
  for (auto h : heights) out.ladder.push_back(layer(h, 1000));
  // Rids are filled in for two or more layers, since a single layer is sent without simulcast.
  if (heights.size() >= 2)
    for (auto h : heights) out.rids.push_back(std::to_string(h));
  return out;
}

// A light layer wins when there is one. Otherwise the ladder must have a 720 layer below the top:
// with 720 on top there is nothing lower to use, and 480 is not taken in its place.
TEST(ViewerLayer, RelayLayerOfTheLeg) {
  EXPECT_EQ(relay_layer({layer(1080, 6000)}, true), kLight);
  EXPECT_EQ(relay_layer(ladder_of({1080, 720, 360}).ladder, false), (LayerKind{Kind::Ladder, 1}));
  EXPECT_EQ(relay_layer(ladder_of({720, 360}).ladder, false), std::nullopt);
  EXPECT_EQ(relay_layer(ladder_of({1080, 480}).ladder, false), std::nullopt);
}

TEST(ViewerLayer, VersionTest) {
  struct Case {
    const char* version;
    bool accepted;
  };
  // The lowest accepted version is 0.8.1, compared number by number, so 0.8.10 counts as newer. A
  // suffix after "-" or "+" is ignored, but there must be exactly three plain numbers: signs,
  // spaces, a leading "v", empty parts and a value of 2^64 are all rejected.
  const Case cases[] = {
      {"0.8.1", true},    {"0.8.1-beta", true}, {"1.0.0+7", true},  {"0.9.0", true},    {"0.8.10", true},
      {"0.8.0", false},   {"0.8", false},       {"0.8.1.2", false}, {"v0.9.0", false},  {"", false},
      {"0.7.99", false},  {"0..1", false},      {"0.8.1 ", false},  {"18446744073709551616.0.0", false},
      {"0.+8.1", false},  {"0.8.-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_switches_decoder(c.version), c.accepted) << c.version;
}

struct MemberCase {
  const char* name;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<protocol::ClientKind> client;
  bool same_payload = false;
  std::optional<std::string> refusal;  // none: accepted
};

TEST(ViewerLayer, LightChecksByClient) {
  const std::string old = " anterior à 0.8.1 não troca de decodificador no meio da conexão";
  // The version matters only for a native app whose decoder would have to change. Web and Android
  // pass whatever their version, and so does a viewer whose two payload types are equal. An app
  // with a missing or unreadable version is treated as too old.
  const MemberCase cases[] = {
      {"web platform", "web", std::nullopt, protocol::ClientKind::App, false, std::nullopt},
      {"android", "android", "0.1.0", protocol::ClientKind::App, false, std::nullopt},
      {"windows 0.8.1", "windows", "0.8.1", protocol::ClientKind::App, false, std::nullopt},
      {"windows 0.8.0", "windows", "0.8.0", protocol::ClientKind::App, false, "Windows 0.8.0" + old},
      {"equal payload types", "windows", "0.1.0", protocol::ClientKind::App, true, std::nullopt},
      {"browser without platform", std::nullopt, std::nullopt, protocol::ClientKind::Web, false, std::nullopt},
      {"app without platform", std::nullopt, "1.0.0", protocol::ClientKind::App, false, "app (versão ?)" + old},
      {"no version", "linux", std::nullopt, protocol::ClientKind::App, false, "Linux (versão ?)" + old},
      {"unreadable version", "linux", "v1.0.0", protocol::ClientKind::App, false, "Linux v1.0.0" + old},
  };
  for (const auto& c : cases) {
    session::MemberStatus m;
    m.session = protocol::SessionId{7};
    m.name = "Ana";
    m.platform = c.platform;
    m.version = c.version;
    m.client = c.client;
    // 102 is the light layer's payload type. With 96 for the main video the switch changes the
    // codec; with 102 for both it does not, so even 0.1.0 passes.
    ViewerLink link{true, c.same_payload ? std::optional<std::uint8_t>(102) : 96, 102};
    EXPECT_EQ(light_refusal(link, settings::VideoCodec::H265, m), c.refusal) << c.name;
  }
  EXPECT_EQ(light_refusal({true, 96, 102}, settings::VideoCodec::H265, std::nullopt), "cliente" + old);
  // Without a payload type for the light codec the viewer did not accept it. That reason comes
  // before the client's version, which would have refused this unknown member too.
  EXPECT_EQ(light_refusal({true, 96, std::nullopt}, settings::VideoCodec::H265, std::nullopt), "não aceitou H.265");
}

// One direct connection with epoch 5 to session 7, whose client is new enough for the light layer.
// Tests change the member or the connection before calling select().
class ViewerLayerSession : public ::testing::Test {
protected:
  ViewerLayerSession() {
    host.add_member(7, "Ana", "windows", "0.8.1");
    auto& d = core.direct.emplace_back();
    d.epoch = 5;
    d.viewer = protocol::SessionId{7};
  }
  session::DirectConnection& connection() { return core.direct.front(); }
  // Before a switch is requested `wanted_layer` is empty and the current layer counts as the
  // wanted one.
  LayerKind wanted() { return to_layer_kind(connection().wanted_layer.value_or(connection().layer)); }
  void select(const LegLayers& layers, ViewerLink link = {true, 96, 102}) {
    select_viewer_layer(host, core, 5, layers, link, nullptr);
  }

  LegHost host;
  session::TransmissionCore core;
};

TEST_F(ViewerLayerSession, RelayedViewerGetsTheLightLayerOnce) {
  select(with_light());
  EXPECT_EQ(wanted(), kLight);
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.lines[0], "conexão direta com Ana (7) por relay: camada leve 720p30, 2.0 Mb/s, H.265");
  select(with_light());
  EXPECT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(connection().layer, session::ViewerLayer{0});  // the writer switches it at a keyframe
}

TEST_F(ViewerLayerSession, OldWindowsClientStaysOnTop) {
  // Registers session 7 again; the expected text relies on this version replacing the 0.8.1 given
  // by the fixture.
  host.add_member(7, "Ana", "windows", "0.8.0");
  select(with_light());
  EXPECT_EQ(wanted(), kTop);
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.lines[0],
            "conexão direta com Ana (7) por relay fica na camada de cima: Windows 0.8.0 anterior à 0.8.1 não troca de "
            "decodificador no meio da conexão");
}

TEST_F(ViewerLayerSession, LadderRelayLayerAndHeightWishes) {
  const auto layers = ladder_of({1080, 720, 360});
  select(layers);
  EXPECT_EQ(wanted(), (LayerKind{Kind::Ladder, 1}));
  EXPECT_EQ(host.lines.back(), "conexão direta com Ana (7) por relay: camada 1 da escada");

  // The wish picks the smallest layer that reaches it: 720 is too low for 721, so the viewer gets
  // 1080, while a wish of 720 is met by layer 1. It also outranks the relay choice, as the link is
  // still relayed.
  connection().max_height = 721;
  select(layers);
  EXPECT_EQ(wanted(), kTop);
  EXPECT_EQ(host.lines.back(), "conexão direta com Ana (7) a pedido de quem assiste (721p): camada de cima");

  connection().max_height = 720;
  select(layers);
  EXPECT_EQ(wanted(), (LayerKind{Kind::Ladder, 1}));
  EXPECT_EQ(host.lines.back(), "conexão direta com Ana (7) a pedido de quem assiste (720p): camada 1 da escada");

  connection().max_height.reset();
  // With the wish gone and the link no longer relayed, no reason for a lower layer remains.
  select(layers, {false, 96, 102});
  EXPECT_EQ(wanted(), kTop);
  EXPECT_EQ(host.lines.back(), "conexão direta com Ana (7) de volta: camada de cima");
  EXPECT_EQ(host.lines.size(), 4u);
}

TEST_F(ViewerLayerSession, TopLayerOf720HasNoRelayLayer) {
  select(ladder_of({720, 360}));
  EXPECT_EQ(wanted(), kTop);
  EXPECT_TRUE(host.lines.empty());
}

TEST_F(ViewerLayerSession, UnknownEpochChangesNothing) {
  select_viewer_layer(host, core, 6, with_light(), {true, 96, 102}, nullptr);
  EXPECT_EQ(wanted(), kTop);
  EXPECT_TRUE(host.lines.empty());
}

TEST_F(ViewerLayerSession, TestSwitchIsExactlyLight) {
  // The accepted spelling comes last. The link is not relayed, so if "Light" or "1" had worked,
  // the light layer would have come from them; unlike the final value, they must have no effect.
  for (const char* value : {"Light", "1", "light"}) {
    ::setenv(std::string(kDirectLayerVariable).c_str(), value, 1);
    // Values read from the environment are remembered, so each change must be followed by this
    // call to be seen.
    core::env_forget_for_tests();
    select(with_light(), {false, 96, 102});
  }
  ::unsetenv(std::string(kDirectLayerVariable).c_str());
  // Variable and remembered value are cleared before the checks, so a failed assertion cannot
  // leave the setting behind for other tests.
  core::env_forget_for_tests();
  EXPECT_EQ(wanted(), kLight);
  ASSERT_EQ(host.lines.size(), 1u);
  EXPECT_EQ(host.lines[0], "conexão direta com Ana (7) (TAVIMO_TEST_DIRECT_LAYER): camada leve 720p30, 2.0 Mb/s, H.265");
}

}  // namespace
}  // namespace tavimo::capture

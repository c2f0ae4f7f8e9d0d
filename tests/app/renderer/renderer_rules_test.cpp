/*
 * Checks the decision functions of the renderer with plain values, without creating a window or a
 * GL context. Most rules are written as tables of inputs and expected answers, and a loop passes
 * each row to the function under test. The tests share no state and can run in any order.
 * Summaries and log lines are compared as whole strings, so a change of wording or field order has
 * to be made here as well.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/renderer/rules.hpp"

namespace tavimo::renderer {
namespace {

using F = TextureFormat;

// The float format gets its own entry, sRGB formats get Linear and the remaining ones Gamma. Only
// the sRGB rows expect a warning, and its text must name the format.
TEST(RendererRules, FragmentEntryFollowsTheFormat) {
  struct Case {
    F format;
    FragmentEntry entry;
    bool warns;
  } cases[] = {
      {F::Rgba16Float, FragmentEntry::Scrgb, false},   {F::Rgba8Unorm, FragmentEntry::Gamma, false},
      {F::Bgra8Unorm, FragmentEntry::Gamma, false},    {F::Rgb10a2Unorm, FragmentEntry::Gamma, false},
      {F::Bgra8UnormSrgb, FragmentEntry::Linear, true}, {F::Rgba8UnormSrgb, FragmentEntry::Linear, true},
      {F::Bc7RgbaUnormSrgb, FragmentEntry::Linear, true}, {F::Etc2Rgb8A1UnormSrgb, FragmentEntry::Linear, true},
      {F::AstcUnormSrgb, FragmentEntry::Linear, true},
  };
  for (const auto& c : cases) {
    auto choice = choose_fragment_entry(c.format);
    EXPECT_EQ(choice.entry, c.entry) << format_name(c.format);
    EXPECT_EQ(choice.warning.has_value(), c.warns) << format_name(c.format);
    if (choice.warning) {
      EXPECT_NE(choice.warning->find(format_name(c.format)), std::string::npos);
    }
  }
}

// A preferred format wins if it is offered. Otherwise a plain 8-bit format is taken even when an
// sRGB one is listed first, and sRGB only when nothing else is there. An empty offer gives
// nullopt, whatever was preferred.
TEST(RendererRules, TargetFormat) {
  std::vector<F> three{F::Bgra8Unorm, F::Rgba8Unorm, F::Rgba16Float};
  EXPECT_EQ(choose_target_format(three, F::Rgba16Float), F::Rgba16Float);
  EXPECT_EQ(choose_target_format(three, std::nullopt), F::Bgra8Unorm);
  std::vector<F> no_float{F::Rgba8UnormSrgb, F::Rgba8Unorm};
  EXPECT_EQ(choose_target_format(no_float, F::Rgba16Float), F::Rgba8Unorm);
  std::vector<F> only_srgb{F::Bgra8UnormSrgb};
  EXPECT_EQ(choose_target_format(only_srgb, std::nullopt), F::Bgra8UnormSrgb);
  EXPECT_EQ(choose_target_format({}, F::Rgba8Unorm), std::nullopt);
}

// Sets only what the ranking tests vary and leaves the other fields at their defaults. Passing
// false for presents makes an adapter that cannot show anything on the surface.
AdapterInfo adapter(AdapterBackend b, DeviceType t, std::string name, bool presents = true) {
  AdapterInfo a;
  a.backend = b;
  a.device_type = t;
  a.name = std::move(name);
  a.presents_to_surface = presents;
  return a;
}

// Backend counts for more than device type, so an integrated D3d12 adapter beats a discrete Vulkan
// one. A software device loses its backend's advantage, so "warp" falls behind the Gl adapter.
TEST(RendererRules, AdapterRanking) {
  using B = AdapterBackend;
  using T = DeviceType;
  struct Case {
    std::vector<AdapterInfo> adapters;
    // When true, adapters that cannot present are left out, so "blind" loses to a software device.
    // When false, the same list yields "blind".
    bool surface;
    std::string chosen;
  } cases[] = {
      {{adapter(B::Vulkan, T::IntegratedGpu, "i"), adapter(B::Vulkan, T::DiscreteGpu, "d")}, true, "d"},
      {{adapter(B::Vulkan, T::DiscreteGpu, "vk"), adapter(B::D3d12, T::IntegratedGpu, "dx")}, true, "dx"},
      {{adapter(B::D3d12, T::Cpu, "warp"), adapter(B::Gl, T::Other, "gl")}, true, "gl"},
      {{adapter(B::D3d12, T::DiscreteGpu, "blind", false), adapter(B::Gl, T::Cpu, "llvmpipe")}, true, "llvmpipe"},
      {{adapter(B::D3d12, T::DiscreteGpu, "blind", false), adapter(B::Gl, T::Cpu, "llvmpipe")}, false, "blind"},
      {{adapter(B::Gl, T::VirtualGpu, "first"), adapter(B::Gl, T::Other, "second")}, true, "first"},
  };
  for (const auto& c : cases) {
    auto chosen = choose_gpu_adapter(c.adapters, c.surface);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->name, c.chosen);
  }
  EXPECT_FALSE(choose_gpu_adapter({}, true).has_value());
}

TEST(RendererRules, AdapterFromGlAndSummary) {
  auto a = adapter_from_gl("Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)", "4.5 (Core Profile) Mesa 22.3.6");
  // The renderer string is what marks this adapter as a software device.
  EXPECT_EQ(a.device_type, DeviceType::Cpu);
  EXPECT_EQ(adapter_summary(a),
            "backend: Gl, device_type: Cpu, name: llvmpipe (LLVM 15.0.6, 256 bits), driver: Mesa, driver_info: 4.5 "
            "(Core Profile) Mesa 22.3.6, vendor: Mesa (0x10005), transient_saves_memory: false, limit_bucket: default");
  // The empty name and driver fields do not appear in the summary at all, rather than as empty
  // entries.
  AdapterInfo full = adapter(AdapterBackend::Vulkan, DeviceType::DiscreteGpu, "");
  full.vendor = 0x1234;
  full.device = 0x2C05;
  full.pci_bus_id = "0000:01:00.0";
  // A minimum of 0 does not hide the range, since the maximum is set: it prints as 0..=32.
  full.subgroup_min = 0;
  full.subgroup_max = 32;
  full.transient_saves_memory = true;
  EXPECT_EQ(adapter_summary(full),
            "backend: Vulkan, device_type: DiscreteGpu, vendor: Unknown (0x1234), device: 0x2C05, pci_bus_id: "
            "0000:01:00.0, subgroup_size: 0..=32, transient_saves_memory: true, limit_bucket: default");
  EXPECT_EQ(adapters_summary({}), "(none)");
  std::vector<AdapterInfo> two{adapter(AdapterBackend::Gl, DeviceType::Other, "a"),
                               adapter(AdapterBackend::Gl, DeviceType::Cpu, "b")};
  EXPECT_EQ(adapters_summary(two), "{" + adapter_summary(two[0]) + "}, {" + adapter_summary(two[1]) + "}");
  EXPECT_EQ(vendor_name(0x10DE), "NVIDIA");
}

// The texture limit is the smaller of 8,192 and what the adapter reports, so 16,384 becomes 8,192
// while 4,096 stays. 16-bit support is passed on unchanged.
TEST(RendererRules, DeviceDescriptionCapsTextures) {
  AdapterInfo a;
  a.max_texture_size = 16384;
  a.sixteen_bit_norm = true;
  EXPECT_EQ(ui_device_descriptor(a).max_texture_dimension_2d, 8192u);
  EXPECT_TRUE(ui_device_descriptor(a).sixteen_bit_norm);
  a.max_texture_size = 4096;
  a.sixteen_bit_norm = false;
  EXPECT_EQ(ui_device_descriptor(a).max_texture_dimension_2d, 4096u);
  EXPECT_FALSE(ui_device_descriptor(a).sixteen_bit_norm);
}

// Each failure maps to an action, a log level and an exact line. Timeout and Validation are the
// two that reach Warn, and neither touches the surface.
TEST(RendererRules, SurfaceFailureTable) {
  using A = SurfaceFailureAction;
  struct Case {
    SurfaceFailure failure;
    A action;
    LogLevel level;
    std::string line;
  } cases[] = {
      {SurfaceFailure::Occluded, A::Skip, LogLevel::Trace, "Skipping frame due to occlusion."},
      {SurfaceFailure::Outdated, A::Reconfigure, LogLevel::Trace, "Dropped frame with error: Outdated"},
      {SurfaceFailure::Lost, A::Recreate, LogLevel::Debug, "Dropped frame with error: Lost"},
      {SurfaceFailure::Timeout, A::Skip, LogLevel::Warn, "Dropped frame with error: Timeout"},
      {SurfaceFailure::Validation, A::Skip, LogLevel::Warn, "Dropped frame with error: Validation"},
  };
  for (const auto& c : cases) {
    auto d = default_surface_failure(c.failure);
    EXPECT_EQ(d.action, c.action) << c.line;
    EXPECT_EQ(d.level, c.level) << c.line;
    EXPECT_EQ(d.line, c.line);
  }
}

TEST(RendererRules, Scissors) {
  // Points are scaled first: (10, 20) to (30, 50) at 2 becomes (20, 40) to (60, 100). The box
  // holds origin and size, hence 40 wide and 60 high.
  EXPECT_EQ(scissor_of({10, 20, 30, 50}, 2.0f, 100, 100), (PixelBox{20, 40, 40, 60}));
  // Edges beyond the target are pulled back to it, including negative ones.
  EXPECT_EQ(scissor_of({-5, -5, 500, 500}, 1.0f, 100, 80), (PixelBox{0, 0, 100, 80}));
  EXPECT_EQ(scissor_of({200, 10, 300, 20}, 1.0f, 100, 100), std::nullopt);  // right of the target
  EXPECT_EQ(scissor_of({10, 10, 10, 20}, 1.0f, 100, 100), std::nullopt);   // no width
  // Turns a top-based y into GL's bottom-based one: 100 - 10 - 20 = 70.
  EXPECT_EQ(flipped_y(10, 20, 100), 70);
}

// Growth takes the larger of twice the old capacity and the need. 25,000 fits into the doubled
// 40,960, while 50,000 does not and is used as it is. An exact fit does not grow.
TEST(RendererRules, BufferGrowth) {
  EXPECT_EQ(grown_capacity(20'480, 25'000), 40'960u);
  EXPECT_EQ(grown_capacity(20'480, 50'000), 50'000u);
  EXPECT_EQ(grown_capacity(20'480, 20'480), 20'480u);
  EXPECT_EQ(grown_capacity(40'960, 100), 40'960u);  // never shrinks
}

TEST(RendererRules, IndicesOfALongListKeepTheirVertexOffset) {
  // A 70,000-vertex list: ImGui splits it into commands whose 16-bit indices restart at each VtxOffset.
  std::vector<std::uint16_t> tail{0, 1, 2, 65'535, 4'463};
  // The function writes through a bare pointer, so the caller provides room for as many entries as
  // there are indices.
  std::vector<std::uint32_t> out(tail.size());
  widen_indices(tail, 65'536 - 1'000, out.data());
  // The offset 64,536 is added in 32 bits. 65,535 + 64,536 = 130,071 would not fit into 16.
  EXPECT_EQ(out, (std::vector<std::uint32_t>{64'536, 64'537, 64'538, 130'071, 68'999}));
}

TEST(RendererRules, Premultiply) {
  // Red becomes 255 * 128 / 255 = 128, or 0x80, and alpha is kept. Opaque colours pass unchanged,
  // and alpha 0 clears every channel.
  EXPECT_EQ(premultiply_color(0x80'0000FFu), 0x80'000080u);  // half red
  EXPECT_EQ(premultiply_color(0xFF'102030u), 0xFF'102030u);
  EXPECT_EQ(premultiply_color(0x00'FFFFFFu), 0u);
}

TEST(RendererRules, OutsideTextureSizesAreRefused) {
  // A side equal to the limit is still accepted.
  EXPECT_EQ(texture_refusal(8192, 1, 8192 * 4, 8192), std::nullopt);
  EXPECT_TRUE(texture_refusal(9000, 1, 9000 * 4, 8192).has_value());
  EXPECT_TRUE(texture_refusal(1, 9000, 9000 * 4, 8192).has_value());
  // 4 * 4 * 4 is 64 bytes, so this image is one byte short.
  EXPECT_TRUE(texture_refusal(4, 4, 63, 8192).has_value());
  // Sides that overflow 32-bit arithmetic still need their whole byte count.
  EXPECT_TRUE(texture_refusal(65'536, 65'536, 0, 100'000).has_value());
}

// A row of four-byte pixels is rounded up to a multiple of 256: 4,000 becomes 4,096, 256 stays,
// and 4 becomes 256.
TEST(RendererRules, PaddedRows) {
  EXPECT_EQ(padded_bytes_per_row(1000), 4096u);
  EXPECT_EQ(padded_bytes_per_row(64), 256u);
  EXPECT_EQ(padded_bytes_per_row(1), 256u);
}

}  // namespace
}  // namespace tavimo::renderer

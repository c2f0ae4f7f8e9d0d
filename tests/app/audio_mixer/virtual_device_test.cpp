/*
 * Checks how a sink is recognised as the 7.1 virtual device, how several matches are ordered, and
 * when the repeated device step or the installer loads the sink module. Everything runs on a fake
 * sound server and a manual clock, so waits of seconds cost no real time. A device step takes its
 * state from the pass before it, and the ten-second limit between attempts depends on that, so the
 * order of passes and clock moves in each test matters. The installer shares its marker file with
 * the step: the marker lets a later pass load a sink that has gone.
 */
#include "app/audio_mixer/surround/device.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/audio_mixer/texts.hpp"
#include "tests/app/audio_mixer/surround_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavimo::audio_mixer {
namespace {

using namespace std::chrono_literals;

TEST(VirtualDeviceMask, ChannelMapsToSpeakerMasks) {
  // The mask is the sum of one bit per named channel: the six-channel map gives 0x3F, and the two
  // side channels add 0x600 to make 0x63F. One name without a speaker bit voids the whole mask, so
  // the "aux0" row gives 0 and not the 0x3 of its first two channels.
  const std::pair<std::vector<std::string>, std::uint32_t> cases[] = {
      {{"front-left", "front-right", "front-center", "lfe", "rear-left", "rear-right", "side-left", "side-right"}, 0x63F},
      {{"front-left", "front-right", "front-center", "lfe", "rear-left", "rear-right"}, 0x3F},
      {{"front-left", "front-right"}, 0x3},
      {{"front-left", "front-right", "aux0"}, 0},
      {{"mono"}, 0},
  };
  for (const auto& [map, mask] : cases) EXPECT_EQ(channel_mask_of(map), mask) << map.size() << " channels";
  // The fields are id, name, mask, rate and channel count. Eight channels alone are not enough:
  // the second value fails on its mask and the third only on its 44100 rate.
  EXPECT_TRUE((VirtualDevice{"a", kVirtualDeviceName, 0x63F, 48000, 8}.in_7_1()));
  EXPECT_FALSE((VirtualDevice{"a", kVirtualDeviceName, 0, 48000, 8}.in_7_1())) << "no mask";
  EXPECT_FALSE((VirtualDevice{"a", kVirtualDeviceName, 0x63F, 44100, 8}.in_7_1()));
}

TEST(VirtualDeviceMatch, DescriptionMustBeExact) {
  // The comparison is on the whole description and respects case, so a suffix such as " 2" or a
  // lower-case spelling is another device.
  const std::pair<std::string, bool> cases[] = {{kVirtualDeviceName, true},
                                                {std::string(kVirtualDeviceName) + " 2", false},
                                                {"steam streaming speakers", false},
                                                {"", false}};
  for (const auto& [description, matches] : cases) {
    platform::PulseSink s;
    s.name = "x";
    s.description = description;
    EXPECT_EQ(virtual_device_from_sink(s).has_value(), matches) << description;
  }
}

TEST(VirtualDeviceOrder, SevenOneFirstThenIdsBytewise) {
  test::FakeSurroundLayer layer;
  // The sinks are added out of order on purpose. The eight-channel one has the id that sorts last
  // yet must come first, and "a" must come before "ab" because a prefix sorts before the longer
  // id. The sink named "other" has eight channels but the wrong description, so it is left out.
  layer.add_sink("b_stereo", kVirtualDeviceName, 2);
  layer.add_sink("z_surround", kVirtualDeviceName, 8);
  layer.add_sink("ab", kVirtualDeviceName, 2);
  layer.add_sink("a", kVirtualDeviceName, 2);
  layer.add_sink("other", "Other", 8);
  auto found = find_virtual_device(layer);
  ASSERT_TRUE(found);
  std::vector<std::string> ids;
  for (const auto& d : *found) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z_surround", "a", "ab", "b_stereo"}));
  EXPECT_EQ(found->front().channel_mask, 0x63Fu);
  // With the server down the search gives a failure, not an empty list, which lets the device step
  // report the server's error instead of asking for an install.
  layer.up = false;
  EXPECT_FALSE(find_virtual_device(layer));
}

TEST(VirtualDeviceOrder, SinkArgumentsQuoteTheDescription) {
  // The description contains spaces, so it has its own single quotes inside the double-quoted
  // property list. Without them the value would end at the first space.
  EXPECT_EQ(surround_sink_arguments(),
            "sink_name=tavimo_surround format=float32le rate=48000 channels=8 channel_map=front-left,front-right,"
            "front-center,lfe,rear-left,rear-right,side-left,side-right "
            "sink_properties=\"device.description='Steam Streaming Speakers'\"");
}

// The device step on the fake server; the format read-back's pauses move the manual clock.
struct StepFixture {
  core::ManualClock clock;
  test::FakeSurroundLayer layer;
  DeviceStepState state;
  bool routes = false;
  std::filesystem::path marker;
  // Runs one step with the fixture's state carried over. The other inputs are handed over anew
  // each time, so a test can change routes or marker between passes. The sleep callback advances
  // the same clock the step reads, so its pauses show up in clock.now().
  DeviceStepResult pass() {
    return device_step(state, {layer, clock, [this](core::Duration d) { clock.advance(d); }, routes, marker});
  }
  // Loads the device with two channels, so it is found by name but is not in 7.1. This counts as
  // one load, which the totals in the tests include.
  void load_stereo_device() {
    auto loaded = layer.load_module(kSurroundModule, surround_sink_arguments(2));
    ASSERT_TRUE(loaded);
  }
};

TEST(SurroundDriverStep, NothingRoutedNeverChangesTheDevice) {
  StepFixture f;
  f.load_stereo_device();
  const int loads = f.layer.loads;
  // Each round moves the clock 11 s, past the ten-second limit, so only the missing route can be
  // what holds the step back.
  for (int i = 0; i < 3; ++i) {
    auto r = f.pass();
    EXPECT_FALSE(r.device);
    EXPECT_EQ(r.device_name, std::string(kVirtualDeviceName));
    EXPECT_EQ(r.message, std::string(texts::kOutOf71));
    EXPECT_TRUE(r.driver_package_found);
    f.clock.advance(11s);
  }
  EXPECT_EQ(f.layer.loads, loads);
}

TEST(SurroundDriverStep, RefreshAfterAFailedAttemptWaitsForTheTenSecondMark) {
  StepFixture f;
  f.load_stereo_device();
  f.layer.takes_7_1 = false;
  f.routes = true;
  // The ten seconds count from the start of the attempt. The read-back alone uses 3 s, so counting
  // from its end would put the next attempt at 13 s instead of 10 s.
  const core::Instant first = f.clock.now();
  auto r = f.pass();
  EXPECT_EQ(r.message, "Não foi possível pôr o dispositivo em 7.1: O dispositivo não aceitou o formato 7.1");
  EXPECT_EQ(f.clock.now() - first, 3s) << "read back for 3 s";
  EXPECT_EQ(f.layer.loads, 2);
  // With nothing routed, the request flag alone has to cause the next attempt. It stays set while
  // the limit holds and is cleared once the attempt is made.
  f.routes = false;
  f.clock.advance_to(first + 4s);
  f.state.format_requested = true;
  f.pass();
  EXPECT_EQ(f.layer.loads, 2) << "a refresh 4 s after the attempt waits";
  EXPECT_TRUE(f.state.format_requested);
  f.clock.advance_to(first + 9900ms);
  f.pass();
  EXPECT_EQ(f.layer.loads, 2);
  // The device takes the format from here on, so the third load succeeds and also clears the error
  // kept from the first attempt.
  f.layer.takes_7_1 = true;
  f.clock.advance_to(first + 10s);
  r = f.pass();
  EXPECT_EQ(f.layer.loads, 3) << "attempted at the 10 s mark";
  EXPECT_FALSE(f.state.format_requested);
  ASSERT_TRUE(r.device) << "success searches again";
  EXPECT_EQ(r.device->id, kSurroundSinkName);
  EXPECT_TRUE(r.device->in_7_1());
  EXPECT_FALSE(r.message);
  EXPECT_FALSE(f.state.format_error);
}

TEST(SurroundDriverStep, MissingDeviceAndMissingServer) {
  StepFixture f;
  auto r = f.pass();
  EXPECT_EQ(r.message, std::string(texts::kInstallDevice));
  EXPECT_FALSE(r.device_name);
  f.layer.up = false;
  r = f.pass();
  EXPECT_EQ(r.message, "Connection refused") << "the search's failure";
  EXPECT_FALSE(r.driver_package_found);
}

TEST(SurroundDriverStep, MarkerBringsOurSinkBackAtMostOncePerTenSeconds) {
  StepFixture f;
  ::tavimo::test::TempDir dir;
  f.marker = dir.path() / "surround-device";
  auto r = f.pass();
  EXPECT_EQ(f.layer.loads, 0) << "no marker, no load";
  // The clock has not moved since the pass without a marker, so this load also shows that a pass
  // which loads nothing does not start the ten seconds.
  std::ofstream(f.marker) << "1\n";
  r = f.pass();
  EXPECT_EQ(f.layer.loads, 1);
  ASSERT_TRUE(r.device) << "loaded again and found in 7.1";
  // Takes away the sink that was just loaded, the last in the list, as if it had vanished from the
  // server. The marker stays, so the step wants it back, but only 9 s and then 10 s after the
  // load.
  ASSERT_TRUE(f.layer.unload_module(*f.layer.sink_list.back().owner_module));
  f.clock.advance(9s);
  r = f.pass();
  EXPECT_EQ(f.layer.loads, 1) << "not twice within 10 s";
  EXPECT_FALSE(r.device);
  f.clock.advance(1s);
  r = f.pass();
  EXPECT_EQ(f.layer.loads, 2);
  EXPECT_TRUE(r.device);
}

TEST(SurroundDriverInstall, ExitCodesOnTheFakeServer) {
  ::tavimo::test::TempDir dir;
  // The "data" directory does not exist yet, so a successful install has to create it before it
  // can write the marker.
  const auto marker = dir.path() / "data" / "surround-device";
  core::ManualClock clock;
  auto sleep = [&](core::Duration d) { clock.advance(d); };
  {
    // Exit codes: 2 when the server cannot be reached, 1 when the module is refused, 3 when the
    // sink loads but does not take 7.1, 0 on success. Each block has a fresh server, but the
    // marker and the clock are shared.
    test::FakeSurroundLayer layer;
    layer.up = false;
    EXPECT_EQ(install_surround_driver({layer, clock, sleep, marker}), 2);
  }
  {
    test::FakeSurroundLayer layer;
    layer.refuse_load = "Module initialization failed";
    EXPECT_EQ(install_surround_driver({layer, clock, sleep, marker}), 1);
    // A marker left after a refused load would make the device step try to load a sink that was
    // never installed.
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  {
    test::FakeSurroundLayer layer;
    // The server makes the new sink its default here, and the installer has to put the earlier
    // default back.
    layer.grabs_default = true;
    EXPECT_EQ(install_surround_driver({layer, clock, sleep, marker}), 0);
    EXPECT_EQ(layer.default_name, "main") << "the default goes back";
    EXPECT_TRUE(std::filesystem::is_regular_file(marker));
    EXPECT_EQ(install_surround_driver({layer, clock, sleep, marker}), 0);
    EXPECT_EQ(layer.loads, 1) << "a second run loads nothing";
    EXPECT_EQ(layer.sink_list.size(), 2u);
  }
  {
    test::FakeSurroundLayer layer;
    layer.takes_7_1 = false;
    EXPECT_EQ(install_surround_driver({layer, clock, sleep, marker}), 3) << "7.1 refused";
  }
  {
    test::FakeSurroundLayer layer;
    EXPECT_TRUE(surround_device_present(layer, sleep) == false);
    ASSERT_TRUE(layer.load_module(kSurroundModule, surround_sink_arguments()));
    EXPECT_TRUE(surround_device_present(layer, sleep));
  }
}

}  // namespace
}  // namespace tavimo::audio_mixer

/*
 * Checks how GStreamer caps become a sorted list of camera modes, and how a device's properties
 * and modes become a camera description or nothing. The first tests call camera_modes_from_caps
 * directly. The later ones go through FakeDevice and camera_description, which also applies the
 * platform's device filter, the JPEG decoder flag and the choice of a default mode. The fixture
 * initialises GStreamer once for the suite, which has to happen before caps are built.
 */
#include "app/capture/cameras.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <map>

namespace tavimo::capture {
namespace {

using settings::CameraMode;

class CameraCaps : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  // Parses the text, reads the modes and releases the caps, since the tested function only borrows
  // them. A text that does not parse is reported and leaves a null, which must not reach
  // gst_caps_unref.
  static std::vector<CameraMode> modes(const char* caps_text) {
    GstCaps* caps = gst_caps_from_string(caps_text);
    EXPECT_NE(caps, nullptr) << caps_text;
    auto out = camera_modes_from_caps(caps);
    if (caps) gst_caps_unref(caps);
    return out;
  }
};

TEST_F(CameraCaps, ModesFromCapsTable) {
  // Modes come out tallest first and, at equal height, fastest first: the row with 480 lines
  // listed first still gives 1080 at 30, 1080 at 15, then 480 at 30. Rates are cut, not rounded,
  // so 30000/1001 (29.97) gives 29. A range gives one mode, while a list gives one for each rate.
  // The last value of a mode says whether it is JPEG.
  struct Case {
    const char* caps;
    std::vector<CameraMode> modes;
  } cases[] = {
      // One mode as raw and as JPEG: listed once, raw, whichever comes first.
      {"video/x-raw,width=1280,height=720,framerate=30/1; image/jpeg,width=1280,height=720,framerate=30/1",
       {{1280, 720, 30, false}}},
      {"image/jpeg,width=1280,height=720,framerate=30/1; video/x-raw,width=1280,height=720,framerate=30/1",
       {{1280, 720, 30, false}}},
      {"image/jpeg,width=1920,height=1080,framerate=30/1", {{1920, 1080, 30, true}}},
      // Ranges give their upper bound, capped at 60.
      {"video/x-raw,width=640,height=480,framerate=[5/1,120/1]", {{640, 480, 60, false}}},
      {"video/x-raw,width=640,height=480,framerate=[5/1,15/1]", {{640, 480, 15, false}}},
      {"video/x-raw,width=640,height=480,framerate={30/1,60/1}", {{640, 480, 60, false}, {640, 480, 30, false}}},
      {"video/x-raw,width=1920,height=1080,framerate=30000/1001", {{1920, 1080, 29, false}}},
      // A rate below 1 is dropped.
      {"video/x-raw,width=640,height=480,framerate=1/2", {}},
      // Equal heights and rates keep their caps order, whatever their widths.
      {"video/x-raw,width=960,height=720,framerate=30/1; video/x-raw,width=1280,height=720,framerate=30/1",
       {{960, 720, 30, false}, {1280, 720, 30, false}}},
      {"video/x-raw,width=640,height=480,framerate=30/1; video/x-raw,width=1920,height=1080,framerate=15/1;"
       "video/x-raw,width=1920,height=1080,framerate=30/1",
       {{1920, 1080, 30, false}, {1920, 1080, 15, false}, {640, 480, 30, false}}},
      // Skipped: no width, a negative height, another format name, a width range, no or another rate type.
      {"video/x-raw,height=480,framerate=30/1; video/x-raw,width=640,height=-1,framerate=30/1;"
       "video/x-bayer,width=640,height=480,framerate=30/1; video/x-raw,width=[1,100],height=480,framerate=30/1;"
       "video/x-raw,width=640,height=480; video/x-raw,width=640,height=480,framerate=30",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(modes(c.caps), c.modes) << c.caps;
}

TEST_F(CameraCaps, ListElementsThatAreNoFractionAreIgnored) {
  // Built by hand so that one framerate list can hold two fractions and a string. The string has
  // to be passed over without losing the two rates beside it.
  GstStructure* s = gst_structure_new("video/x-raw", "width", G_TYPE_INT, 320, "height", G_TYPE_INT, 240, nullptr);
  GValue list = G_VALUE_INIT;
  g_value_init(&list, GST_TYPE_LIST);
  for (int fps : {30, 60}) {
    GValue f = G_VALUE_INIT;
    g_value_init(&f, GST_TYPE_FRACTION);
    gst_value_set_fraction(&f, fps, 1);
    // The list takes over the value's contents, so there is no g_value_unset here. The same goes
    // for the string below.
    gst_value_list_append_and_take_value(&list, &f);
  }
  GValue text = G_VALUE_INIT;
  g_value_init(&text, G_TYPE_STRING);
  g_value_set_string(&text, "x");
  gst_value_list_append_and_take_value(&list, &text);
  // Ownership moves on step by step: the list into the structure, then the structure into the
  // caps. The single unref at the end therefore frees everything, and neither list nor s may be
  // freed separately.
  gst_structure_take_value(s, "framerate", &list);
  GstCaps* caps = gst_caps_new_full(s, nullptr);
  // The list names 30 before 60, so the order expected here comes from the sort.
  EXPECT_EQ(camera_modes_from_caps(caps), (std::vector<CameraMode>{{320, 240, 60, false}, {320, 240, 30, false}}));
  gst_caps_unref(caps);
}

// A hand-made device: properties, caps from a string, a display name.
class FakeDevice final : public CameraDeviceView {
public:
  // Only the pointer to the caps text is kept, so the text must outlive the device. The tests pass
  // string literals.
  FakeDevice(std::map<std::string, std::string> props, const char* caps, std::string name = "Cam")
      : props_(std::move(props)), caps_(caps), name_(std::move(name)) {}
  // A missing key gives nullopt and not an empty string, so a device without a path can be told
  // from one whose path is blank.
  std::optional<std::string> property(std::string_view key) const override {
    auto it = props_.find(std::string(key));
    if (it == props_.end()) return std::nullopt;
    return it->second;
  }
  // Each call parses a new caps object that belongs to the caller. A null text stands for a device
  // that reports no caps.
  GstCaps* caps() const override { return caps_ ? gst_caps_from_string(caps_) : nullptr; }
  std::string display_name() const override { return name_; }

private:
  std::map<std::string, std::string> props_;
  const char* caps_;
  std::string name_;
};

// Both modes are usable, so where a device with these caps is refused, the cause is its
// properties.
constexpr const char* kTwoModes =
    "video/x-raw,width=1920,height=1080,framerate=30000/1001; video/x-raw,width=1280,height=720,framerate=30/1";

TEST_F(CameraCaps, CameraDeviceFilterOnTheLinuxProfile) {
  // On the Linux profile a device needs the API name "v4l2", a path and at least one usable mode.
  // Each refused row breaks one of these, except the "mediafoundation" row, which is a complete
  // device of the other platform.
  struct Case {
    std::map<std::string, std::string> props;
    const char* caps;
    bool kept;
  } cases[] = {
      {{{"device.api", "v4l2"}, {"device.path", "/dev/video0"}}, kTwoModes, true},
      {{{"device.api", "v4l2"}}, kTwoModes, false},
      {{{"device.api", "mediafoundation"}, {"device.path", "\\\\?\\usb#vid"}}, kTwoModes, false},
      {{{"device.api", "V4L2"}, {"device.path", "/dev/video0"}}, kTwoModes, false},  // exact match only
      {{{"device.api", "v4l2"}, {"device.path", "/dev/video0"}}, nullptr, false},   // no caps
      {{{"device.api", "v4l2"}, {"device.path", "/dev/video0"}}, "video/x-bayer,width=1,height=1,framerate=1/1",
       false},  // no usable mode
  };
  // The second argument says that a JPEG decoder is available. It makes no difference here, as
  // none of these caps offer JPEG.
  for (const auto& c : cases)
    EXPECT_EQ(camera_description(FakeDevice(c.props, c.caps), true, element_profile::linux).has_value(), c.kept)
        << (c.caps ? c.caps : "no caps");
}

TEST_F(CameraCaps, CameraDescriptionOnTheWindowsProfile) {
  // The doubled backslashes are C++ escapes. The path has to reach the description unchanged.
  FakeDevice dev({{"device.api", "mediafoundation"}, {"device.path", "\\\\?\\usb#vid_046d"}}, kTwoModes, "Logi");
  auto cam = camera_description(dev, true, element_profile::windows);
  ASSERT_TRUE(cam);
  // 29.97 fps gives 29: the 30 fps mode of at most 1080 lines is the default.
  EXPECT_EQ(*cam, (CameraDevice{.path = "\\\\?\\usb#vid_046d",
                                .name = "Logi",
                                .modes = {{1920, 1080, 29, false}, {1280, 720, 30, false}},
                                .mode = {1280, 720, 30, false}}));
  // The same properties are accepted on the Linux profile, so the profile alone decides this
  // refusal.
  EXPECT_FALSE(camera_description(FakeDevice({{"device.api", "v4l2"}, {"device.path", "/dev/video0"}}, kTwoModes),
                                  true, element_profile::windows));
}

TEST_F(CameraCaps, CameraDefaultModeAndJpegAvailability) {
  std::map<std::string, std::string> v4l2{{"device.api", "v4l2"}, {"device.path", "/dev/video0"}};
  // Every mode above 1080 lines: the tallest, fastest one.
  auto tall = camera_description(FakeDevice(v4l2, "video/x-raw,width=3840,height=2160,framerate={30/1,60/1};"
                                                  "video/x-raw,width=2560,height=1440,framerate=60/1"),
                                 true, element_profile::linux);
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->mode, (CameraMode{3840, 2160, 60, false}));

  // JPEG modes need the decoder: a JPEG-only camera without it is not listed, a mixed one keeps raw modes.
  const char* jpeg_only = "image/jpeg,width=1280,height=720,framerate=30/1";
  // The two calls differ only in the decoder flag. Without a decoder no mode is left, and a camera
  // without modes has no description.
  EXPECT_TRUE(camera_description(FakeDevice(v4l2, jpeg_only), true, element_profile::linux));
  EXPECT_FALSE(camera_description(FakeDevice(v4l2, jpeg_only), false, element_profile::linux));
  // The JPEG mode is the taller one and would head the list, yet it must go when it cannot be
  // decoded.
  auto mixed = camera_description(
      FakeDevice(v4l2, "image/jpeg,width=1920,height=1080,framerate=30/1; video/x-raw,width=640,height=480,framerate=30/1"),
      false, element_profile::linux);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->modes, (std::vector<CameraMode>{{640, 480, 30, false}}));
}

}  // namespace
}  // namespace tavimo::capture

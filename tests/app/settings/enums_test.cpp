/*
 * Pins the words under which settings enumerations and the fullscreen monitor choice are stored. A
 * template walks the name table of one enumeration in both directions, and the tests then look for
 * the same words inside whole settings records, written and read back. The expected spellings are
 * literals, so renaming a stored word fails here even when writer and reader still agree with each
 * other.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/settings/enums.hpp"
#include "app/settings/settings.hpp"
#include "tests/app/settings/settings_support.hpp"

using namespace tavimo::settings;

namespace {

using tavimo::test::read_ok;

// Each variant written and parsed back gives the same variant, and a changed letter case is refused.
template <class E>
void check_round_trip(std::initializer_list<std::string_view> expected_names) {
  const auto& names = StoredNames<E>::names;
  // Stops when a name is added to or removed from the table without a change to the expected list,
  // before the loop pairs them by position.
  ASSERT_EQ(names.size(), expected_names.size());
  std::size_t i = 0;
  for (auto expected : expected_names) {
    // The position is taken as the enumerator's value, so the list must follow the declared order
    // and the values must run from 0 without gaps.
    E variant = static_cast<E>(i);
    EXPECT_EQ(stored_name(variant), expected);
    auto back = parse_stored_name<E>(expected);
    ASSERT_TRUE(back) << expected;
    EXPECT_EQ(*back, variant);
    std::string other_case(expected);
    // Flips just the first letter, turning "Dark" into "dark" and "auto" into "Auto". This needs a
    // name that begins with a letter.
    other_case[0] = static_cast<char>(std::isupper(other_case[0]) ? std::tolower(other_case[0]) : std::toupper(other_case[0]));
    auto refused = parse_stored_name<E>(other_case);
    ASSERT_FALSE(refused) << other_case;
    EXPECT_EQ(refused.error().declared_name, StoredNames<E>::declared);
    EXPECT_EQ(refused.error().found, other_case);
    // The error offers the full set of accepted names, not only the one that was refused.
    EXPECT_EQ(refused.error().accepted.size(), names.size());
    ++i;
  }
}

}  // namespace

TEST(StoredNames, EveryEnumerationRoundTripsItsSpellings) {
  check_round_trip<ThemeMode>({"Dark", "Light", "System"});
  check_round_trip<HdrOutput>({"auto", "off"});
  check_round_trip<Overlay>({"Off", "Compact", "Detailed"});
  check_round_trip<StatsCorner>({"TopRight", "TopLeft", "BottomRight", "BottomLeft"});
  check_round_trip<HostCursor>({"Auto", "Always", "Hidden"});
  check_round_trip<VideoCodec>({"H264", "H265", "Vp9", "Av1", "Vp8"});
  check_round_trip<TransmitMode>({"share", "remote_control"});
  check_round_trip<ColorPolicy>({"sdr", "preserve_hdr"});
  check_round_trip<MixerMode>({"Source", "Applications"});
  check_round_trip<CameraCorner>({"TopLeft", "TopRight", "BottomLeft", "BottomRight"});
  check_round_trip<OverlaySize>({"Small", "Medium", "Large"});
  // The declared name is not unique: two enumerations report "Mode" and two "Corner", so it cannot
  // serve to identify the type.
  EXPECT_EQ(StoredNames<TransmitMode>::declared, "Mode");
  EXPECT_EQ(StoredNames<MixerMode>::declared, "Mode");
  EXPECT_EQ(StoredNames<StatsCorner>::declared, "Corner");
  EXPECT_EQ(StoredNames<CameraCorner>::declared, "Corner");
}

// "TopLeft" is 1 for the statistics corner and 0 for the camera corner, so passing the number from
// one enumeration to the other would pick a different corner. Words from another enumeration and
// the C++ spelling "PreserveHdr" are refused too.
TEST(StoredNames, TheSameWordHasItsOwnPositionPerEnumeration) {
  EXPECT_EQ(static_cast<int>(*parse_stored_name<StatsCorner>("TopLeft")), 1);
  EXPECT_EQ(static_cast<int>(*parse_stored_name<CameraCorner>("TopLeft")), 0);
  EXPECT_FALSE(parse_stored_name<TransmitMode>("Source"));
  EXPECT_FALSE(parse_stored_name<MixerMode>("share"));
  EXPECT_FALSE(parse_stored_name<ColorPolicy>("PreserveHdr"));
}

TEST(StoredNames, SettingsWriteOnlyTheStoredName) {
  Settings s;
  s.theme = ThemeMode::Light;
  s.hdr_output = HdrOutput::Off;
  s.preset.mode = TransmitMode::RemoteControl;
  s.preset.color = ColorPolicy::PreserveHdr;
  s.preset.mixer.mode = MixerMode::Applications;
  s.stats_corner = StatsCorner::TopLeft;
  auto text = *write_settings_text(s);
  // The commas and parentheses around each piece make it match a whole field. A closing
  // parenthesis also fixes that field as the last one of its record.
  for (const char* piece : {",theme:Light,", ",hdr_output:off)", ",mode:remote_control,", ",color:preserve_hdr)",
                            "mode:Applications,", ",stats_corner:TopLeft,"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(read_ok(text), s);
}

TEST(FullscreenMonitorText, ChosenReadsInAnyKeyOrderWithExtraKeys) {
  FullscreenMonitor expected{FullscreenMonitor::Chosen{"DISPLAY2", "Dell", 2560, 1440}};
  // The same monitor three times: in written order, reversed, and with unknown keys, a nested
  // value and a trailing comma that the reader has to skip.
  for (const char* body : {R"((device:"DISPLAY2",name:"Dell",width:2560,height:1440))",
                           R"((height:1440,width:2560,name:"Dell",device:"DISPLAY2"))",
                           R"((device:"DISPLAY2",refresh:144,name:"Dell",width:2560,height:1440,extra:{"a":[1]},))"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(read_ok(std::string("(fullscreen_monitor:Chosen") + body + ")").fullscreen_monitor, expected);
  }
  Settings s;
  s.fullscreen_monitor = expected;
  auto text = *write_settings_text(s);
  // Whatever order was read, writing uses device, name, width, height.
  EXPECT_NE(text.find(R"(,fullscreen_monitor:Chosen(device:"DISPLAY2",name:"Dell",width:2560,height:1440),)"),
            std::string::npos);
  EXPECT_EQ(read_ok("(fullscreen_monitor:Window)").fullscreen_monitor,
            FullscreenMonitor{FullscreenMonitor::Window{}});
}

TEST(FullscreenMonitorText, ChosenNeedsItsWholeBody) {
  // Refused in turn: no body, a missing height, a repeated name, values without keys, two wrong
  // variant names, then a plain variant with parentheses, in lower case, or with a body.
  for (const char* value : {"Chosen", R"(Chosen(device:"d",name:"n",width:1))", R"(Chosen(device:"d",name:"n",width:1,height:2,name:"m"))",
                            R"(Chosen("d","n",1,2))", R"(Chosen2(device:"d",name:"n",width:1,height:2))",
                            R"(FullscreenMonitor(device:"d",name:"n",width:1,height:2))", "Primary()", "primary",
                            "Primary(x:1)"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(read_settings_text(std::string("(fullscreen_monitor:") + value + ")"));
  }
}

// Debug text is separate from the stored name: HdrOutput::Auto is stored as "auto" but shown as
// "Auto". An empty FullscreenMonitor means Primary.
TEST(DebugTexts, HdrOutputIsCapitalisedAndChosenShowsItsFields) {
  EXPECT_EQ(debug_text(HdrOutput::Auto), "Auto");
  EXPECT_EQ(debug_text(HdrOutput::Off), "Off");
  EXPECT_EQ(debug_text(FullscreenMonitor{}), "Primary");
  EXPECT_EQ(debug_text(FullscreenMonitor{FullscreenMonitor::Window{}}), "Window");
  EXPECT_EQ(debug_text(FullscreenMonitor{FullscreenMonitor::Chosen{"d", "n", 1, 2}}),
            R"(Chosen { device: "d", name: "n", width: 1, height: 2 })");
}

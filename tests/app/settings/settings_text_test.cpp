/*
 * Pins down the text form of the settings: the exact characters the writers give, and what reading
 * accepts, fills in, skips or refuses. Reads expected to succeed go through read_ok, while refused
 * texts go through fails_with, which hands the message back so that a test can look for the key or
 * record it names. The preset and camera overlay writers are also called alone, and their output
 * is then wrapped in a settings record, because every read here starts from a whole settings text.
 * The tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/settings/settings.hpp"
#include "tests/app/settings/settings_support.hpp"

using namespace tavimo::settings;

namespace {

// Adjacent raw literals join into one line without breaks. The `,)"` that ends a piece is a comma
// of the text followed by the end of the literal; in the last piece the first `)` closes the
// record itself. Changing a default, a key's spelling or the order of keys means changing this
// line too. Note that some variants are lower case in the text (share, sdr, auto) and others are
// not (Dark, Source).
constexpr std::string_view kDefaultLine =
    R"((url:"wss://sala.tavimo-app.net",room:"demo",preset:(mixer:(muted:false,mode:Source,volume:100,)"
    R"(applications:{},surround:false),codec:H264,fps:30,kbps:6000,height:None,audio:true,audio_kbps:96,)"
    R"(layers:true,mode:share,color:sdr),source_label:None,nickname:"",theme:Dark,ui_scale:100,)"
    R"(open_links_in_app:true,start_minimized:false,close_to_tray:true,tray_stop_watching:false,)"
    R"(show_cursor:true,camera_overlay:None,clip_seconds:30,clip_dir:"",clip_hotkey_own:"Ctrl+Alt+F10",)"
    R"(panic_hotkey:"Ctrl+Alt+F12",monitor_hotkey:"Ctrl+Alt+F7",trace_latency:false,vsync:false,)"
    R"(check_updates:true,discord_presence:true,show_sidebar:true,compact_mode:false,)"
    R"(experimental_120fps:false,low_latency_watch:false,auto_fullscreen_on_control:true,)"
    R"(capture_on_fullscreen:true,control_button_x:120.0,host_cursor:Auto,stats_overlay:Off,)"
    R"(stats_corner:TopRight,fullscreen_monitor:Primary,send_gamepad:true,p2p_direct:true,device_id:"",)"
    R"(hdr_output:auto))";

// Every stored value away from its default, so a field that is not written or read shows.
Settings everything_changed() {
  // A new stored field needs a line here, or the round trip would compare default with default and
  // miss its loss. The join token is left out because it is not stored; the test that needs one
  // sets it itself.
  Settings s;
  s.url = "ws://127.0.0.1:9000/x";
  // Quotes inside the value have to be escaped on writing, or the text would end the string early.
  s.room = "sala \"1\"";
  s.preset.mixer.muted = true;
  s.preset.mixer.mode = MixerMode::Applications;
  s.preset.mixer.volume = 255;
  // Inserted before "alpha" on purpose, so that the order of the written keys can be told from the
  // order of insertion.
  s.preset.mixer.applications["zeta.exe"] = Application{"Zeta", true, 40, false};
  s.preset.mixer.applications["alpha"] = Application{"Álpha", false, 255, true};
  s.preset.mixer.surround = true;
  s.preset.codec = VideoCodec::Av1;
  s.preset.fps = 120;
  // The largest 32-bit unsigned value; a reader going through a signed 32-bit integer would lose
  // it.
  s.preset.kbps = 4294967295u;
  s.preset.height = 1080;
  s.preset.audio = false;
  s.preset.audio_kbps = 0;
  s.preset.layers = false;
  s.preset.mode = TransmitMode::RemoteControl;
  s.preset.color = ColorPolicy::PreserveHdr;
  s.source_label = "Tela 1";
  s.nickname = "Zé";
  s.theme = ThemeMode::System;
  s.ui_scale = 1000;
  s.open_links_in_app = false;
  s.start_minimized = true;
  s.close_to_tray = false;
  s.tray_stop_watching = true;
  s.show_cursor = false;
  s.camera_overlay = CameraOverlay{"/dev/video0", "Câmera", CameraMode{1280, 720, 30, true},
                                   CameraCorner::BottomRight, OverlaySize::Large};
  s.clip_seconds = 90;
  s.clip_dir = "C:\\Users\\zé\\Clips";
  s.clip_hotkey_own = "F9";
  s.panic_hotkey = "F10";
  // The default is a real key combination, so an empty string must be written and read as a value
  // of its own, not taken for a missing key.
  s.monitor_hotkey = "";
  s.trace_latency = true;
  s.vsync = true;
  s.check_updates = false;
  s.discord_presence = false;
  s.show_sidebar = false;
  s.compact_mode = true;
  s.experimental_120fps = true;
  s.low_latency_watch = true;
  s.auto_fullscreen_on_control = false;
  s.capture_on_fullscreen = false;
  // Exactly representable in binary, so comparing with == after a trip through decimal digits is
  // sound.
  s.control_button_x = 87.5f;
  s.host_cursor = HostCursor::Hidden;
  s.stats_overlay = Overlay::Detailed;
  s.stats_corner = StatsCorner::BottomLeft;
  s.fullscreen_monitor = FullscreenMonitor{FullscreenMonitor::Chosen{"\\\\.\\DISPLAY2", "DELL U2720Q", 3840, 2160}};
  s.send_gamepad = false;
  s.p2p_direct = false;
  s.device_id = "0123456789abcdef0123456789abcdef";
  s.hdr_output = HdrOutput::Off;
  return s;
}

using tavimo::test::kDefaults;
using tavimo::test::read_ok;

// Returns the error's message for further checks. If the text reads after all, the test is marked
// failed and an empty string comes back, since asking a successful result for its error is
// undefined; the caller carries on with its other cases.
std::string fails_with(std::string_view text, TextErrorKind kind) {
  auto s = read_settings_text(text);
  EXPECT_FALSE(s) << text;
  if (s) return {};
  EXPECT_EQ(s.error().kind, kind) << text << "\n" << s.error().message;
  return s.error().message;
}

}  // namespace

// The whole text is compared, so spacing, key order and the spelling of each variant are part of
// what must stay the same. ASSERT stops the test before an empty result could be dereferenced.
TEST(SettingsText, DefaultsWriteTheExactLineAndReadBack) {
  auto text = write_settings_text(kDefaults);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultLine);
  EXPECT_EQ(kDefaultLine.find('\n'), std::string_view::npos);
  EXPECT_EQ(read_ok(*text), kDefaults);
  EXPECT_EQ(kDefaults.url.size(), 25u);
}

// Looks for both the token's value and its key, so neither a stored token nor an empty
// `join_token` entry would pass.
TEST(SettingsText, EveryFieldRoundTripsButTheJoinTokenIsNeverStored) {
  Settings s = everything_changed();
  s.join_token = "secret-token";
  auto text = write_settings_text(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("secret-token"), std::string::npos);
  EXPECT_EQ(text->find("join_token"), std::string::npos);
  Settings back = read_ok(*text);
  EXPECT_EQ(back.join_token, "");
  // What was read back cannot hold the token, so it is cleared here to let the comparison cover
  // the remaining fields.
  s.join_token.clear();
  EXPECT_EQ(back, s);
  // Applications come out in byte order of their keys, whatever the order of insertion.
  EXPECT_LT(text->find("\"alpha\":"), text->find("\"zeta.exe\":"));
  // Writing what was read gives the same bytes again, so repeated loading and saving does not
  // drift.
  EXPECT_EQ(*write_settings_text(back), *text);
}

// Neither an empty record nor its optional name changes anything: a missing key takes its default
// by itself, without affecting the keys that are present. Writing None or an empty string
// explicitly gives the same result as leaving those keys out.
TEST(SettingsText, MissingKeysTakeDefaults) {
  EXPECT_EQ(read_ok("()"), kDefaults);
  EXPECT_EQ(read_ok("Settings()"), kDefaults);
  Settings room_only;
  room_only.room = "x";
  EXPECT_EQ(read_ok(R"((room:"x"))"), room_only);
  EXPECT_EQ(read_ok(R"(Settings(room:"x"))"), room_only);
  EXPECT_EQ(read_ok(R"((room:"x",join_token:"t"))").join_token, "") << "an unknown key, dropped";
  Settings none;
  none.source_label = std::nullopt;
  EXPECT_EQ(read_ok("(source_label:None,camera_overlay:None,device_id:\"\")"), none);
}

// A skipped value can be of any shape tried here: nested records, lists, maps, characters,
// trailing commas. Keys are case-sensitive, so `Room` and `FPS` are unknown keys and not repeats
// of `room` and `fps`. The repeated `x` inside `extra` is no error either, as duplicates count
// only in records whose keys are known.
TEST(SettingsText, UnknownKeysAreSkippedWhateverTheirValue) {
  Settings s = read_ok(
      R"((future_number:-12.5e3,room:"x",future_record:Thing(a:[1,2,(b:'c')],d:{"k":None},e:Some(())),)"
      R"(future_list:[[],{},"t"],Room:"not room",preset:(codec:H264,fps:30,kbps:6000,FPS:1,extra:(x:1,x:2))))");
  EXPECT_EQ(s.room, "x");
  // Holds because the three required keys carry their default values in the text.
  EXPECT_EQ(s.preset, Preset{});
  auto again = write_settings_text(s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find("future"), std::string::npos);
  EXPECT_EQ(again->find("extra"), std::string::npos);
}

// The repeated value is identical, yet the read fails: a duplicate is judged by its key alone. The
// message names the key and the record it sits in.
TEST(SettingsText, ARepeatedKeyFailsTheWholeRecord) {
  auto message = fails_with(R"((room:"x",room:"x"))", TextErrorKind::DuplicateField);
  EXPECT_NE(message.find("`room`"), std::string::npos) << message;
  EXPECT_NE(message.find("Settings"), std::string::npos) << message;
  struct Case {
    const char* text;
    const char* record;
  } nested[] = {
      {"(preset:(codec:H264,fps:30,kbps:6000,fps:30))", "Preset"},
      {"(preset:(codec:H264,fps:30,kbps:6000,mixer:(volume:1,volume:1)))", "Config"},
      {R"((preset:(codec:H264,fps:30,kbps:6000,mixer:(applications:{"a":(name:"",name:"")}))))", "Application"},
      {R"((camera_overlay:Some((path:"",name:"",mode:(width:1,height:1,fps:1,jpeg:true,fps:2),corner:TopLeft,size:Small))))",
       "CameraMode"},
      {R"((fullscreen_monitor:Chosen(device:"",name:"",width:1,height:2,width:1)))", "Chosen"},
  };
  // Each text supplies the required keys of its record, leaving the repeat as the only thing
  // wrong. The expected names are those used in the text, such as `Config` for the mixer and
  // `Chosen` for a monitor.
  for (const auto& c : nested) {
    auto m = fails_with(c.text, TextErrorKind::DuplicateField);
    EXPECT_NE(m.find(c.record), std::string::npos) << m;
  }
}

// A record may go without a name, but a name that is given must match exactly, including its case.
// `Config` is right for the mixer and `MixerConfig` is not, so renaming a type in the code must
// not change the name accepted here.
TEST(SettingsText, RecordNamesMustMatchWhenPresent) {
  struct Case {
    const char* text;
    bool reads;
  } cases[] = {
      {"Settings()", true},
      {"Setting()", false},
      {"settings()", false},
      {"(preset:Preset(codec:H264,fps:30,kbps:6000))", true},
      {"(preset:Transmit(codec:H264,fps:30,kbps:6000))", false},
      {"(preset:(codec:H264,fps:30,kbps:6000,mixer:Config()))", true},
      {"(preset:(codec:H264,fps:30,kbps:6000,mixer:MixerConfig()))", false},
      {R"((preset:(codec:H264,fps:30,kbps:6000,mixer:(applications:{"a":Application()}))))", true},
      {R"((preset:(codec:H264,fps:30,kbps:6000,mixer:(applications:{"a":App()}))))", false},
      {R"((camera_overlay:Some(CameraOverlay(path:"",name:"",mode:CameraMode(width:1,height:1,fps:1,jpeg:true),corner:TopLeft,size:Small))))",
       true},
      {R"((camera_overlay:Some(Camera(path:"",name:"",mode:(width:1,height:1,fps:1,jpeg:true),corner:TopLeft,size:Small))))",
       false},
      {R"((camera_overlay:Some((path:"",name:"",mode:Mode(width:1,height:1,fps:1,jpeg:true),corner:TopLeft,size:Small))))",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = read_settings_text(c.text);
    EXPECT_EQ(s.has_value(), c.reads) << (s ? "" : s.error().message);
    // The kind is checked only where a refusal was expected; an unexpected one has already failed
    // above, with its message shown.
    if (!s && !c.reads) {
      EXPECT_EQ(s.error().kind, TextErrorKind::WrongRecordName) << s.error().message;
    }
  }
}

// Limits are tried one step outside the range: 4294967296 is 2^32 for a 32-bit field and 256 is
// one over what the volume holds. A number too large even for 64 bits is still out of range, not a
// type error. A bare word that matches no variant gives NoSuchVariant, while a quoted one gives
// InvalidType, even when spelled correctly. Optional values need `Some(...)`, so a plain 720 for
// the height is refused.
TEST(SettingsText, ValuesOfTheWrongKindOrRangeFail) {
  struct Case {
    const char* text;
    TextErrorKind kind;
  } cases[] = {
      {"(ui_scale:-1)", TextErrorKind::IntegerOutOfRange},
      {"(ui_scale:4294967296)", TextErrorKind::IntegerOutOfRange},
      {"(ui_scale:99999999999999999999999)", TextErrorKind::IntegerOutOfRange},
      {"(ui_scale:1.0)", TextErrorKind::InvalidType},
      {"(ui_scale:\"100\")", TextErrorKind::InvalidType},
      {"(vsync:\"true\")", TextErrorKind::InvalidType},
      {"(vsync:1)", TextErrorKind::InvalidType},
      {"(room:demo)", TextErrorKind::InvalidType},
      {"(source_label:\"x\")", TextErrorKind::InvalidType},
      {"(source_label:Some())", TextErrorKind::InvalidType},
      {"(source_label:Some(\"a\",\"b\"))", TextErrorKind::InvalidType},
      {"(theme:dark)", TextErrorKind::NoSuchVariant},
      {"(theme:\"Dark\")", TextErrorKind::InvalidType},
      {"(theme:ThemeMode)", TextErrorKind::NoSuchVariant},
      {"(hdr_output:Auto)", TextErrorKind::NoSuchVariant},
      {"(control_button_x:\"1\")", TextErrorKind::InvalidType},
      {"(preset:(codec:H264,fps:30,kbps:6000,mode:Share))", TextErrorKind::NoSuchVariant},
      {"(preset:(codec:H264,fps:30,kbps:6000,mixer:(volume:256)))", TextErrorKind::IntegerOutOfRange},
      {"(preset:(codec:H264,fps:30,kbps:6000,height:720))", TextErrorKind::InvalidType},
      {"(preset:(codec:H264,fps:30,kbps:6000,height:Some(4294967296)))", TextErrorKind::IntegerOutOfRange},
      {"(preset:(codec:H264,fps:30,kbps:6000,mixer:(applications:[])))", TextErrorKind::InvalidType},
      {"(preset:(codec:H264,fps:30,kbps:6000,mixer:(applications:{1:()})))", TextErrorKind::InvalidType},
      {"(preset:\"x\")", TextErrorKind::InvalidType},
  };
  for (const auto& c : cases) fails_with(c.text, c.kind);
  // Reading checks only that the number fits the field, so an unusual scale survives, up to the
  // 32-bit maximum.
  EXPECT_EQ(read_ok("(ui_scale:1000)").ui_scale, 1000u) << "clamped where used, not here";
  EXPECT_EQ(read_ok("(ui_scale:4294967295)").ui_scale, 4294967295u);
}

// The message uses the names of the text format, not those of the C++ types: the transmit mode is
// `enum Mode` and the statistics corner is `enum Corner`.
TEST(SettingsText, ErrorsDescribeTheExpectedValue) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"(preset:(codec:H264,fps:30,kbps:6000,mixer:1))", "struct Config"},
      {"(preset:(codec:H264,fps:30,kbps:6000,mode:\"share\"))", "enum Mode"},
      {"(preset:(codec:H264,fps:30,kbps:6000,color:1))", "enum ColorPolicy"},
      {"(stats_corner:\"TopLeft\")", "enum Corner"},
      {"(preset:(codec:\"H264\",fps:30,kbps:6000))", "enum VideoCodec"},
      {R"((camera_overlay:Some((path:"",name:"",mode:(width:1,height:1,fps:1,jpeg:true),corner:TopLeft,size:1))))",
       "enum OverlaySize"},
  };
  for (const auto& c : cases) {
    auto m = fails_with(c.text, TextErrorKind::InvalidType);
    EXPECT_NE(m.find(c.expected), std::string::npos) << m;
  }
  // An unknown variant is quoted in the message together with the accepted spellings, so someone
  // editing the file by hand can see what to write.
  auto m = fails_with("(theme:dark)", TextErrorKind::NoSuchVariant);
  EXPECT_NE(m.find("`dark`"), std::string::npos) << m;
  EXPECT_NE(m.find("ThemeMode"), std::string::npos) << m;
  EXPECT_NE(m.find("Dark, Light, System"), std::string::npos) << m;
}

TEST(PresetText, DefaultPresetIsTheGivenLine) {
  std::string out;
  write_preset(Preset{}, out);
  EXPECT_EQ(out,
            "(mixer:(muted:false,mode:Source,volume:100,applications:{},surround:false),codec:H264,fps:30,"
            "kbps:6000,height:None,audio:true,audio_kbps:96,layers:true,mode:share,color:sdr)");
  // The preset's own text fits unchanged as the value of `preset`, which ties the partial writer
  // to the full reader.
  EXPECT_EQ(read_ok("(preset:" + out + ")").preset, Preset{});
}

// The key reported is the first one missing in the order codec, fps, kbps, whatever the order in
// the text. With `(kbps:1,fps:1,...)` that is `codec`; with `()` all three are missing and `codec`
// is still the one named.
TEST(PresetText, RequiredKeysAreNamedInOrder) {
  struct Case {
    const char* preset;
    const char* missing;
  } cases[] = {
      {"()", "`codec`"},
      {"(fps:30,kbps:6000)", "`codec`"},
      {"(codec:H264)", "`fps`"},
      {"(codec:H264,fps:30)", "`kbps`"},
      {"(kbps:1,fps:1,mixer:(),height:None)", "`codec`"},
  };
  for (const auto& c : cases) {
    auto m = fails_with(std::string("(preset:") + c.preset + ")", TextErrorKind::MissingField);
    EXPECT_NE(m.find(c.missing), std::string::npos) << m;
    EXPECT_NE(m.find("Preset"), std::string::npos) << m;
  }
  // The three required keys are enough; everything else in the preset comes from the defaults.
  Preset minimal = read_ok("(preset:(codec:Vp8,fps:24,kbps:2500))").preset;
  Preset expected;
  expected.codec = VideoCodec::Vp8;
  expected.fps = 24;
  expected.kbps = 2500;
  EXPECT_EQ(minimal, expected);
}

// An empty application record is a valid entry with default values, and a partial one changes only
// what it mentions: "a" gets volume 255 and keeps the rest. The text gives "b" first, but writing
// puts "a" first.
TEST(PresetText, EmptyMixerAndApplicationRecordsReadAsDefaults) {
  auto s = read_ok(R"((preset:(codec:H264,fps:30,kbps:6000,mixer:(applications:{"b":(),"a":(volume:255)}))))");
  EXPECT_EQ(s.preset.mixer.volume, 100);
  EXPECT_FALSE(s.preset.mixer.muted);
  EXPECT_EQ(s.preset.mixer.mode, MixerMode::Source);
  EXPECT_FALSE(s.preset.mixer.surround);
  ASSERT_EQ(s.preset.mixer.applications.size(), 2u);
  EXPECT_EQ(s.preset.mixer.applications.at("b"), Application{});
  EXPECT_EQ(s.preset.mixer.applications.at("a").volume, 255);
  std::string out;
  write_mixer_config(s.preset.mixer, out);
  EXPECT_EQ(out,
            "(muted:false,mode:Source,volume:100,applications:{\"a\":(name:\"\",selected:false,volume:255,muted:false),"
            "\"b\":(name:\"\",selected:false,volume:100,muted:false)},surround:false)");
}

// Map keys are data, so a repeat overwrites the earlier entry, whereas a repeated field in a
// record fails the read.
TEST(PresetText, ARepeatedApplicationKeyKeepsTheLaterEntry) {
  auto s = read_ok(R"((preset:(codec:H264,fps:30,kbps:6000,mixer:(applications:{"a":(name:"1"),"a":(name:"2")}))))");
  ASSERT_EQ(s.preset.mixer.applications.size(), 1u);
  EXPECT_EQ(s.preset.mixer.applications.at("a").name, "2");
}

TEST(CameraOverlayText, WritesTheGivenFormAndReadsBack) {
  CameraOverlay o{"/dev/video0", "Cam", CameraMode{1280, 720, 30, true}, CameraCorner::BottomRight, OverlaySize::Small};
  std::string out;
  write_camera_overlay(o, out);
  EXPECT_EQ(out,
            "(path:\"/dev/video0\",name:\"Cam\",mode:(width:1280,height:720,fps:30,jpeg:true),corner:BottomRight,"
            "size:Small)");
  auto s = read_ok("(camera_overlay:Some(" + out + "))");
  ASSERT_TRUE(s.camera_overlay);
  EXPECT_EQ(*s.camera_overlay, o);
  // Zero sizes and rates are accepted at this stage, and an unknown key is skipped inside an
  // overlay as well. The zeros have to be spelled out because these keys have no fallback.
  auto zero = read_ok(R"((camera_overlay:Some((path:"",name:"",mode:(width:0,height:0,fps:0,jpeg:false),corner:TopLeft,size:Large,extra:[1]))))");
  ASSERT_TRUE(zero.camera_overlay);
  EXPECT_EQ(zero.camera_overlay->mode, CameraMode{});
}

// The overlay is all or nothing, unlike the mixer, whose keys may all be left out. In the second
// case path, name and mode are missing and `path` is named; in the last, the inner record lacks
// height and jpeg, so `height` is named along with `CameraMode`.
TEST(CameraOverlayText, EveryKeyIsRequiredAndTheFirstMissingIsNamed) {
  struct Case {
    const char* overlay;
    const char* missing;
    const char* record;
  } cases[] = {
      {R"((path:"",name:"",mode:(width:1,height:1,fps:1,jpeg:true),corner:TopLeft))", "`size`", "CameraOverlay"},
      {R"((size:Small,corner:TopLeft))", "`path`", "CameraOverlay"},
      {R"((path:"",mode:(width:1,height:1,fps:1,jpeg:true),corner:TopLeft,size:Small))", "`name`", "CameraOverlay"},
      {R"((path:"",name:"",mode:(width:1,fps:1),corner:TopLeft,size:Small))", "`height`", "CameraMode"},
  };
  for (const auto& c : cases) {
    auto m = fails_with(std::string("(camera_overlay:Some(") + c.overlay + "))", TextErrorKind::MissingField);
    EXPECT_NE(m.find(c.missing), std::string::npos) << m;
    EXPECT_NE(m.find(c.record), std::string::npos) << m;
  }
  // The key is present with a number in place of true or false, so this is a type error and not a
  // missing field.
  fails_with(R"((camera_overlay:Some((path:"",name:"",mode:(width:1,height:1,fps:1,jpeg:1),corner:TopLeft,size:Small))))",
             TextErrorKind::InvalidType);
}

/*
 * Checks the session helpers as plain functions: each test hands in a value or a status and
 * compares the returned limit, label or copied fields, with no session running. Tables pair an
 * input with its whole expected result, so a new parsing or naming rule is covered by a new row.
 * Two tests touch state shared by the whole process, an environment variable and the latency trace
 * flag. They put it back at their end, because later tests run in the same process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "app/decode/common/latency_trace.hpp"
#include "app/session/reception.hpp"
#include "app/session/session_utils.hpp"
#include "core/env.hpp"
#include "core/log.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;

// Outer white space is trimmed, one leading plus is accepted and the rest must be digits that fit
// 64 bits. Anything else gives the default of 600 seconds with from_env false, so a caller can
// tell a fallback from a chosen 600.
TEST(SessionUtils, ControlIdleLimitTable) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t seconds;
    bool from_env;
  };
  // The two longest rows sit on either side of the 64-bit limit: 18446744073709551615 is kept, and
  // one more overflows and falls back instead of being cut. Zero counts as a valid choice, not as
  // unset.
  const Case cases[] = {
      {std::nullopt, 600, false},
      {" 42 ", 42, true},
      {"+7", 7, true},
      {"0", 0, true},
      {"\t9\n", 9, true},
      {"", 600, false},
      {"+", 600, false},
      {"-5", 600, false},
      {"4s", 600, false},
      {"++4", 600, false},
      {"18446744073709551616", 600, false},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), true},
      {"\xff", 600, false},
  };
  for (const auto& c : cases) {
    auto limit = parse_control_idle_limit(c.value);
    EXPECT_EQ(limit.seconds, c.seconds) << c.value.value_or("<unset>");
    EXPECT_EQ(limit.from_env, c.from_env) << c.value.value_or("<unset>");
  }
  // The largest value saturates instead of wrapping into a short or negative duration.
  auto huge = parse_control_idle_limit("18446744073709551615").duration();
  // The bound is 876,000 hours, about a hundred years. Turned directly into a signed 64-bit count,
  // the largest value would become -1 second and fail here.
  EXPECT_GT(huge, std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(parse_control_idle_limit("42").duration(), 42s);
}

TEST(SessionUtils, ControlIdleLimitFromEnvLogsOnlyWhenValid) {
  core::log::Capture capture;
  ::setenv("TAVIMO_CONTROL_IDLE_SECS", " 42 ", 1);
  // Needed after each change of the variable, so that the next call reads the new value and not
  // one remembered from earlier.
  core::env_forget_for_tests();
  EXPECT_EQ(control_idle_limit_from_env(), (ControlIdleLimit{42, true}));
  auto lines = capture.find("limite de ociosidade do controle fixado pelo ambiente");
  ASSERT_EQ(lines.size(), 1u);
  // The field holds the parsed number, without the spaces that surround it in the variable.
  EXPECT_EQ(*lines[0].field("secs"), "42");
  capture.clear();
  ::setenv("TAVIMO_CONTROL_IDLE_SECS", "4s", 1);
  core::env_forget_for_tests();
  EXPECT_EQ(control_idle_limit_from_env(), (ControlIdleLimit{600, false}));
  // Searches for the single word rather than the whole sentence, so a rejected value may not log
  // any message containing it.
  EXPECT_TRUE(capture.find("limite").empty());
  ::unsetenv("TAVIMO_CONTROL_IDLE_SECS");
  core::env_forget_for_tests();
}

// Builds a member from just the fields a test cares about. The optional ones stay empty unless
// given, which is how the label and key tests express a missing client kind, platform, version or
// tag.
MemberStatus member_of(std::uint64_t id, std::string name, std::optional<protocol::ClientKind> client = std::nullopt,
                    std::optional<std::string> platform = std::nullopt, std::optional<std::string> version = std::nullopt,
                    std::optional<std::string> tag = std::nullopt) {
  MemberStatus m;
  m.session = SessionId{id};
  m.name = std::move(name);
  m.client = client;
  m.platform = std::move(platform);
  m.version = std::move(version);
  m.device_tag = std::move(tag);
  return m;
}

TEST(SessionUtils, MemberLabelsAndKeys) {
  using protocol::ClientKind;
  SessionStatus s;
  // Two members share id 3 to fix that the first match gives the label. Id 9 belongs to nobody,
  // and the label then falls back to the bare number.
  s.members = {member_of(3, "Ana"), member_of(3, "Outra"), member_of(5, "Bia")};
  EXPECT_EQ(member_label(s, SessionId{3}), "Ana (3)");
  EXPECT_EQ(member_label(s, SessionId{9}), "membro 9");

  struct PlatformCase {
    MemberStatus m;
    std::optional<std::string> label;
  };
  // Client kinds Web and Whip decide the label alone, so a Web member on "windows" is still
  // "navegador". For the others the platform is matched in exact lower case: "Windows" with an App
  // client gets the generic app label, and an unknown platform without a client kind gets no label
  // at all.
  const PlatformCase platforms[] = {
      {member_of(1, "a", ClientKind::Web, "windows", "1"), "navegador"},
      {member_of(1, "a", ClientKind::Whip), "OBS"},
      {member_of(1, "a", ClientKind::App, "windows", "0.8.5"), "Windows 0.8.5"},
      {member_of(1, "a", ClientKind::App, "macos"), "macOS (versão ?)"},
      {member_of(1, "a", std::nullopt, "linux", "2"), "Linux 2"},
      {member_of(1, "a", std::nullopt, "android"), "Android (versão ?)"},
      {member_of(1, "a", ClientKind::App, "web"), "navegador"},
      {member_of(1, "a", ClientKind::App, "Windows"), "app (versão ?)"},
      {member_of(1, "a", ClientKind::App), "app (versão ?)"},
      {member_of(1, "a", std::nullopt, "beos"), std::nullopt},
      {member_of(1, "a"), std::nullopt},
  };
  for (const auto& c : platforms) EXPECT_EQ(member_platform_label(c.m), c.label) << c.m.platform.value_or("-");

  // The device tag enters the key only together with a client kind, so one device in the app and
  // in the browser gives two keys, d1.app|Ana and d1.web|Ana. Without a kind the tag is ignored
  // and the name is used.
  EXPECT_EQ(member_identity_key(member_of(1, "Ana")), "nome:Ana|Ana");
  EXPECT_EQ(member_identity_key(member_of(1, "Ana", ClientKind::App, {}, {}, "d1")), "d1.app|Ana");
  EXPECT_EQ(member_identity_key(member_of(1, "Ana", ClientKind::Web, {}, {}, "d1")), "d1.web|Ana");
  EXPECT_EQ(member_identity_key(member_of(1, "Ana", std::nullopt, {}, {}, "d1")), "nome:Ana|Ana");
}

TEST(SessionUtils, WatchingListIsOrderedByStartStably) {
  auto [w, r] = make_status_cell();
  int repaints = 0;
  auto entry = [](std::uint64_t stream) {
    WatchedStream e;
    e.stream = stream;
    return e;
  };
  core::Instant t0{};
  // Streams 1 and 3 start at the same instant and must keep their input order, which gives 4, 2,
  // 1, 3. An unstable sort could swap the last two.
  publish_watching_list(w, [&] { ++repaints; },
                        {{t0 + 2s, entry(1)}, {t0 + 1s, entry(2)}, {t0 + 2s, entry(3)}, {t0, entry(4)}});
  auto s = r.get();
  ASSERT_EQ(s.watching.size(), 4u);
  EXPECT_EQ(s.watching[0].stream, 4u);
  EXPECT_EQ(s.watching[1].stream, 2u);
  EXPECT_EQ(s.watching[2].stream, 1u);
  EXPECT_EQ(s.watching[3].stream, 3u);
  // One repaint per published list, not one per entry.
  EXPECT_EQ(repaints, 1);
}

// The status holds a copy of the record, so every change to the record needs another
// copy_control_record call. An empty record must clear all three fields, or a revoked control
// would still show its old permissions.
TEST(SessionUtils, ControlRecordIsPublishedWithItsPermissionsAndClearedWithoutOne) {
  WatchedStream status;
  status.stream = 7;
  std::optional<WatchControlRecord> control = WatchControlRecord{};
  control->mode = ControlMode::Control;
  control->asked = true;
  copy_control_record(status, control);
  EXPECT_EQ(status.control, ControlMode::Control);
  // A default record gives permissions that are present with default values, which differs from
  // the empty optional expected after the revocation.
  EXPECT_EQ(status.control_permissions, protocol::ControlPermissions{});
  EXPECT_TRUE(status.control_asked);
  control->permissions = {.keyboard = false, .mouse = false, .gamepad = true};  // changed to gamepad only
  copy_control_record(status, control);
  EXPECT_EQ(status.control_permissions, (protocol::ControlPermissions{false, false, true}));
  control.reset();  // revoked
  copy_control_record(status, control);
  EXPECT_FALSE(status.control.has_value());
  EXPECT_FALSE(status.control_permissions.has_value());
  EXPECT_FALSE(status.control_asked);
}

// The flags come in the order keyboard, mouse, gamepad. The last two names are joined with " e "
// and earlier ones with a comma.
TEST(SessionUtils, Texts) {
  EXPECT_EQ(input_kinds_text(false, false, false), "nada");
  EXPECT_EQ(input_kinds_text(false, false, true), "joystick");
  EXPECT_EQ(input_kinds_text(true, true, false), "teclado e mouse");
  EXPECT_EQ(input_kinds_text(true, false, true), "teclado e joystick");
  EXPECT_EQ(input_kinds_text(true, true, true), "teclado, mouse e joystick");
  const std::uint32_t heights[] = {1080, 720, 360};
  EXPECT_EQ(layer_height_labels(heights), (std::vector<std::string>{"1080p", "720p", "360p"}));
}

TEST(SessionUtils, FiletimeToUnixMicros) {
  // A FILETIME counts ticks of 100 ns from 1601; this is its value at the start of 1970. Earlier
  // times clamp to 0, since the unsigned subtraction would otherwise wrap to a huge number.
  constexpr std::uint64_t epoch = 116'444'736'000'000'000ull;
  // The cast keeps the low 32 bits and the shift yields the high ones, in the argument order of
  // the function under test.
  auto split = [](std::uint64_t v) { return std::pair{static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)}; };
  auto [l0, h0] = split(epoch);
  EXPECT_EQ(filetime_to_unix_micros(l0, h0), 0u);
  auto [l1, h1] = split(epoch - 1);
  EXPECT_EQ(filetime_to_unix_micros(l1, h1), 0u);  // before 1970
  EXPECT_EQ(filetime_to_unix_micros(0, 0), 0u);
  auto [l2, h2] = split(epoch + 15'000'009);  // 1.5000009 s
  // 15,000,009 ticks divided by 10 give 1,500,000 microseconds; the remaining 9 ticks are dropped,
  // not rounded up.
  EXPECT_EQ(filetime_to_unix_micros(l2, h2), 1'500'000u);
  auto [l3, h3] = split(epoch + 17'000'000'000'000'000ull);
  EXPECT_EQ(filetime_to_unix_micros(l3, h3), 1'700'000'000'000'000ull);
}

TEST(SessionUtils, TelemetryEmitFollowsTheTraceFlag) {
  std::vector<std::string> seen;
  TelemetrySink sink = [&](std::string_view r) { seen.emplace_back(r); };
  // Set explicitly, so the result does not depend on what ran before.
  decode::set_latency_trace(false);
  telemetry_emit(sink, "{\"a\":1}");
  EXPECT_TRUE(seen.empty());
  decode::set_latency_trace(true);
  telemetry_emit(sink, "{\"a\":1}");
  decode::set_latency_trace(false);
  EXPECT_EQ(seen, std::vector<std::string>{"{\"a\":1}"});
}

}  // namespace
}  // namespace tavimo::session

/*
 * Turns raw session data into the values and Portuguese texts the room session shows, and passes
 * status changes on to shared state. The posting, publishing and pruning helpers work through the
 * StatusWriter and then call the repaint callback, which may be empty. The label and key builders
 * only read. Parsers and GStreamer readers signal unusable input by a fallback or an empty
 * optional. For audio, a message is checked first, then each field is reduced to its loudest
 * channel.
 */
#include "app/session/session_utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/decode/common/latency_trace.hpp"
#include "app/session/session_updates.hpp"
#include "app/session/texts.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/safe_text.hpp"
#include "core/utf8.hpp"

namespace tavimo::session {

namespace {
constexpr std::size_t kSessionLineLimit = 400;  // code points of one session line
}  // namespace

core::Duration ControlIdleLimit::duration() const {
  // The cast truncates to whole seconds, so converting max_secs back cannot overflow. The
  // comparison must come before the signed cast below, which is then in range.
  constexpr auto max_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(core::Duration::max()).count());
  if (seconds >= max_secs) return std::chrono::duration_cast<core::Duration>(std::chrono::seconds(max_secs));
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Any rejected input gives the default with from_env false, while an accepted "0" gives zero
// seconds with from_env true. Only one "+" is removed, so "++5" and "+ 5" are rejected.
ControlIdleLimit parse_control_idle_limit(std::optional<std::string_view> value) {
  ControlIdleLimit fallback;
  if (!value || !core::is_valid_utf8(*value)) return fallback;
  auto text = core::trim_white_space(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t secs = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With secs at
    // 1844674407370955161 a digit 5 still fits and reaches the 64-bit maximum, while a digit 6 is
    // rejected.
    if (secs > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    secs = secs * 10 + digit;
  }
  return {secs, true};
}

ControlIdleLimit control_idle_limit_from_env() {
  auto value = core::env_value(kControlIdleEnv);
  auto limit = parse_control_idle_limit(value ? std::optional<std::string_view>(*value) : std::nullopt);
  // An unusable value leaves from_env false, so it is not logged and acts like an unset variable.
  if (limit.from_env) core::log::info("limite de ociosidade do controle fixado pelo ambiente", {{"secs", limit.seconds}});
  return limit;
}

void post_session_line(StatusWriter& status, const Notifier& repaint_now, std::string text) {
  // Lines carry names and texts from the server: one of them must not make a line of megabytes.
  if (text.size() > kSessionLineLimit) text = core::capped_text(text, kSessionLineLimit);
  // Must precede the append, which moves the text away.
  core::log::info(text);
  status_append_line(status, std::move(text));
  if (repaint_now) repaint_now();
}

// The formats are checked only at run time: the texts must keep placeholders that fit a name and
// an id, or just an id, otherwise fmt throws.
std::string member_label(const SessionStatus& status, SessionId session) {
  for (const auto& m : status.members)
    if (m.session == session) return fmt::format(fmt::runtime(texts::kMemberLabel), m.name, session.value);
  return fmt::format(fmt::runtime(texts::kUnknownMember), session.value);
}

std::string member_label(const StatusWriter& status, SessionId session) {
  return status.read([&](const SessionStatus& s) { return member_label(s, session); });
}

// The client kind wins over the platform for Web and Whip. An unrecognised platform falls through
// to the App check, and without that the result is empty. For example, "linux" with version "1.2"
// gives "Linux 1.2".
std::optional<std::string> member_platform_label(const MemberStatus& member) {
  using protocol::ClientKind;
  if (member.client == ClientKind::Web) return std::string(texts::kPlatformBrowser);
  if (member.client == ClientKind::Whip) return std::string(texts::kPlatformObs);
  if (member.platform) {
    const auto& p = *member.platform;
    std::optional<std::string_view> name;
    if (p == "windows") name = "Windows";
    if (p == "android") name = "Android";
    if (p == "linux") name = "Linux";
    if (p == "macos") name = "macOS";
    if (p == "web") return std::string(texts::kPlatformBrowser);
    if (name) return member.version ? fmt::format("{} {}", *name, *member.version) : fmt::format("{} (versão ?)", *name);
  }
  if (member.client == ClientKind::App) return std::string("app (versão ?)");
  return std::nullopt;
}

// The name ends the key in both branches, so a rename changes the key even with a device tag.
// Without a tag or client kind, "Ana" gives "nome:Ana|Ana".
std::string member_identity_key(const MemberStatus& member) {
  std::string key;
  if (member.client && member.device_tag) {
    key = *member.device_tag + "." + std::string(protocol::wire_name(*member.client));
  } else {
    key = "nome:" + member.name;
  }
  return key + "|" + member.name;
}

void publish_watching_list(StatusWriter& status, const Notifier& repaint_now,
                           std::vector<std::pair<core::Instant, WatchedStream>> entries) {
  // Compares only the instants, so watches begun at the same instant keep their input order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<WatchedStream> watching;
  watching.reserve(entries.size());
  for (auto& e : entries) watching.push_back(std::move(e.second));
  status_set_watching(status, std::move(watching));
  if (repaint_now) repaint_now();
}

void prune_sent_control_requests(StatusWriter& status, const Notifier& repaint_now, core::Instant now,
                                 const std::vector<std::uint64_t>& watched) {
  // Checked first because the update wakes waiting readers even when it removes nothing.
  bool any = status.read([](const SessionStatus& s) { return !s.own_control_requests.empty(); });
  if (!any) return;
  status_prune_own_control_requests(status, now, watched);
  if (repaint_now) repaint_now();
}

std::string input_kinds_text(bool keyboard, bool mouse, bool gamepad) {
  std::vector<std::string_view> names;
  if (keyboard) names.push_back("teclado");
  if (mouse) names.push_back("mouse");
  if (gamepad) names.push_back("joystick");
  if (names.empty()) return "nada";
  std::string out(names.front());
  // Stops before the last name, which is joined with "e" below. Three names add ", mouse" here;
  // two names skip the loop.
  for (std::size_t i = 1; i + 1 < names.size(); ++i) out += fmt::format(", {}", names[i]);
  if (names.size() > 1) out = fmt::format("{} e {}", out, names.back());
  return out;
}

std::vector<std::string> layer_height_labels(std::span<const std::uint32_t> heights) {
  std::vector<std::string> out;
  out.reserve(heights.size());
  for (auto h : heights) out.push_back(fmt::format("{}p", h));
  return out;
}

std::uint64_t filetime_to_unix_micros(std::uint32_t low, std::uint32_t high) {
  constexpr std::uint64_t kEpochDelta = 116'444'736'000'000'000ull;  // 1601 to 1970 in 100 ns units
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  auto ticks = (static_cast<std::uint64_t>(high) << 32) | low;
  if (ticks < kEpochDelta) return 0;
  auto since = ticks - kEpochDelta;
  // Whole seconds and remainder are converted apart to keep the products small. For example,
  // 12,345,678 ticks give 1,000,000 plus 234,567 microseconds, the fraction cut off.
  return since / 10'000'000 * 1'000'000 + (since % 10'000'000) * 100 / 1000;
}

void telemetry_emit(const TelemetrySink& sink, std::string_view record) {
  // An empty sink is tested first, as calling it would throw.
  if (sink && decode::latency_trace_enabled()) sink(record);
}

// Null and non-double values are skipped, so positions in the result need not match channel
// numbers.
std::vector<double> double_values(std::span<const GValue* const> values) {
  std::vector<double> out;
  for (const GValue* v : values)
    if (v && G_VALUE_HOLDS_DOUBLE(v)) out.push_back(g_value_get_double(v));
  return out;
}

// The collected pointers borrow from the structure, which must stay alive and unchanged during the
// call. A missing field, another type or no doubles gives an empty result.
std::optional<float> structure_channel_max(const GstStructure* structure, const char* field) {
  const GValue* value = gst_structure_get_value(structure, field);
  if (!value) return std::nullopt;
  std::vector<const GValue*> items;
  // GValueArray is deprecated, but it is how the "level" element reports its channels.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(value, g_value_array_get_type())) {
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(value));
    for (guint i = 0; array && i < array->n_values; ++i) items.push_back(g_value_array_get_nth(array, i));
  } else if (GST_VALUE_HOLDS_LIST(value)) {
    for (guint i = 0; i < gst_value_list_get_size(value); ++i) items.push_back(gst_value_list_get_value(value, i));
  } else {
    return std::nullopt;
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  auto doubles = double_values(items);
  std::optional<double> best;
  for (double d : doubles) {
    // NaN is kept only until a number arrives, because comparisons with it are always false. NaN,
    // -20, -12 gives -12; NaN alone stays NaN.
    if (std::isnan(d)) {
      if (!best) best = d;
      continue;
    }
    if (!best || std::isnan(*best) || d > *best) best = d;
  }
  if (!best) return std::nullopt;
  return static_cast<float>(*best);
}

std::optional<AudioLevel> level_message_values(GstMessage* message) {
  if (!message || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT) return std::nullopt;
  const GstStructure* s = gst_message_get_structure(message);
  if (!s || !gst_structure_has_name(s, "level")) return std::nullopt;
  auto rms = structure_channel_max(s, "rms");
  auto peak = structure_channel_max(s, "peak");
  // Tests presence, not value, so a level of 0 dB passes. One missing field discards both.
  if (!rms || !peak) return std::nullopt;
  return AudioLevel{*rms, *peak};
}

}  // namespace tavimo::session

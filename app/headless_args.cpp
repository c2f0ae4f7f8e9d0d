/*
 * Turns the words after a command-line switch, and a few test environment variables, into option
 * structs whose defaults are already filled in. The parsers read by fixed position through arg_at,
 * so leaving off the tail of the command line gives defaults, but skipping a middle argument needs
 * some word in its place. The viewer parser cannot fail and falls back on bad text, while the
 * publisher parser stops at the first bad keyword or frame rate and hands back its message.
 * Environment access goes through an EnvLookup callable, so read_viewer_switches works with any
 * source of values.
 */
#include "app/headless_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "app/args.hpp"
#include "app/headless_texts.hpp"

namespace tavimo::app {
namespace {

// Positions count from 1: with three arguments, position 3 reads args[2], and positions 0 and 4
// give none.
std::optional<std::string> arg_at(std::span<const std::string> args, std::size_t position) {
  if (position == 0 || position > args.size()) return std::nullopt;
  return args[position - 1];
}

bool word_at(std::span<const std::string> args, std::size_t position, std::string_view word) {
  auto a = arg_at(args, position);
  return a && *a == word;
}

// The result is a view into the caller's text, which must outlive it. Text made only of white
// space ends empty, as both loops test for that first.
std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A keyword argument: absent gives the default; otherwise the lower-cased text must be one of the two words.
std::expected<bool, std::string> keyword(std::span<const std::string> args, std::size_t position,
                                         std::string_view on, std::string_view off, bool absent,
                                         const char* message) {
  auto a = arg_at(args, position);
  if (!a) return absent;
  const auto word = lowercase_arg(*a);
  if (word == on) return true;
  if (word == off) return false;
  // The message reaches here as a plain pointer, so fmt can check it only at run time; it needs
  // one placeholder, for the lower-cased word.
  return std::unexpected(fmt::format(fmt::runtime(message), word));
}

}  // namespace

ViewerArgs parse_viewer_args(std::span<const std::string> args) {
  ViewerArgs out;
  out.server = arg_at(args, 1).value_or(default_server_arg());
  out.room = arg_at(args, 2).value_or(default_room_arg());
  if (auto a = arg_at(args, 3)) out.stream = parse_u64_arg(*a);
  // Unreadable text gives the same 15 seconds as a missing argument.
  if (auto a = arg_at(args, 4)) out.seconds = parse_u64_arg(*a).value_or(15);
  // A "-" holds the place of the name, so that the flags behind it can be given without one.
  if (auto a = arg_at(args, 5); a && *a != "-") out.name = *a;
  // The three flags are compared exactly: "Mudo" leaves the flag false and reports nothing.
  out.mudo = word_at(args, 6, "mudo");
  out.controle = word_at(args, 7, "controle");
  out.controlar = word_at(args, 8, "controlar");
  return out;
}

std::expected<PublisherArgs, std::string> parse_publisher_args(std::span<const std::string> args) {
  using settings::VideoCodec;
  PublisherArgs out;
  out.server = arg_at(args, 1).value_or(default_server_arg());
  out.room = arg_at(args, 2).value_or(default_room_arg());
  if (auto a = arg_at(args, 3)) out.seconds = parse_u64_arg(*a).value_or(15);
  out.name = optional_text_arg(arg_at(args, 4));
  // Out-of-range rates are pulled to the nearest bound: 500 becomes 1000 and 200000 becomes
  // 100000, while unreadable text gives 6000.
  if (auto a = arg_at(args, 7)) out.kbps = std::clamp(parse_u32_arg(*a).value_or(6000), 1000u, 100000u);

  if (auto a = arg_at(args, 5)) {
    const auto word = lowercase_arg(*a);
    if (word == "h264" || word == "-") out.codec = VideoCodec::H264;
    else if (word == "h265") out.codec = VideoCodec::H265;
    else if (word == "vp9") out.codec = VideoCodec::Vp9;
    else if (word == "av1") out.codec = VideoCodec::Av1;
    else return std::unexpected(fmt::format(fmt::runtime(texts::kUnknownCodec), word));
  }
  auto audio = keyword(args, 6, "audio", "mudo", true, texts::kUnknownAudio);
  if (!audio) return std::unexpected(audio.error());
  out.audio = *audio;
  auto layers = keyword(args, 8, "camadas", "simples", true, texts::kUnknownLayers);
  if (!layers) return std::unexpected(layers.error());
  out.layers = *layers;
  // Position 10 is read before position 9 because the mode decides the highest frame rate allowed.
  auto mode = keyword(args, 10, "controle", "normal", false, texts::kUnknownMode);
  if (!mode) return std::unexpected(mode.error());
  out.controle = *mode;
  const std::uint32_t limit = out.controle ? 240 : 120;
  if (auto a = arg_at(args, 9)) {
    auto fps = parse_u32_arg_strict(*a);
    // Unlike the bit rate, a bad frame rate is refused, not clamped: 144 passes with "controle"
    // but fails in normal mode, where the limit is 120.
    if (!fps || *fps < 1 || *fps > limit) return std::unexpected(fmt::format(fmt::runtime(texts::kBadFps), *a, limit));
    out.fps = *fps;
  }
  auto colour = keyword(args, 11, "hdr", "sdr", false, texts::kUnknownColour);
  if (!colour) return std::unexpected(colour.error());
  out.hdr = *colour;
  return out;
}

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // The value is copied into a string, as a later change to the environment may invalidate
    // getenv's pointer. A variable set to nothing gives an empty string, not none.
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

ViewerSwitches read_viewer_switches(const EnvLookup& env, bool controlar) {
  const auto exactly_one = [&](const char* name) {
    auto v = env(name);
    return v && *v == "1";
  };
  ViewerSwitches out;
  out.keyhook = exactly_one("TAVIMO_TEST_KEYHOOK");
  if (auto v = env("TAVIMO_TEST_SYNTH_PAD")) {
    auto n = parse_u64_arg(trimmed(*v));
    // Anything outside 1 to 4 leaves the pad off; the viewer relies on this range when it indexes
    // its button table with n - 1.
    if (n && *n >= 1 && *n <= 4) out.synth_pad = static_cast<std::uint8_t>(*n);
  }
  if (auto v = env("TAVIMO_TEST_SWITCH_MONITOR_AT")) out.switch_monitor_at = parse_u64_arg(trimmed(*v));
  out.self_attack = exactly_one("TAVIMO_TEST_SELF_ATTACK");
  out.request_only = controlar && exactly_one("TAVIMO_TEST_REQUEST_ONLY");
  return out;
}

}  // namespace tavimo::app

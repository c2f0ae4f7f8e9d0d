/*
 * Checks which reason the mixer gives for being unavailable, using a probe with made-up answers,
 * and that the answer for the real machine stays the same between calls.
 */
#include "app/audio_mixer/availability.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tavimo::audio_mixer {
namespace {

AvailabilityProbe fake_probe(bool server, std::set<std::string> missing) {
  return {[server] { return server; },
          [missing = std::move(missing)](std::string_view f) { return !missing.contains(std::string(f)); }};
}

TEST(MixerAvailability, FirstReasonFound) {
  struct Case {
    bool server;
    std::set<std::string> missing;
    std::optional<std::string> expected;
  };
  // A missing server hides missing components, and of two missing ones level is named before
  // pulsesrc. A component the mixer does not need changes nothing.
  const Case cases[] = {
      {true, {}, std::nullopt},
      {false, {}, "Mixer requer o servidor de áudio PulseAudio em execução."},
      {false, {"opusenc"}, "Mixer requer o servidor de áudio PulseAudio em execução."},
      {true, {"audiodynamic"}, "Mixer indisponível: componente audiodynamic ausente."},
      {true, {"pulsesrc", "level"}, "Mixer indisponível: componente level ausente."},
      {true, {"pulsesrc"}, "Mixer indisponível: componente pulsesrc ausente."},
      {true, {"wasapi2src"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mixer_availability(fake_probe(c.server, c.missing)), c.expected);
}

// The result depends on the machine, so the calls are compared only with each other.
TEST(MixerAvailability, ComputedOncePerProcess) {
  bool first = mixer_available();
  EXPECT_EQ(mixer_available(), first);
  EXPECT_EQ(first, !mixer_availability().has_value());
}

}  // namespace
}  // namespace tavimo::audio_mixer

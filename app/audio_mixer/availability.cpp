/*
 * Asks the sound server first, then looks up the elements of kMixerElements in order, and returns
 * the text for the first check that fails. The checks arrive through a probe, so the same decision
 * can run on substitutes.
 */
#include "app/audio_mixer/availability.hpp"

#include <fmt/format.h>
#include <gst/gst.h>

#include "app/audio_mixer/texts.hpp"
#include "platform/pulse_client.hpp"

namespace tavimo::audio_mixer {

AvailabilityProbe system_availability_probe() {
  return {
      [] { return platform::pulse_server_running(); },
      [](std::string_view factory) {
        // The element registry can't be searched before GStreamer is initialised.
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        std::string name(factory);
        GstElementFactory* f = gst_element_factory_find(name.c_str());
        if (!f) return false;
        gst_object_unref(f);
        return true;
      },
  };
}

std::optional<std::string> mixer_availability(const AvailabilityProbe& probe) {
  if (!probe.server_answers()) return std::string(texts::kMixerNeedsPulse);
  for (auto factory : kMixerElements)
    if (!probe.has_element(factory)) return fmt::format(texts::kMixerMissingElement, factory);
  return std::nullopt;
}

std::optional<std::string> mixer_availability() { return mixer_availability(system_availability_probe()); }

bool mixer_available() {
  // A server that starts or stops later doesn't change this answer.
  static const bool available = !mixer_availability().has_value();
  return available;
}

}  // namespace tavimo::audio_mixer

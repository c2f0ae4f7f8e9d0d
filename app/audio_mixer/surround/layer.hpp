#pragma once
// What the surround side asks of the sound server: sinks, modules, the default sink and sink-inputs.
// PulseAudio in the program (one connection, made again when it dropped), a fake in tests.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pulse_client.hpp"

namespace tavimo::audio_mixer {

class SurroundLayer {
public:
  virtual ~SurroundLayer() = default;
  // Whether a server answers now (connecting when needed).
  virtual bool server_answers() = 0;
  virtual std::expected<std::vector<platform::PulseSink>, std::string> sinks() = 0;
  virtual std::expected<std::vector<platform::PulseModule>, std::string> modules() = 0;
  virtual std::expected<std::vector<platform::PulseSinkInput>, std::string> sink_inputs() = 0;
  virtual std::expected<std::string, std::string> default_sink() = 0;
  virtual std::expected<void, std::string> set_default_sink(std::string_view sink) = 0;
  virtual std::expected<std::uint32_t, std::string> load_module(std::string_view name, std::string_view arguments) = 0;
  virtual std::expected<void, std::string> unload_module(std::uint32_t index) = 0;
  virtual std::expected<void, std::string> move_sink_input(std::uint32_t sink_input, std::string_view sink) = 0;
  // The server's remembered output of the stream's application (stream-restore) is cleared, so it follows
  // the default again; nothing to do where the server does not offer it.
  virtual std::expected<void, std::string> forget_stream_device(const platform::PulseSinkInput&) { return {}; }
};

// Over the server PULSE_SERVER or the user's runtime folder names; `client_name` as the server lists it.
std::unique_ptr<SurroundLayer> pulse_surround_layer(std::string client_name = "tavimo-app surround");

}  // namespace tavimo::audio_mixer

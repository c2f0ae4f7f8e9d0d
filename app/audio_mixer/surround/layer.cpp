/*
 * Answers the surround side's questions and orders over one PulseAudio connection, opened at the
 * first call and kept for later ones. The calls pass through with(), which gets a live connection
 * from connection() or hands back the connect error without running the request. Nothing here
 * takes a lock, so calls must not overlap between threads.
 */
#include "app/audio_mixer/surround/layer.hpp"

namespace tavimo::audio_mixer {
namespace {

class PulseSurroundLayer final : public SurroundLayer {
public:
  explicit PulseSurroundLayer(std::string name) : name_(std::move(name)) {}

  bool server_answers() override { return connection().has_value(); }

  std::expected<std::vector<platform::PulseSink>, std::string> sinks() override {
    return with([](platform::PulseConnection& c) { return c.sinks(); });
  }
  std::expected<std::vector<platform::PulseModule>, std::string> modules() override {
    return with([](platform::PulseConnection& c) { return c.modules(); });
  }
  std::expected<std::vector<platform::PulseSinkInput>, std::string> sink_inputs() override {
    return with([](platform::PulseConnection& c) { return c.sink_inputs(); });
  }
  std::expected<std::string, std::string> default_sink() override {
    return with([](platform::PulseConnection& c) -> std::expected<std::string, std::string> {
      auto info = c.server_info();
      if (!info) return std::unexpected(info.error());
      return info->default_sink;
    });
  }
  std::expected<void, std::string> set_default_sink(std::string_view sink) override {
    return with([&](platform::PulseConnection& c) { return c.set_default_sink(sink); });
  }
  std::expected<std::uint32_t, std::string> load_module(std::string_view name, std::string_view arguments) override {
    return with([&](platform::PulseConnection& c) { return c.load_module(name, arguments); });
  }
  std::expected<void, std::string> unload_module(std::uint32_t index) override {
    return with([&](platform::PulseConnection& c) { return c.unload_module(index); });
  }
  std::expected<void, std::string> move_sink_input(std::uint32_t sink_input, std::string_view sink) override {
    return with([&](platform::PulseConnection& c) { return c.move_sink_input(sink_input, sink); });
  }

  // Two cases count as success without touching the server's memory: a stream that gives no key,
  // and a server with no remembered device for the key.
  std::expected<void, std::string> forget_stream_device(const platform::PulseSinkInput& input) override {
    const std::string key = platform::stream_restore_key(input);
    if (key.empty()) return {};
    return with([&](platform::PulseConnection& c) -> std::expected<void, std::string> {
      if (!c.restored_device(key)) return {};  // the server does not remember outputs
      return c.clear_restored_device(key);
    });
  }

private:
  // The pointer is borrowed from pulse_ and holds until a later call finds the connection dropped.
  // The old connection is released before the new attempt, so a failed connect leaves pulse_ null
  // and the next call tries again.
  std::expected<platform::PulseConnection*, std::string> connection() {
    if (pulse_ && pulse_->connected()) return pulse_.get();
    pulse_.reset();
    auto c = platform::PulseConnection::connect(name_);
    if (!c) return std::unexpected(c.error());
    pulse_ = std::move(*c);
    return pulse_.get();
  }

  // The return type is that of `call`, which must be an expected with a string error so the
  // connect error fits in it. A request that fails midway is not repeated; the reconnect comes
  // with the next call.
  template <class F>
  auto with(F&& call) -> decltype(call(std::declval<platform::PulseConnection&>())) {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    return call(**c);
  }

  // Kept for the whole life of the layer because each reconnect needs it again.
  std::string name_;
  std::unique_ptr<platform::PulseConnection> pulse_;
};

}  // namespace

std::unique_ptr<SurroundLayer> pulse_surround_layer(std::string client_name) {
  return std::make_unique<PulseSurroundLayer>(std::move(client_name));
}

}  // namespace tavimo::audio_mixer

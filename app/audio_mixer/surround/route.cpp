/*
 * Moves the streams of whole processes between sinks and remembers which process belongs on which
 * sink. Both set_app_endpoint() and follow() work through move_all(), which skips streams already
 * in place, so repeating them is cheap. Streams opened after a route was set are moved only when
 * follow() is called, so the owner has to call it regularly.
 */
#include "app/audio_mixer/surround/route.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/audio_mixer/texts.hpp"

namespace tavimo::audio_mixer {
namespace {

class LayerAppRouting final : public AppRouting {
public:
  explicit LayerAppRouting(SurroundLayer& layer) : layer_(layer) {}

  std::expected<void, std::string> available() override {
    // The default sink is asked for only as a probe; its name is dropped.
    auto d = layer_.default_sink();
    if (!d) return std::unexpected(d.error());
    return {};
  }

  std::expected<void, std::string> set_app_endpoint(std::uint32_t pid, const std::optional<std::string>& sink) override {
    auto moved = move_all(pid, sink);
    // Recorded even when a move failed, so follow() tries again.
    if (sink) routed_[pid] = *sink;
    else routed_.erase(pid);
    // Only a successful return to the default clears the remembered outputs, and after the moves,
    // since a move may itself be remembered. Failures here do not change the result.
    if (moved && !sink)
      if (auto inputs = layer_.sink_inputs())
        for (const auto& i : *inputs)
          if (i.pid == pid) (void)layer_.forget_stream_device(i);
    return moved;
  }

  std::expected<std::string, std::string> get_app_endpoint(std::uint32_t pid) override {
    auto inputs = layer_.sink_inputs();
    if (!inputs) return std::unexpected(inputs.error());
    // The first stream found stands for the whole process, even if others play elsewhere.
    auto input = std::find_if(inputs->begin(), inputs->end(), [&](const auto& i) { return i.pid == pid; });
    if (input == inputs->end()) return std::unexpected(fmt::format(fmt::runtime(texts::kNoAudioStream), pid));
    auto sinks = layer_.sinks();
    if (!sinks) return std::unexpected(sinks.error());
    auto fallback = layer_.default_sink();
    if (!fallback) return std::unexpected(fallback.error());
    for (const auto& s : *sinks)
      if (s.index == input->sink) return s.name == *fallback ? std::string() : s.name;
    return std::unexpected(fmt::format(fmt::runtime(texts::kNoAudioStream), pid));
  }

  void follow() override {
    for (const auto& [pid, sink] : routed_) (void)move_all(pid, sink);
  }

  std::vector<std::uint32_t> pids_on(const std::string& sink) override {
    std::vector<std::uint32_t> out;
    auto index = sink_index(sink);
    auto inputs = layer_.sink_inputs();
    if (!index || !inputs) return out;
    // Streams of processes 12, 0, 12 and 7 on the sink give {12, 7}. A failed query gives an empty
    // list, just as an unused sink does.
    for (const auto& i : *inputs)
      if (i.sink == *index && i.pid && *i.pid != 0 && std::find(out.begin(), out.end(), *i.pid) == out.end())
        out.push_back(*i.pid);
    return out;
  }

private:
  std::optional<std::uint32_t> sink_index(const std::string& name) {
    auto sinks = layer_.sinks();
    if (!sinks) return std::nullopt;
    for (const auto& s : *sinks)
      if (s.name == name) return s.index;
    return std::nullopt;
  }

  std::expected<void, std::string> move_all(std::uint32_t pid, const std::optional<std::string>& sink) {
    std::string target;
    if (sink) {
      target = *sink;
    } else {
      auto d = layer_.default_sink();
      if (!d) return std::unexpected(d.error());
      target = *d;
    }
    // Without an index nothing can be skipped as already in place; the moves are still tried by
    // name and the server's answer counts.
    auto index = sink_index(target);
    auto inputs = layer_.sink_inputs();
    if (!inputs) return std::unexpected(inputs.error());
    std::optional<std::string> failure;
    for (const auto& i : *inputs) {
      if (i.pid != pid || (index && i.sink == *index)) continue;
      // Later streams are still moved after a failure, and the first failure text is reported. A
      // process without streams succeeds.
      if (auto r = layer_.move_sink_input(i.index, target); !r && !failure) failure = r.error();
    }
    if (failure) return std::unexpected(*failure);
    return {};
  }

  SurroundLayer& layer_;
  // An entry stays until set_app_endpoint() is called for its process without a sink.
  std::map<std::uint32_t, std::string> routed_;
};

}  // namespace

std::unique_ptr<AppRouting> layer_app_routing(SurroundLayer& layer) { return std::make_unique<LayerAppRouting>(layer); }

}  // namespace tavimo::audio_mixer

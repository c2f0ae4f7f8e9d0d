/*
 * Answers the SurroundLayer calls from public vectors that a test may also edit directly. Loading
 * a module reads the sink's name and channel count from the argument string, adds the sink and
 * ties it to the module through owner_module; unloading follows that tie to move the streams away
 * and remove the sink. Sinks and modules draw their indexes from one counter that starts at 1, so
 * 0 matches none of them. While up is false, the calls that return a result fail with the same
 * text.
 */
#pragma once
// A sound server in memory for the surround side: null sinks made and dropped by module loads, sink-inputs
// and a default sink, with failures switched on by the test.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/audio_mixer/surround/layer.hpp"

namespace tavimo::audio_mixer::test {

// Returns the text between "key=" and the next space: "sink_name=a channels=8" with "channels"
// gives "8". At the end of the string find returns npos, and substr then takes the rest. A missing
// key gives an empty string.
inline std::string fake_argument(const std::string& args, const std::string& key) {
  auto at = args.find(key + "=");
  if (at == std::string::npos) return {};
  auto begin = at + key.size() + 1;
  return args.substr(begin, args.find(' ', begin) - begin);
}

class FakeSurroundLayer final : public SurroundLayer {
public:
  bool up = true;
  bool takes_7_1 = true;         // false: every load gives 2 channels
  bool grabs_default = false;    // a new sink becomes the default (module-switch-on-connect)
  // When set, load_module fails with this text and adds nothing.
  std::optional<std::string> refuse_load;
  // Counts attempts, including refused ones and those made while the server is down.
  int loads = 0;
  std::vector<platform::PulseSink> sink_list;
  std::vector<platform::PulseModule> module_list;
  std::vector<platform::PulseSinkInput> input_list;
  std::string default_name = "main";
  // Successful move_sink_input calls in order; streams moved by an unload are not recorded.
  std::vector<std::pair<std::uint32_t, std::string>> moves;

  FakeSurroundLayer() { add_sink("main", "Main", 2); }

  // The reference points into sink_list, so it is good only until the list next changes.
  platform::PulseSink& add_sink(const std::string& name, const std::string& description, std::uint8_t channels) {
    platform::PulseSink s;
    s.index = next_++;
    s.name = name;
    s.description = description;
    s.sample_format = "float32le";
    s.rate = 48000;
    s.channels = channels;
    // Only 8 channels get the 7.1 map; other counts get the two front names.
    s.channel_map = channels == 8 ? std::vector<std::string>{"front-left", "front-right", "front-center", "lfe",
                                                             "rear-left", "rear-right", "side-left", "side-right"}
                                  : std::vector<std::string>{"front-left", "front-right"};
    s.monitor_source = name + ".monitor";
    sink_list.push_back(std::move(s));
    return sink_list.back();
  }

  bool server_answers() override { return up; }
  std::expected<std::vector<platform::PulseSink>, std::string> sinks() override {
    if (!up) return std::unexpected(std::string("Connection refused"));
    return sink_list;
  }
  std::expected<std::vector<platform::PulseModule>, std::string> modules() override {
    if (!up) return std::unexpected(std::string("Connection refused"));
    return module_list;
  }
  std::expected<std::vector<platform::PulseSinkInput>, std::string> sink_inputs() override {
    if (!up) return std::unexpected(std::string("Connection refused"));
    return input_list;
  }
  std::expected<std::string, std::string> default_sink() override {
    if (!up) return std::unexpected(std::string("Connection refused"));
    return default_name;
  }
  std::expected<void, std::string> set_default_sink(std::string_view sink) override {
    if (!up) return std::unexpected(std::string("Connection refused"));
    default_name = sink;
    return {};
  }
  std::expected<std::uint32_t, std::string> load_module(std::string_view name, std::string_view arguments) override {
    ++loads;
    if (!up) return std::unexpected(std::string("Connection refused"));
    if (refuse_load) return std::unexpected(*refuse_load);
    const std::string args(arguments);
    std::string description;
    // 20 is the length of the searched text with its opening quote. The value runs to the closing
    // quote, so a description with spaces stays whole, which fake_argument would cut.
    if (auto d = args.find("device.description='"); d != std::string::npos) {
      d += 20;
      description = args.substr(d, args.find('\'', d) - d);
    }
    // The arguments must carry a channel count, since std::stoi throws on empty text.
    const auto channels = static_cast<std::uint8_t>(std::stoi(fake_argument(args, "channels")));
    // The reference stays valid to the end of the call because no other sink is added. In a new
    // fake, main has index 1, this sink 2 and its module 3.
    auto& s = add_sink(fake_argument(args, "sink_name"), description, takes_7_1 ? channels : 2);
    const std::uint32_t module = next_++;
    s.owner_module = module;
    module_list.push_back({module, std::string(name), args});
    if (grabs_default) default_name = s.name;
    return module;
  }
  std::expected<void, std::string> unload_module(std::uint32_t index) override {
    if (!up) return std::unexpected(std::string("Connection refused"));
    std::erase_if(module_list, [&](const auto& m) { return m.index == index; });
    // The server moves the streams of a sink that goes away to the default sink.
    std::uint32_t fallback = 0;
    // If the default sink belongs to the module being unloaded, fallback stays 0 and the streams
    // end up on no sink.
    for (const auto& s : sink_list)
      if (s.name == default_name && s.owner_module != index) fallback = s.index;
    // Streams must move before the sinks are erased, because the lookup needs the sink's index and
    // owner.
    for (const auto& s : sink_list)
      if (s.owner_module == index)
        for (auto& i : input_list)
          if (i.sink == s.index) i.sink = fallback;
    std::erase_if(sink_list, [&](const auto& s) { return s.owner_module == index; });
    return {};
  }
  std::expected<void, std::string> move_sink_input(std::uint32_t sink_input, std::string_view sink) override {
    if (!up) return std::unexpected(std::string("Connection refused"));
    auto s = std::find_if(sink_list.begin(), sink_list.end(), [&](const auto& x) { return x.name == sink; });
    auto i = std::find_if(input_list.begin(), input_list.end(), [&](const auto& x) { return x.index == sink_input; });
    // An unknown sink or stream fails before anything is changed or recorded.
    if (s == sink_list.end() || i == input_list.end()) return std::unexpected(std::string("No such entity"));
    i->sink = s->index;
    moves.emplace_back(sink_input, std::string(sink));
    return {};
  }

private:
  std::uint32_t next_ = 1;
};

}  // namespace tavimo::audio_mixer::test

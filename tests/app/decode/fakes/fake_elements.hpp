#pragma once
// Fake GStreamer element factories registered in this process under chosen names, a scripted peer
// for decoder choice, and a pipeline starter that fails for chosen decoder names.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/decode/decoder_selection.hpp"

namespace tavimo::decode::fakes {

struct FakeElement {
  std::string name;
  std::optional<std::int64_t> adapter_luid;  // none: no "adapter-luid" property
  bool fail_state_change = false;            // NULL -> READY fails, with an error on the bus
};

// Registers a factory of that name (once per name per process; a second call keeps the first).
// The element has an always sink and src pad of any caps and passes buffers through.
void register_fake_element(const FakeElement& element);

// Registers a factory `name` whose element is a bin around a real decoder `inner` (e.g. "vah264dec"
// around "avdec_h264"), so a hardware row decodes where no hardware is. Once per name per process.
void register_decoding_bin(const std::string& name, const std::string& inner);

class FakeDecoderPeer final : public DecoderPeer {
public:
  std::map<std::uint8_t, rtc::Codec> codecs;
  std::map<std::uint8_t, rtc::PayloadParams> params;
  int keyframe_requests = 0;

  std::optional<rtc::Codec> codec_of_payload(std::uint8_t pt) const override {
    auto it = codecs.find(pt);
    if (it == codecs.end()) return std::nullopt;
    return it->second;
  }
  std::optional<rtc::PayloadParams> codec_params(std::uint8_t pt) const override {
    auto it = params.find(pt);
    if (it == params.end()) return std::nullopt;
    return it->second;
  }
  bool request_keyframe() override {
    ++keyframe_requests;
    return true;
  }
};

// Records every attempt; fails (StartFailed "recusado") for names in `failing`, and otherwise gives
// a pipeline record without a GStreamer pipeline.
struct FakeStarter {
  std::set<std::string, std::less<>> failing;
  std::vector<std::string> attempts;
  std::vector<bool> sixteen_bit;

  PipelineStarter starter();
};

}  // namespace tavimo::decode::fakes

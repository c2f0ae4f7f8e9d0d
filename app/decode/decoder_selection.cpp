/*
 * Turns a negotiated payload type into a running video pipeline on the leg. start_video_decoder
 * maps the payload to a codec, settles the bit depth, filters the profile's candidates by what is
 * installed, swaps in variants on the UI's adapter and tries them in order until one starts.
 * Candidates that fail are remembered in the leg's rejected list, so a later start on the same leg
 * goes on to the next one. The leg's pipeline and its per-pipeline state are replaced only after a
 * successful start.
 */
#include "app/decode/decoder_selection.hpp"

#include <gst/gst.h>

#include <cstdlib>
#include <fmt/format.h>

#include "app/decode/texts.hpp"
#include "core/intern.hpp"
#include "core/log.hpp"

namespace tavimo::decode {
namespace {

// Folds only A to Z, so the result does not depend on the process locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const ReceiveElementProfile& profile_of(const DecoderEnvironment& env) {
  return env.profile ? *env.profile : receive_profile();
}

const GpuFramesMode& mode_of(const DecoderEnvironment& env) { return env.mode ? *env.mode : gpu_frames_mode(); }

// Compares contents, not pointers. The list holds views, so the names put in it must outlive the
// leg, which the static or interned names of DecoderChoice do.
bool is_rejected(const VideoDecoderLeg& leg, std::string_view name) {
  for (auto r : leg.rejected)
    if (r == name) return true;
  return false;
}

}  // namespace

// Codecs without a video decoder table entry, such as audio codecs and H266, give none, which
// start_video_decoder reports as an unsupported payload.
std::optional<VideoCodec> video_codec_of(rtc::Codec codec) {
  switch (codec) {
    case rtc::Codec::H264: return VideoCodec::H264;
    case rtc::Codec::H265: return VideoCodec::H265;
    case rtc::Codec::Vp9: return VideoCodec::Vp9;
    case rtc::Codec::Av1: return VideoCodec::Av1;
    case rtc::Codec::Vp8: return VideoCodec::Vp8;
    default: return std::nullopt;
  }
}

std::string_view rtc_codec_variant(rtc::Codec codec) {
  switch (codec) {
    case rtc::Codec::Opus: return "Opus";
    case rtc::Codec::Pcmu: return "Pcmu";
    case rtc::Codec::Pcma: return "Pcma";
    case rtc::Codec::G722: return "G722";
    case rtc::Codec::Cn: return "Cn";
    case rtc::Codec::H264: return "H264";
    case rtc::Codec::H265: return "H265";
    case rtc::Codec::H266: return "H266";
    case rtc::Codec::Vp8: return "Vp8";
    case rtc::Codec::Vp9: return "Vp9";
    case rtc::Codec::Av1: return "Av1";
    case rtc::Codec::Rtx: return "Rtx";
    case rtc::Codec::Null: return "Null";
    case rtc::Codec::Unknown: return "Unknown";
  }
  // Reached only by a value outside the enumerators, since the switch has no default case.
  return "Unknown";
}

bool decoder_forced_software() {
  const char* v = std::getenv("TAVIMO_DECODER");
  return v && ascii_iequals(v, "software");
}

// A forced choice wins over the codec's own reason: forced H264 gives the forced text, not the
// H264 one.
std::string software_playback_reason(VideoCodec codec, bool forced) {
  if (forced) return texts::kSoftwareForced;
  if (codec == VideoCodec::H264) return texts::kSoftwareH264;
  return fmt::format(fmt::runtime(texts::kSoftwareOther), video_codec_name(codec));
}

bool element_factory_exists(std::string_view name) {
  const std::string n(name);
  // The lookup returns a reference of our own, so a factory that is found has to be released
  // again.
  GstElementFactory* f = gst_element_factory_find(n.c_str());
  if (!f) return false;
  gst_object_unref(f);
  return true;
}

// Keeps the order of the row, which is the order of preference: decoder_candidates takes the front
// and start_video_decoder tries them from first to last.
std::vector<DecoderChoice> available_candidates(const DecoderRow& row, bool forced) {
  std::vector<DecoderChoice> out;
  for (const auto& c : row) {
    if (c.name.empty() || (forced && c.hardware)) continue;
    if (element_factory_exists(c.name)) out.push_back(c);
  }
  return out;
}

std::optional<DecoderChoice> decoder_candidates(VideoCodec codec, const ReceiveElementProfile* profile) {
  const auto& p = profile ? *profile : receive_profile();
  // The codec's enum value is the index into the decoder table, so the two must keep the same
  // order.
  auto list = available_candidates(p.decoders[static_cast<std::size_t>(codec)], decoder_forced_software());
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::optional<std::uint64_t> d3d11_adapter_luid(std::string_view factory) {
  const std::string n(factory);
  GstElement* e = gst_element_factory_make(n.c_str(), nullptr);
  if (!e) return std::nullopt;
  // A new element has a floating reference; sinking it makes it ours, so that the unref below
  // destroys the element.
  gst_object_ref_sink(e);
  std::optional<std::uint64_t> out;
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), "adapter-luid");
  // The type is checked first because g_object_get writes a full 64-bit value through the pointer.
  if (spec && spec->value_type == G_TYPE_INT64) {
    gint64 v = 0;
    g_object_get(e, "adapter-luid", &v, nullptr);
    // The cast keeps the bit pattern, so a negative value such as -1 becomes 0xffffffffffffffff
    // and still compares equal with the same LUID held unsigned.
    out = static_cast<std::uint64_t>(v);
  }
  gst_object_unref(e);
  return out;
}

std::string luid_hex(std::uint64_t luid) { return fmt::format("0x{:x}", luid); }

// Tries one numbered variant: "d3d11h265dec" with index 2 becomes "d3d11h265device2dec". A missing
// factory ends the search, while one that exists on another adapter, or gives no LUID, asks for
// the next index.
AdapterAnswer decoder_on_adapter(std::string_view name, std::uint64_t ui_luid, unsigned index) {
  // Eight characters are just the prefix and the suffix, so this test also keeps size() - 8 below
  // from wrapping.
  if (!name.starts_with("d3d11") || name.size() < 8 || !name.ends_with("dec")) return NotApplicable{};
  std::string candidate =
      fmt::format("d3d11{}device{}dec", name.substr(5, name.size() - 8), index);
  if (!element_factory_exists(candidate)) return StopPlacement{};
  if (d3d11_adapter_luid(candidate) == ui_luid) return PerAdapterName{std::move(candidate)};
  return TryNextIndex{};
}

// Replaces names in place, so the order of preference stays. Software entries, decoders that
// report no LUID and those already on the UI's adapter are left as they are.
void place_decoder_on_ui_adapter(std::vector<DecoderChoice>& candidates, std::uint64_t ui_luid) {
  for (auto& c : candidates) {
    if (!c.hardware) continue;
    const auto own = d3d11_adapter_luid(c.name);
    if (!own || *own == ui_luid) continue;
    bool placed = false;
    for (unsigned index = 1; index <= 8 && !placed; ++index) {
      auto answer = decoder_on_adapter(c.name, ui_luid, index);
      if (auto* named = std::get_if<PerAdapterName>(&answer)) {
        // DecoderChoice holds only a view, so the name is interned; a view of the local string
        // would dangle once the answer is destroyed.
        std::string_view kept = core::intern_static_str(std::move(named->name));
        // Logged before the assignment below, which overwrites the old name.
        core::log::info(texts::kDecoderPlaced, {{"de", c.name}, {"para", kept}, {"adaptador", luid_hex(ui_luid)}});
        c = DecoderChoice{kept, true};
        placed = true;
      } else if (!std::holds_alternative<TryNextIndex>(answer)) {
        break;
      }
    }
    if (!placed)
      core::log::warn(texts::kDecoderNotPlaced,
                      {{"element", c.name}, {"decodificador", luid_hex(*own)}, {"interface", luid_hex(ui_luid)}});
  }
}

// On failure it returns the text to show and leaves any pipeline already in leg.video alone.
// Rejections and watchdog restarts recorded on the way remain.
std::expected<void, std::string> start_video_decoder(VideoDecoderLeg& leg, DecoderPeer& peer,
                                                     std::uint8_t payload_type, RepaintRequest repaint,
                                                     core::Instant now, const DecoderEnvironment& env) {
  const auto negotiated = peer.codec_of_payload(payload_type);
  const auto codec = negotiated ? video_codec_of(*negotiated) : std::nullopt;
  if (!codec) {
    // Gives "Some(H266)" for a known payload with an unsupported codec, and "None" for a payload
    // type that was not negotiated.
    std::string which = negotiated ? fmt::format("Some({})", rtc_codec_variant(*negotiated)) : "None";
    return std::unexpected(fmt::format(fmt::runtime(texts::kUnsupportedPayload), payload_type, which));
  }
  const std::string_view name = video_codec_name(*codec);
  bool main10 = false;
  if (*codec == VideoCodec::H265) {
    auto params = peer.codec_params(payload_type);
    // Profile 2 is Main 10 in H.265, so the stream may carry 10 bits even when its announced
    // colour does not say so.
    main10 = params && params->format.profile_id == 2;
  }
  const GpuFramesMode& mode = mode_of(env);
  // Any one of the three signs asks for 10 bits, but the mode must also allow 16-bit frames;
  // otherwise the stream is decoded to 8 bits.
  const bool ten_bit = (leg.status.announced_color.depth == protocol::ColorDepth::Ten || main10 ||
                        leg.ten_bit_rebuild_done) &&
                       mode.sixteen_bit();
  core::log::info(texts::kVideoReceived, {{"pt", payload_type}, {"codec", name}, {"main10", main10}, {"ten_bit", ten_bit}});

  const bool forced = decoder_forced_software();
  auto candidates = available_candidates(profile_of(env).decoders[static_cast<std::size_t>(*codec)], forced);
  const std::uint64_t ui_luid = mode.ui_luid();
  if (ui_luid != 0 && ui_luid != kAnyAdapterLuid) place_decoder_on_ui_adapter(candidates, ui_luid);
  // Only this case, with nothing installed that may be used, marks the viewer as unsupported.
  // Candidates that exist but fail to start lead to the later error, which leaves the viewer state
  // unchanged.
  if (candidates.empty()) {
    leg.status.state.value = session::ViewerState::UnsupportedCodec{std::string(name)};
    leg.status.failure_reason = "decoder_unavailable";
    return std::unexpected(fmt::format(fmt::runtime(texts::kNoDecoder), name));
  }

  ReceiveHooks hooks = env.hooks;
  // Set after the copy, so the default starter works with the same profile and mode as the choice
  // above, whatever env.hooks held.
  hooks.profile = &profile_of(env);
  hooks.mode = &mode;
  std::optional<VideoReceivePipeline> started;
  DecoderChoice chosen;
  for (const auto& candidate : candidates) {
    // Skipped without touching the watchdog, since nothing was started.
    if (is_rejected(leg, candidate.name)) continue;
    auto result = env.starter ? env.starter(*codec, payload_type, candidate, repaint, leg.clock, ten_bit)
                              : start_video_receive_pipeline(*codec, payload_type, candidate, repaint, leg.clock,
                                                             ten_bit, hooks);
    if (result) {
      started = std::move(*result);
      chosen = candidate;
      break;
    }
    core::log::warn(texts::kDecoderRejected, {{"decoder", candidate.name}, {"err", result.error().text()}});
    leg.rejected.push_back(candidate.name);
    // Each failed start counts as a restart, so the watchdog can end the loop while candidates
    // remain.
    if (leg.watchdog.register_restart(now) == WatchdogCode::GiveUp) break;
  }
  if (!started) return std::unexpected(fmt::format(fmt::runtime(texts::kNoDecoderStarted), name));

  leg.status.decoder_label = fmt::format("{} ({})", chosen.name, chosen.hardware ? "hardware" : "software");
  leg.status.sixteen_bit = ten_bit;
  leg.status.software_reason.reset();
  if (!chosen.hardware) leg.status.software_reason = software_playback_reason(*codec, decoder_forced_software());
  leg.status.codec_name = std::string(name);
  drop_stale_layer_packets(leg.packets, codec_layer(*codec));
  // Must be copied before started is moved into the leg below.
  leg.status.frame_slot = started->frame_slot;
  // The new pipeline brings its own slot, so progress is measured afresh, from zero frames at this
  // moment.
  leg.decoded_sample_frames = 0;
  leg.decoded_sample_at = now;
  // The old pipeline is destroyed only here, once its replacement runs, and before the new one
  // takes its place.
  leg.video.reset();
  leg.video = std::move(*started);
  // A fresh buffer drops packets held for the old pipeline and also forgets the round trip, which
  // is why the last measured value is given again.
  leg.reorder = ReorderBuffer(leg.clock.low_latency());
  if (leg.round_trip) leg.reorder.set_round_trip(*leg.round_trip);
  // A new decoder has no reference pictures, so it cannot show anything from delta frames until a
  // keyframe arrives.
  peer.request_keyframe();
  return {};
}

}  // namespace tavimo::decode

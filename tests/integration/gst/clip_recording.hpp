/*
 * Rebuilds clip snapshots from recorded RTP packets and reads finished clip files back for
 * checking. Packets are stripped of their headers, pushed through the program's own watch buffer
 * and assembled into a snapshot, with arrival times computed from RTP timestamps so that the
 * result does not depend on the clock. Reading a file back is separate and relies only on
 * GStreamer's discoverer.
 */
#pragma once
// Clip snapshots from real encoder output, and what GStreamer's discoverer reads back from a clip file.
#include <gst/pbutils/pbutils.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/decode/common/clip_snapshot.hpp"
#include "app/decode/common/keyframe.hpp"
#include "tests/integration/gst/rtp_recording.hpp"

namespace tavimo::testing {

// The RTP header's fields and the payload after it (CSRCs and an extension skipped).
inline std::optional<decode::BufferedPacket> parsed_rtp(const RtpPacket& p, core::Instant arrival) {
  if (p.size() < 12) return std::nullopt;
  // The low four bits of the first byte count the CSRCs, four bytes each, after the fixed 12-byte
  // header.
  std::size_t offset = 12 + 4 * (p[0] & 0x0f);
  // The extension has a 4-byte header whose last two bytes give its length in 32-bit words. With
  // one CSRC and a length of 1, the offset goes from 16 to 24.
  if ((p[0] & 0x10) && p.size() >= offset + 4) offset += 4 + 4 * (static_cast<std::size_t>(p[offset + 2]) << 8 | p[offset + 3]);
  // An offset equal to the size passes and gives an empty payload.
  if (offset > p.size()) return std::nullopt;
  decode::BufferedPacket b;
  b.arrival = arrival;
  b.marker = p[1] & 0x80;
  b.sequence = rtp_sequence(p);
  b.rtp_timestamp = rtp_timestamp(p);
  b.payload = std::make_shared<const std::vector<std::uint8_t>>(p.begin() + static_cast<std::ptrdiff_t>(offset), p.end());
  return b;
}

// The packets as a leg records them (arrival from the RTP time), then the whole buffer's clip.
inline std::optional<decode::ClipSnapshot> recorded_clip(decode::VideoCodec codec, const std::vector<RtpPacket>& video,
                                                          const std::vector<RtpPacket>& audio) {
  decode::WatchPacketBuffer buffer;
  decode::drop_stale_layer_packets(buffer, decode::codec_layer(codec));
  const auto clip = std::chrono::seconds(60);
  core::Instant last{};
  std::optional<std::uint32_t> first_video;
  for (const auto& raw : video) {
    if (raw.size() < 12) continue;
    if (!first_video) first_video = rtp_timestamp(raw);
    // Converts 90 kHz ticks to microseconds: 3000 ticks become 33333. The ull factor makes the
    // multiplication 64-bit, as 32 bits would overflow after about eight minutes.
    const auto at = core::Instant{std::chrono::microseconds((rtp_timestamp(raw) - *first_video) * 100ull / 9)};
    auto p = parsed_rtp(raw, at);
    if (!p) continue;
    // Must be worked out before the packet is moved into the buffer.
    const bool key = decode::payload_starts_keyframe(codec, *p->payload);
    decode::packet_buffer_push_video(buffer, std::move(*p), key, clip);
    last = at;
  }
  std::optional<std::uint32_t> first_audio;
  for (const auto& raw : audio) {
    if (raw.size() < 12) continue;
    if (!first_audio) first_audio = rtp_timestamp(raw);
    // Audio runs at 48 kHz, so 960 ticks become 20000 microseconds. It counts from its own first
    // packet, which puts the start of both tracks at instant zero.
    const auto at = core::Instant{std::chrono::microseconds((rtp_timestamp(raw) - *first_audio) * 1000ull / 48)};
    if (auto p = parsed_rtp(raw, at)) decode::packet_buffer_push_audio(buffer, std::move(*p), at, clip);
  }
  // The clip ends at the last video packet; audio does not move that point.
  return decode::assemble_clip_packets(buffer, codec, last, clip);
}

struct DiscoveredClip {
  std::vector<std::string> video_caps;
  std::vector<std::string> audio_caps;
  double seconds = 0;
};

inline std::optional<DiscoveredClip> discover_clip(const std::filesystem::path& file, std::string* error = nullptr) {
  GError* e = nullptr;
  GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, &e);
  if (!discoverer) {
    if (error) *error = e ? e->message : "no discoverer";
    if (e) g_error_free(e);
    return std::nullopt;
  }
  gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
  GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, &e);
  g_free(uri);
  std::optional<DiscoveredClip> out;
  if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
    out.emplace();
    out->seconds = static_cast<double>(gst_discoverer_info_get_duration(info)) / GST_SECOND;
    auto collect = [](GList* streams, std::vector<std::string>& caps) {
      for (GList* l = streams; l; l = l->next) {
        GstCaps* c = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(l->data));
        gchar* text = c ? gst_caps_to_string(c) : nullptr;
        // A stream without caps still adds an empty string, so the vector's size equals the number
        // of streams.
        caps.emplace_back(text ? text : "");
        g_free(text);
        if (c) gst_caps_unref(c);
      }
      // Frees the list together with the stream infos in it, so the caps text has to be copied out
      // before.
      gst_discoverer_stream_info_list_free(streams);
    };
    collect(gst_discoverer_info_get_video_streams(info), out->video_caps);
    collect(gst_discoverer_info_get_audio_streams(info), out->audio_caps);
  } else if (error) {
    *error = e ? e->message : "discoverer result " + std::to_string(info ? gst_discoverer_info_get_result(info) : -1);
  }
  if (e) g_error_free(e);
  if (info) g_object_unref(info);
  g_object_unref(discoverer);
  return out;
}

}  // namespace tavimo::testing

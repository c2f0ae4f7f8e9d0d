/*
 * Fills one configuration in a fixed order: settings and the default video codecs first, then the
 * extra H265 entry, then, without retransmission, a rebuild of the table. Opus comes last, through
 * with_opus, because that rebuild empties the whole table and keeps only video.
 */
#include "client/peer/peer_config.hpp"

#include <chrono>
#include <vector>

namespace tavimo::client {

rtc::PeerConfig peer_config(bool video_rtx) {
  rtc::PeerConfig config;
  config.rtp_mode = true;
  config.clear_codecs();
  config.enable_h264();
  config.enable_h265();
  config.enable_vp9();
  config.enable_av1();
  config.enable_vp8();
  config.stats_interval = std::chrono::seconds(1);
  config.set_stream_packet_count(4096);
  config.extensions.set(5, rtc::Extension::AbsoluteCaptureTime);

  rtc::FormatParams main10;
  main10.profile_id = 2;
  main10.tier_flag = 0;
  main10.level_id = 180;
  config.add_codec(106, 110, rtc::Codec::H265, 90000, std::nullopt, main10);

  if (!video_rtx) {
    // Copied out before the clear, which would otherwise empty the very list being read.
    std::vector<rtc::PayloadParams> video;
    for (const auto& p : config.codecs)
      if (rtc::is_video(p.codec)) video.push_back(p);
    config.clear_codecs();
    for (const auto& p : video) config.add_codec(p.pt, std::nullopt, p.codec, p.clock_rate, p.channels, p.format);
    // add_codec is given no feedback setting, so NACK is switched off on the finished entries; a
    // receiver has no retransmission stream to ask for.
    for (auto& p : config.codecs)
      if (rtc::is_video(p.codec)) p.fb_nack = false;
  }
  return with_opus(std::move(config));
}

rtc::PeerConfig with_opus(rtc::PeerConfig config) {
  config.remove_codec(rtc::Codec::Opus);
  rtc::FormatParams opus;
  opus.min_ptime = 10;
  opus.use_inband_fec = true;
  config.add_codec(111, 112, rtc::Codec::Opus, 48000, 2, opus);
  for (auto& p : config.codecs)
    if (p.codec == rtc::Codec::Opus) p.fb_nack = true;
  // 100 is never refused; the stack only refuses an empty buffer.
  (void)config.set_audio_send_buffer(100);
  return config;
}

}  // namespace tavimo::client

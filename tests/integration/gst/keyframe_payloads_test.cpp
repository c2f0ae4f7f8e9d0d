// Keyframe detection and the AV1 size-field rewrite on payloads made by real GStreamer encoders and
// payloaders; the encoder's own delta-unit flags are the reference.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/decode/common/av1_obu.hpp"
#include "app/decode/common/keyframe.hpp"
#include "app/decode/common/watch_packet_buffer.hpp"
#include "tests/support/component.hpp"

namespace tavimo::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// In a raw run `bytes` is a whole encoder buffer, and the other two fields stay 0 and false.
struct Payload {
  Bytes bytes;
  std::uint32_t timestamp;
  bool marker;
};

// The two lists are filled separately, packets from the pulled samples and flags from a pad probe.
// Entry k of `frame_is_key` belongs to the k-th group of packets that share a timestamp.
struct Run {
  std::vector<Payload> packets;
  std::vector<bool> frame_is_key;  // per encoded frame, in order, from the encoder's flags
};

// Stops at the first name without a registered factory and leaves that name in `missing`; on
// success `missing` is not written.
bool have_elements(const std::vector<std::string>& names, std::string& missing) {
  for (const std::string& name : names) {
    GstElementFactory* factory = gst_element_factory_find(name.c_str());
    if (!factory) {
      missing = name;
      return false;
    }
    gst_object_unref(factory);
  }
  return true;
}

// Runs on a streaming thread of the pipeline and appends without a lock, so the vector may be read
// only after the pipeline has gone to NULL.
GstPadProbeReturn record_key_flag(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* flags = static_cast<std::vector<bool>*>(data);
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    flags->push_back(!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
  }
  return GST_PAD_PROBE_OK;
}

// Runs `launch` to its end; it names the element feeding the payloader "enc" (or "parse") and ends in
// an appsink "sink". Each sample is one RTP packet unless `raw` (then the whole buffer is the payload).
std::optional<Run> run_pipeline(const std::string& launch, bool raw = false) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (!pipeline) {
    ADD_FAILURE() << "launch failed: " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return std::nullopt;
  }
  if (error) g_error_free(error);
  Run run;
  GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
  if (enc) {
    // The probe goes in before PLAYING. Added later, it could miss the first frame, and every flag
    // after it would then sit one index too low.
    GstPad* pad = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, record_key_flag, &run.frame_is_key, nullptr);
    gst_object_unref(pad);
    gst_object_unref(enc);
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // The loop ends at end of stream or after 30 s without a sample; whether an error was the cause
  // is looked up on the bus afterwards.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND)) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (raw) {
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        run.packets.push_back({Bytes(map.data, map.data + map.size), 0, false});
        gst_buffer_unmap(buffer, &map);
      }
    } else {
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
        // The payload pointer leads into the mapped buffer, so the bytes are copied out before the
        // unmap and the unref of the sample.
        auto* data = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        Bytes bytes(data, data + gst_rtp_buffer_get_payload_len(&rtp));
        run.packets.push_back({std::move(bytes), gst_rtp_buffer_get_timestamp(&rtp), gst_rtp_buffer_get_marker(&rtp) != 0});
        gst_rtp_buffer_unmap(&rtp);
      }
    }
    gst_sample_unref(sample);
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  // Popping does not wait: it takes an error that is already queued, or gives null. A found error
  // fails the test, yet the run is still returned.
  GstMessage* failure = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  if (failure) {
    GError* err = nullptr;
    gst_message_parse_error(failure, &err, nullptr);
    ADD_FAILURE() << "pipeline error: " << (err ? err->message : "?");
    if (err) g_error_free(err);
    gst_message_unref(failure);
  }
  gst_object_unref(bus);
  // Going to NULL stops the streaming threads, so the probe no longer writes into `run` when it is
  // returned.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return run;
}

class KeyframePayloads : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

struct PayloaderCase {
  const char* name;
  VideoCodec codec;
  std::vector<std::string> elements;
  std::string encode;  // from raw video to RTP; the encoder is named "enc"
};

// With a keyframe distance of 10 in the encoder rows, 30 frames hold about three keyframes, above
// the two that the test asks for.
const std::string kSource =
    "videotestsrc num-buffers=30 pattern=ball ! video/x-raw,format=I420,width=160,height=120,framerate=30/1 ! ";
// With sync=false the samples are taken as fast as they are encoded instead of at their clock
// times.
const std::string kSink = " ! appsink name=sink sync=false";

// H.265 has hand-made rows only: libx265 leaks inside its encoder, which the leak checker reports.
std::vector<PayloaderCase> payloader_cases() {
  // H264CoversStapAAndFuA reads row 1 by its index, so new rows belong after it. The small mtu
  // makes the payloaders split frames, which the test demands of each row, and scenecut=0 leaves
  // x264 keyframes to the interval.
  return {
      {"H264SingleNalAndFuA",
       VideoCodec::H264,
       {"x264enc", "rtph264pay"},
       "x264enc name=enc key-int-max=10 tune=zerolatency speed-preset=ultrafast option-string=scenecut=0 ! "
       "rtph264pay mtu=300 config-interval=-1"},
      {"H264StapA",
       VideoCodec::H264,
       {"x264enc", "rtph264pay"},
       "x264enc name=enc key-int-max=10 tune=zerolatency speed-preset=ultrafast option-string=scenecut=0 ! "
       "rtph264pay mtu=300 config-interval=-1 aggregate-mode=zero-latency"},
      {"Vp8PictureId15",
       VideoCodec::Vp8,
       {"vp8enc", "rtpvp8pay"},
       "vp8enc name=enc keyframe-max-dist=10 deadline=1 ! rtpvp8pay mtu=300 picture-id-mode=15-bit"},
      {"Vp8PictureId7",
       VideoCodec::Vp8,
       {"vp8enc", "rtpvp8pay"},
       "vp8enc name=enc keyframe-max-dist=10 deadline=1 ! rtpvp8pay mtu=300 picture-id-mode=7-bit"},
      {"Vp8NoPictureId",
       VideoCodec::Vp8,
       {"vp8enc", "rtpvp8pay"},
       "vp8enc name=enc keyframe-max-dist=10 deadline=1 ! rtpvp8pay mtu=300 picture-id-mode=none"},
      {"Vp9",
       VideoCodec::Vp9,
       {"vp9enc", "rtpvp9pay"},
       "vp9enc name=enc keyframe-max-dist=10 deadline=1 cpu-used=8 ! rtpvp9pay mtu=300"},
  };
}

// Checks the detector twice per payloader: packet by packet against the encoder's flags, then
// through the packet history, where the number of marked starts must equal the number of
// keyframes.
TEST_F(KeyframePayloads, EveryEncodedKeyframeAndNoOther) {
  for (const PayloaderCase& c : payloader_cases()) {
    SCOPED_TRACE(c.name);
    std::string missing;
    TAVIMO_REQUIRE_COMPONENT(have_elements(c.elements, missing), "GStreamer element " + missing);
    auto run = run_pipeline(kSource + c.encode + kSink);
    ASSERT_TRUE(run);
    ASSERT_FALSE(run->packets.empty());

    // Group the packets into frames by RTP timestamp, in order.
    std::vector<std::vector<const Payload*>> frames;
    // Only the last group is compared, since packets of one frame are neighbours. The stored
    // pointers stay valid because `run->packets` no longer grows.
    for (const Payload& p : run->packets) {
      if (frames.empty() || frames.back().front()->timestamp != p.timestamp) frames.emplace_back();
      frames.back().push_back(&p);
    }
    // The flags are matched to the frames by index below, so one lost or extra frame would make
    // each later comparison meaningless.
    ASSERT_EQ(frames.size(), run->frame_is_key.size());
    int keyframes = 0;
    bool fragmented = false;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      fragmented = fragmented || frames[k].size() > 1;
      const bool key = run->frame_is_key[k];
      keyframes += key;
      // Parameter sets may follow an SEI, so any packet of the frame may be the first to tell.
      bool told = false;
      for (const Payload* p : frames[k]) told = told || payload_starts_keyframe(c.codec, p->bytes);
      // Equality catches both errors: a keyframe that no packet gave away, and a delta frame that
      // some packet wrongly announced.
      EXPECT_EQ(told, key) << "frame " << k;
    }
    EXPECT_GE(keyframes, 2) << "the run must hold more than the first keyframe";
    EXPECT_TRUE(fragmented) << "the run must hold fragmented frames";

    // The history marks exactly one start per keyframe.
    WatchPacketBuffer history;
    drop_stale_layer_packets(history, codec_layer(c.codec));
    // Arrival times are invented, 1 ms apart, so a run spans far less than the 30 s passed to each
    // push.
    core::Instant t{std::chrono::seconds{1}};
    for (const Payload& p : run->packets) {
      watch_packet_buffer_push(history, t, std::nullopt, p.timestamp, p.marker,
                               std::make_shared<const Bytes>(p.bytes), std::chrono::seconds{30});
      t += std::chrono::milliseconds{1};
    }
    int starts = 0;
    for (const auto& e : history.video) starts += e.keyframe_start;
    EXPECT_EQ(starts, keyframes);
  }
}

TEST_F(KeyframePayloads, H264CoversStapAAndFuA) {
  std::string missing;
  TAVIMO_REQUIRE_COMPONENT(have_elements({"x264enc", "rtph264pay"}, missing), "GStreamer element " + missing);
  auto run = run_pipeline(kSource + payloader_cases()[1].encode + kSink);
  ASSERT_TRUE(run);
  int stap = 0, fu_start = 0, fu_rest = 0;
  for (const Payload& p : run->packets) {
    // The low five bits of the first byte are the NAL unit type: 0x78 gives 24 (STAP-A), 0x7C
    // gives 28 (FU-A).
    const int type = p.bytes[0] & 0x1F;
    stap += type == 24 && payload_starts_keyframe(VideoCodec::H264, p.bytes);
    // In an FU-A the second byte holds the type of the split NAL unit and, in its top bit, the
    // start mark. 0x85 is the first piece of an IDR slice, 0x05 a later one.
    if (type == 28 && (p.bytes[1] & 0x1F) == 5) ((p.bytes[1] & 0x80) ? fu_start : fu_rest)++;
  }
  EXPECT_GE(stap, 2) << "SPS and PPS aggregated before each IDR";
  EXPECT_GE(fu_start, 2);
  EXPECT_GT(fu_rest, 0);
}

// OBUs of an obu-stream: header byte, optional extension byte, LEB128 size, payload.
struct Obu {
  Bytes header;  // 1 or 2 bytes, as in the stream (size flag set)
  Bytes body;
};

// Takes seven bits per byte, lowest group first, until a byte without the top bit, the end of the
// data or eight bytes. AC 02 gives 0x2C + (2 << 7) = 300, and `pos` ends behind the bytes read.
std::uint64_t read_leb(const Bytes& b, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8 && pos < b.size(); ++i) {
    const std::uint8_t byte = b[pos++];
    v |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) break;
  }
  return v;
}

// The reverse of read_leb in the shortest form: 300 becomes AC 02. The loop tests at its end so
// that 0 still writes one byte.
void put_leb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    out.push_back(byte | (v ? 0x80 : 0));
  } while (v);
}

// Walks the temporal unit from OBU to OBU by their size fields. The sizes themselves are not kept,
// because `body.size()` holds the same number.
std::vector<Obu> split_obus(const Bytes& tu) {
  std::vector<Obu> obus;
  std::size_t pos = 0;
  while (pos < tu.size()) {
    Obu obu;
    const std::uint8_t h = tu[pos++];
    obu.header.push_back(h);
    // Bit 0x04 announces a second header byte, which stays with the header so that both rebuild
    // functions copy it unchanged.
    if (h & 0x04) obu.header.push_back(tu[pos++]);
    EXPECT_TRUE(h & 0x02) << "an obu-stream carries sizes";
    const std::uint64_t size = read_leb(tu, pos);
    obu.body.assign(tu.begin() + static_cast<std::ptrdiff_t>(pos), tu.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
    obus.push_back(std::move(obu));
  }
  return obus;
}

// Gives the input form of an element. A one-byte header 0x32 with a 300-byte body becomes 32 AC 02
// and the body, 303 bytes.
Bytes sized(const Obu& o) {
  Bytes out = o.header;
  put_leb(out, o.body.size());
  out.insert(out.end(), o.body.begin(), o.body.end());
  return out;
}

// Gives the expected form: the size flag is cleared and the size field left out. The same OBU
// starts with 0x30 and takes 301 bytes.
Bytes unsized(const Obu& o) {
  Bytes out = o.header;
  out[0] &= ~0x02;
  out.insert(out.end(), o.body.begin(), o.body.end());
  return out;
}

// Packs elements under `aggregation`: with W = 0 every element has a length, else all but the last.
Bytes pack(std::uint8_t aggregation, const std::vector<Bytes>& elements) {
  Bytes out{aggregation};
  // W sits in bits 4 and 5 of the aggregation byte: 0x28 gives 2, so of two elements only the
  // first gets a length and the last runs to the end of the packet.
  const bool w0 = ((aggregation >> 4) & 3) == 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (w0 || i + 1 < elements.size()) put_leb(out, elements[i].size());
    out.insert(out.end(), elements[i].begin(), elements[i].end());
  }
  return out;
}

TEST_F(KeyframePayloads, Av1EncoderObusLoseTheirSizeFields) {
  std::string missing;
  TAVIMO_REQUIRE_COMPONENT(have_elements({"av1enc", "av1parse"}, missing), "GStreamer element " + missing);
  // No element here is named "enc", so `frame_is_key` stays empty; each pulled buffer is one whole
  // temporal unit.
  auto run = run_pipeline(
      "videotestsrc num-buffers=6 pattern=ball ! video/x-raw,format=I420,width=64,height=64,framerate=30/1 ! "
      "av1enc cpu-used=8 usage-profile=realtime keyframe-max-dist=3 ! av1parse ! "
      "video/x-av1,stream-format=obu-stream,alignment=tu ! appsink name=sink sync=false",
      true);
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->packets.empty());
  int sequence_headers = 0;
  bool fragmented = false;
  for (const Payload& tu : run->packets) {
    std::vector<Obu> obus;
    for (Obu& o : split_obus(tu.bytes)) {
      // The type is in bits 3 to 6 of the header: 0x0A is type 1, a sequence header, and 0x12 is
      // type 2, a temporal delimiter.
      const int type = (o.header[0] >> 3) & 0x0F;
      sequence_headers += type == 1;
      if (type != 2) obus.push_back(std::move(o));  // temporal delimiters are not sent
    }
    ASSERT_FALSE(obus.empty());
    std::vector<Bytes> in, want;
    for (const Obu& o : obus) {
      in.push_back(sized(o));
      want.push_back(unsized(o));
    }
    // 0x08 is the N bit, which marks the start of a new coded video sequence; it is set when the
    // unit opens with a sequence header.
    const std::uint8_t n = (((obus.front().header[0] >> 3) & 0x0F) == 1) ? 0x08 : 0x00;
    // W = 0, and W = element count where it fits.
    EXPECT_EQ(av1_obu_elements(pack(0x00 | n, in)), pack(0x00 | n, want));
    // W has two bits and so counts up to 3 elements. Two elements with N set give 0x28.
    if (in.size() <= 3) {
      const auto agg = static_cast<std::uint8_t>((in.size() << 4) | n);
      EXPECT_EQ(av1_obu_elements(pack(agg, in)), pack(agg, want));
    }
    // The largest OBU split over two packets: Y on the first (its size exceeds what is there), Z on the second.
    const Bytes& last = in.back();
    // More than 8 bytes leave OBU data in the first half even after its header and size field.
    if (last.size() > 8) {
      fragmented = true;
      const auto half = static_cast<std::ptrdiff_t>(last.size() / 2);
      std::vector<Bytes> first_in(in.begin(), in.end() - 1), first_want(want.begin(), want.end() - 1);
      first_in.emplace_back(last.begin(), last.begin() + half);
      Bytes head = unsized(obus.back());
      // The difference is the length of the size field alone. For the 303-byte element it is 303 -
      // 301 = 2; half is 151, and the rewritten first piece has 149 bytes: the header and the same
      // 148 body bytes.
      const std::size_t size_len = last.size() - head.size();
      first_want.emplace_back(head.begin(), head.begin() + (half - static_cast<std::ptrdiff_t>(size_len)));
      EXPECT_EQ(av1_obu_elements(pack(0x40 | n, first_in)), pack(0x40 | n, first_want));
      // 0x90 sets Z with W = 1, so the single element has no length in front of it.
      EXPECT_EQ(av1_obu_elements(pack(0x90, {Bytes(last.begin() + half, last.end())})), std::nullopt)
          << "a continuation alone has nothing to rewrite";
    }
  }
  EXPECT_GE(sequence_headers, 1);
  EXPECT_TRUE(fragmented);
}

}  // namespace
}  // namespace tavimo::decode

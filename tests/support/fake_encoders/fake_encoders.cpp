/*
 * Registers GStreamer elements under the names of hardware encoders, each a bin that converts raw
 * video and encodes it in software. One table entry per element travels through type registration
 * into its class, where the shared functions read the codec from it. Creating an element builds
 * the inner chain and exposes its ends as the bin's own pads. Bitrate and GOP size are passed on
 * to the inner encoder, while the other properties are only stored so that they can be read back.
 */
#include "tests/support/fake_encoders/fake_encoders.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace tavimo::testing {
namespace {

enum class Codec { H264, H265, Av1 };

// The codec decides the caps, the inner encoder and the names of its properties; factory is the
// name under which the element is created.
struct FakeSpec {
  const char* factory;
  Codec codec;
};

// Each registered class keeps a pointer to its entry, so the table must live as long as the
// process.
constexpr FakeSpec kSpecs[] = {
    {"amfh264enc", Codec::H264}, {"nvd3d11h264enc", Codec::H264}, {"qsvh264enc", Codec::H264},
    {"amfh265enc", Codec::H265}, {"nvd3d11h265enc", Codec::H265}, {"qsvh265enc", Codec::H265},
    {"amfav1enc", Codec::Av1},   {"nvd3d11av1enc", Codec::Av1},   {"qsvav1enc", Codec::Av1},
};

// Ids start at 1 because GObject reserves 0.
enum Property : guint {
  kPropBitrate = 1,
  kPropMaxBitrate,
  kPropGopSize,
  kPropRateControl,
  kPropRcMode,
  kPropUsage,
  kPropMinQpI,
  kPropZeroLatency,
  kPropLowLatency,
};

// The parent must stay the first member, since the same pointer is used as a GstBin and as this
// struct. GObject clears the memory, so fields that instance_init leaves alone start as null, 0 or
// FALSE.
struct FakeEncoder {
  GstBin parent;
  GstElement* encoder;  // owned by the bin
  guint bitrate;
  guint max_bitrate;
  gint gop_size;
  // The three strings are owned copies, replaced in set_property and freed in finalize.
  gchar* rate_control;
  gchar* rc_mode;
  gchar* usage;
  guint min_qp_i;
  gboolean zero_latency;
  gboolean low_latency;
};

// Holding the entry per class lets one set of functions serve all nine types.
struct FakeEncoderClass {
  GstBinClass parent_class;
  const FakeSpec* spec;
};

// Parent class, needed to chain up in finalize. Each class_init stores the same pointer here, as
// all the types derive directly from GstBin.
GstElementClass* g_bin_class = nullptr;

// The H.264 fakes take only 8-bit input; the other two codecs also take 10-bit P010.
const char* sink_caps(Codec codec) {
  return codec == Codec::H264 ? "video/x-raw,format=NV12" : "video/x-raw,format={NV12,P010_10LE}";
}

const char* src_caps(Codec codec) {
  switch (codec) {
    case Codec::H264: return "video/x-h264";
    case Codec::H265: return "video/x-h265";
    case Codec::Av1: break;
  }
  return "video/x-av1";
}

// The AV1 encoder has other names for the same two settings than the H.264 and H.265 ones.
const char* bitrate_property(Codec codec) { return codec == Codec::Av1 ? "target-bitrate" : "bitrate"; }
const char* gop_property(Codec codec) { return codec == Codec::Av1 ? "keyframe-max-dist" : "key-int-max"; }

// Sets an integer property of the inner encoder, clamped to the range it declares.
void set_clamped(GstElement* element, const char* name, gint64 value) {
  // The lookup gives both the type and the range. A property that is missing or is neither int nor
  // uint is left alone without an error.
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
  if (spec == nullptr) return;
  if (G_IS_PARAM_SPEC_UINT(spec)) {
    auto* u = G_PARAM_SPEC_UINT(spec);
    // g_object_set takes variable arguments, so the value must be cast to the exact type of the
    // property. Clamping happens in 64 bits first: -1 for a uint with minimum 0 becomes 0 instead
    // of a huge number.
    g_object_set(element, name, static_cast<guint>(std::clamp<gint64>(value, u->minimum, u->maximum)), nullptr);
  } else if (G_IS_PARAM_SPEC_INT(spec)) {
    auto* i = G_PARAM_SPEC_INT(spec);
    g_object_set(element, name, static_cast<gint>(std::clamp<gint64>(value, i->minimum, i->maximum)), nullptr);
  }
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<FakeEncoder*>(object);
  const Codec codec = reinterpret_cast<FakeEncoderClass*>(G_OBJECT_GET_CLASS(object))->spec->codec;
  switch (id) {
    case kPropBitrate:
      self->bitrate = g_value_get_uint(value);
      // The field keeps the requested value and only the inner encoder gets the clamped one, so a
      // test reads back exactly what was set.
      set_clamped(self->encoder, bitrate_property(codec), self->bitrate);
      break;
    case kPropMaxBitrate: self->max_bitrate = g_value_get_uint(value); break;
    case kPropGopSize:
      self->gop_size = g_value_get_int(value);
      set_clamped(self->encoder, gop_property(codec), self->gop_size);
      break;
    // The old string is freed before it is replaced; both g_free and the copy accept null.
    case kPropRateControl: g_free(self->rate_control); self->rate_control = g_value_dup_string(value); break;
    case kPropRcMode: g_free(self->rc_mode); self->rc_mode = g_value_dup_string(value); break;
    case kPropUsage: g_free(self->usage); self->usage = g_value_dup_string(value); break;
    case kPropMinQpI: self->min_qp_i = g_value_get_uint(value); break;
    case kPropZeroLatency: self->zero_latency = g_value_get_boolean(value); break;
    case kPropLowLatency: self->low_latency = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Answers from the stored fields and does not ask the inner encoder, whose value may have been
// clamped.
void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<FakeEncoder*>(object);
  switch (id) {
    case kPropBitrate: g_value_set_uint(value, self->bitrate); break;
    case kPropMaxBitrate: g_value_set_uint(value, self->max_bitrate); break;
    case kPropGopSize: g_value_set_int(value, self->gop_size); break;
    case kPropRateControl: g_value_set_string(value, self->rate_control); break;
    case kPropRcMode: g_value_set_string(value, self->rc_mode); break;
    case kPropUsage: g_value_set_string(value, self->usage); break;
    case kPropMinQpI: g_value_set_uint(value, self->min_qp_i); break;
    case kPropZeroLatency: g_value_set_boolean(value, self->zero_latency); break;
    case kPropLowLatency: g_value_set_boolean(value, self->low_latency); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<FakeEncoder*>(object);
  g_free(self->rate_control);
  g_free(self->rc_mode);
  g_free(self->usage);
  // Must come last, because the parent's finalize ends with the instance being freed. The inner
  // encoder is not released here, as the bin owns it.
  G_OBJECT_CLASS(g_bin_class)->finalize(object);
}

// Keyframe requests and other events sent to the element reach the encoder inside.
gboolean send_event(GstElement* element, GstEvent* event) {
  // Replaces the bin's own routing of events. The call takes over the event, so it is not
  // unreferenced here.
  return gst_element_send_event(reinterpret_cast<FakeEncoder*>(element)->encoder, event);
}

// Runs once for each type, with the table entry that register_all put into class_data.
void class_init(gpointer klass, gpointer data) {
  const auto* spec = static_cast<const FakeSpec*>(data);
  reinterpret_cast<FakeEncoderClass*>(klass)->spec = spec;
  g_bin_class = static_cast<GstElementClass*>(g_type_class_peek_parent(klass));
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  // The names and descriptions are literals, so GObject need not copy them. Without a construct
  // flag the defaults below are not applied to new objects; instance_init sets those that are not
  // zero.
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(object_class, kPropBitrate,
                                  g_param_spec_uint("bitrate", "Bitrate", "kbit/s", 1, G_MAXUINT, 2000, flags));
  g_object_class_install_property(object_class, kPropMaxBitrate,
                                  g_param_spec_uint("max-bitrate", "Max bitrate", "kbit/s", 0, G_MAXUINT, 0, flags));
  g_object_class_install_property(object_class, kPropGopSize,
                                  g_param_spec_int("gop-size", "GOP size", "frames", -1, G_MAXINT, 60, flags));
  g_object_class_install_property(object_class, kPropRateControl,
                                  g_param_spec_string("rate-control", "Rate control", "", nullptr, flags));
  g_object_class_install_property(object_class, kPropRcMode,
                                  g_param_spec_string("rc-mode", "RC mode", "", nullptr, flags));
  g_object_class_install_property(object_class, kPropUsage, g_param_spec_string("usage", "Usage", "", nullptr, flags));
  g_object_class_install_property(object_class, kPropMinQpI,
                                  g_param_spec_uint("min-qp-i", "Min QP I", "", 0, 255, 0, flags));
  g_object_class_install_property(object_class, kPropZeroLatency,
                                  g_param_spec_boolean("zerolatency", "Zero latency", "", FALSE, flags));
  g_object_class_install_property(object_class, kPropLowLatency,
                                  g_param_spec_boolean("low-latency", "Low latency", "", FALSE, flags));

  auto* element_class = GST_ELEMENT_CLASS(klass);
  element_class->send_event = send_event;
  // instance_init looks these templates up by the names "sink" and "src", so both must be added
  // here under those names.
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(sink_caps(spec->codec))));
  gst_element_class_add_pad_template(
      element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string(src_caps(spec->codec))));
  // The class text marks the element as a hardware encoder for code that selects by it, although
  // the work is done in software.
  gst_element_class_set_static_metadata(element_class, spec->factory, "Codec/Encoder/Video/Hardware",
                                        "Test stand-in of a hardware encoder", "tavimo-app");
}

// Returns null if the plugin is not installed, which instance_init checks. The settings favour
// speed over quality.
GstElement* make_inner(Codec codec) {
  GstElement* encoder = nullptr;
  switch (codec) {
    case Codec::H264:
      encoder = gst_element_factory_make("x264enc", nullptr);
      // Converts the text to the property's own enum type, so no header of the plugin is needed.
      if (encoder) gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
      if (encoder) gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
      break;
    case Codec::H265:
      encoder = gst_element_factory_make("x265enc", nullptr);
      if (encoder) gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
      if (encoder) gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
      break;
    case Codec::Av1:
      encoder = gst_element_factory_make("av1enc", nullptr);
      if (encoder) {
        gst_util_set_object_arg(G_OBJECT(encoder), "usage-profile", "realtime");
        gst_util_set_object_arg(G_OBJECT(encoder), "end-usage", "cbr");
        // The literals must match the property types, int and unsigned, because variable arguments
        // are not converted.
        g_object_set(encoder, "cpu-used", 9, "max-quantizer", 63u, nullptr);
      }
      break;
  }
  return encoder;
}

void instance_init(GTypeInstance* instance, gpointer klass) {
  auto* self = reinterpret_cast<FakeEncoder*>(instance);
  const FakeSpec* spec = reinterpret_cast<FakeEncoderClass*>(klass)->spec;
  // Repeats the defaults declared in class_init. The inner encoder is not told, since only
  // set_property forwards values.
  self->bitrate = 2000;
  self->gop_size = 60;
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  self->encoder = make_inner(spec->codec);
  if (convert == nullptr || self->encoder == nullptr) {
    // g_error ends the process, so the code below can count on both elements.
    g_error("fake %s: videoconvert or the inner encoder is missing", spec->factory);
  }
  // The bin takes ownership of both elements. This comes before linking, which needs them to have
  // a common parent.
  gst_bin_add_many(GST_BIN(self), convert, self->encoder, nullptr);
  gst_element_link(convert, self->encoder);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  // The ghost pads use the fake's own templates, not those of the inner elements: videoconvert
  // accepts many formats, but an H.264 fake offers only NV12.
  GstPad* convert_sink = gst_element_get_static_pad(convert, "sink");
  GstPad* encoder_src = gst_element_get_static_pad(self->encoder, "src");
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new_from_template(
                                             "sink", convert_sink, gst_element_class_get_pad_template(element_class, "sink")));
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new_from_template(
                                             "src", encoder_src, gst_element_class_get_pad_template(element_class, "src")));
  // Getting a static pad returns a reference that has to be given back; the ghost pads hold their
  // own.
  gst_object_unref(convert_sink);
  gst_object_unref(encoder_src);
}

bool register_all() {
  for (const auto& spec : kSpecs) {
    // The prefix keeps the type name apart from that of a real encoder plugin in the same process.
    const std::string type_name = std::string("TavimoFake_") + spec.factory;
    GTypeInfo info{};
    info.class_size = sizeof(FakeEncoderClass);
    info.class_init = class_init;
    info.class_data = &spec;
    info.instance_size = sizeof(FakeEncoder);
    info.instance_init = instance_init;
    const GType type = g_type_register_static(GST_TYPE_BIN, type_name.c_str(), &info, GTypeFlags{});
    // The null plugin makes this a registration for this process only. The lowest rank keeps
    // automatic selection from choosing a fake, so it has to be asked for by name. The first
    // failure stops the loop, and earlier entries stay registered.
    if (!gst_element_register(nullptr, spec.factory, GST_RANK_NONE, type)) return false;
  }
  return true;
}

}  // namespace

// Needs GStreamer to be initialised first. A type name can be registered only once, so later calls
// return the first result, and threads that call at the same time wait for it.
bool register_fake_hardware_encoders() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] { registered = register_all(); });
  return registered;
}

}  // namespace tavimo::testing

/*
 * Registers GStreamer element types at run time, so a test can offer a decoder factory under a
 * chosen name; gst_init must have run first. Both registrations hand a pointer to stored data
 * through class_data to a class init function, which keeps it in the class struct, and instances
 * reach it through their class. One kind of element pushes buffers from sink to src and can refuse
 * to leave NULL, while the other is a bin that exposes the pads of an inner decoder. A separate
 * pipeline starter logs attempts and answers from a set of names, with no GStreamer work.
 */
#include "tests/app/decode/fakes/fake_elements.hpp"

#include <gst/gst.h>

#include <mutex>

namespace tavimo::decode::fakes {
namespace {

// The GObject parent class must stay the first member, because GObject hands out one pointer for
// both views. The config sits in the class, not the instance, since each registered name gets a
// GType of its own.
struct FakeClass {
  GstElementClass parent;
  const FakeElement* config;
};

struct FakeInstance {
  GstElement parent;
  // Borrowed pointers: gst_element_add_pad takes over the floating reference of each pad, so the
  // element frees them and this struct needs no finalizer.
  GstPad* sink;
  GstPad* src;
};

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Valid only for instances of types made by register_fake_element; the class of a decoding bin has
// another layout.
const FakeElement& config_of(gpointer instance) {
  return *reinterpret_cast<FakeClass*>(G_OBJECT_GET_CLASS(instance))->config;
}

GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  // gst_pad_push takes ownership of the buffer whatever it returns, so there is no unref here, and
  // the downstream flow result goes back upstream unchanged.
  return gst_pad_push(reinterpret_cast<FakeInstance*>(parent)->src, buffer);
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  // Only the first upward step can be refused. The error is posted before the failure is returned,
  // so the bus explains it; other transitions go on to the parent class.
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && config_of(element).fail_state_change) {
    GST_ELEMENT_ERROR(element, LIBRARY, INIT, ("fake decoder refuses to open"), (nullptr));
    return GST_STATE_CHANGE_FAILURE;
  }
  // This finds GstElementClass because the fake types derive directly from it. For a subclass of a
  // fake type it would find the fake class again and recurse without end.
  auto* parent_class = static_cast<GstElementClass*>(g_type_class_peek_parent(G_OBJECT_GET_CLASS(element)));
  return parent_class->change_state(element, transition);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec*) {
  // The ids match those installed in class_init: 1 is the LUID, and the remaining id, 2, reads as
  // a fixed string.
  if (id == 1)
    g_value_set_int64(value, config_of(object).adapter_luid.value_or(0));
  else
    g_value_set_string(value, "flexible");
}
// Writes are accepted and dropped, so "compliance" still reads "flexible" after being set. GObject
// wants a setter before it installs a writable property.
void set_property(GObject*, guint, const GValue*, GParamSpec*) {}

void class_init(gpointer klass, gpointer data) {
  auto* fake = static_cast<FakeClass*>(klass);
  fake->config = static_cast<const FakeElement*>(data);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Fake decoder", "Codec/Decoder/Video", "test stand-in", "tests");
  element_class->change_state = change_state;
  auto* object_class = G_OBJECT_CLASS(klass);
  // Both accessors must be in place before the properties are installed, since GObject checks for
  // them there.
  object_class->get_property = get_property;
  object_class->set_property = set_property;
  // Direct3D 11 H.264 decoders take "compliance" in low latency.
  g_object_class_install_property(object_class, 2,
                                  g_param_spec_string("compliance", "compliance", "decoder compliance", nullptr,
                                                      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  // Without a LUID the property does not exist at all, so a lookup by name fails instead of
  // reading 0.
  if (fake->config->adapter_luid)
    g_object_class_install_property(
        object_class, 1,
        g_param_spec_int64("adapter-luid", "adapter-luid", "adapter LUID", G_MININT64, G_MAXINT64, 0,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

void instance_init(GTypeInstance* instance, gpointer klass) {
  auto* self = reinterpret_cast<FakeInstance*>(instance);
  self->sink = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sink, chain);
  gst_element_add_pad(GST_ELEMENT(instance), self->sink);
  self->src = gst_pad_new_from_static_template(&src_template, "src");
  gst_element_add_pad(GST_ELEMENT(instance), self->src);
  (void)klass;
}

struct DecodingBinClass {
  GstBinClass parent;
  const std::string* inner;
};

void decoding_bin_class_init(gpointer klass, gpointer data) {
  reinterpret_cast<DecodingBinClass*>(klass)->inner = static_cast<const std::string*>(data);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Fake hardware decoder", "Codec/Decoder/Video",
                                        "a software decoder in a bin", "tests");
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
}

void decoding_bin_init(GTypeInstance* instance, gpointer klass) {
  const std::string& inner = *reinterpret_cast<DecodingBinClass*>(klass)->inner;
  GstElement* decoder = gst_element_factory_make(inner.c_str(), "inner");
  // An instance init cannot report failure, so a missing inner factory leaves a bin that exists
  // but has no pads to link.
  if (!decoder) return;
  gst_bin_add(GST_BIN(instance), decoder);
  GstPad* sink = gst_element_get_static_pad(decoder, "sink");
  GstPad* src = gst_element_get_static_pad(decoder, "src");
  gst_element_add_pad(GST_ELEMENT(instance), gst_ghost_pad_new("sink", sink));
  gst_element_add_pad(GST_ELEMENT(instance), gst_ghost_pad_new("src", src));
  // gst_element_get_static_pad returned new references; the ghost pads hold their own on the
  // targets, so these are given back.
  gst_object_unref(sink);
  gst_object_unref(src);
}

}  // namespace

void register_decoding_bin(const std::string& name, const std::string& inner) {
  static std::mutex mutex;
  // Allocated once and not freed, because static GTypes live until the process ends and their
  // class_data points into this map.
  static auto* inners = new std::map<std::string, std::string>();
  std::lock_guard lock(mutex);
  if (inners->contains(name)) return;
  // Map nodes do not move on later insertions, so this pointer stays valid as more names are
  // added.
  const std::string* stored = &inners->emplace(name, inner).first->second;
  GTypeQuery query;
  g_type_query(GST_TYPE_BIN, &query);
  GTypeInfo info{};
  info.class_size = static_cast<guint16>(sizeof(DecodingBinClass));
  info.class_init = decoding_bin_class_init;
  info.class_data = stored;
  // The bin adds no instance fields, so its instance size is that of GstBin, asked from the type
  // system.
  info.instance_size = static_cast<guint16>(query.instance_size);
  info.instance_init = decoding_bin_init;
  std::string type_name = "TavimoDecodingBin_" + name;
  GType type = g_type_register_static(GST_TYPE_BIN, type_name.c_str(), &info, static_cast<GTypeFlags>(0));
  // Rank NONE keeps the factory out of automatic decoder choice; it is found by its name.
  gst_element_register(nullptr, name.c_str(), GST_RANK_NONE, type);
}

void register_fake_element(const FakeElement& element) {
  static std::mutex mutex;
  static auto* configs = new std::map<std::string, FakeElement>();
  std::lock_guard lock(mutex);
  if (configs->contains(element.name)) return;
  // The map holds a copy, so the caller may pass a temporary.
  const FakeElement* stored = &configs->emplace(element.name, element).first->second;
  GTypeInfo info{};
  info.class_size = sizeof(FakeClass);
  info.class_init = class_init;
  info.class_data = stored;
  info.instance_size = sizeof(FakeInstance);
  info.instance_init = instance_init;
  std::string type_name = "TavimoFake_" + element.name;
  GType type = g_type_register_static(GST_TYPE_ELEMENT, type_name.c_str(), &info, static_cast<GTypeFlags>(0));
  gst_element_register(nullptr, element.name.c_str(), GST_RANK_NONE, type);
}

PipelineStarter FakeStarter::starter() {
  // The callback keeps a pointer to this object, which must outlive it and stay in place. It reads
  // `failing` on each call, so a test can change the set between attempts.
  return [this](VideoCodec, std::uint8_t pt, const DecoderChoice& decoder, RepaintRequest, const LegClock&,
                bool sixteen) -> std::expected<VideoReceivePipeline, PipelineError> {
    // Both lists grow before the failure check, so they stay parallel. With "a" in `failing`,
    // trying "a" and then "b" leaves attempts {"a", "b"}, and only the second returns a record.
    attempts.emplace_back(decoder.name);
    sixteen_bit.push_back(sixteen);
    if (failing.contains(decoder.name))
      return std::unexpected(PipelineError{PipelineError::Kind::StartFailed, "recusado"});
    VideoReceivePipeline video;
    video.frame_slot = std::make_shared<FrameSlot>();
    video.gate = std::make_shared<LossGate>();
    video.decoder = decoder;
    video.payload_type = pt;
    video.sixteen_bit = sixteen;
    return video;
  };
}

}  // namespace tavimo::decode::fakes

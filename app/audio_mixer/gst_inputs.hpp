#pragma once
// The mixer's inputs on GStreamer: an input bin linked into "mix", fed by a source pipeline (the system
// loopback on the default sink's monitor) or by a process-tree capture thread.
#include <memory>

#include "app/audio_mixer/inputs.hpp"

struct _GstElement;

namespace tavimo::audio_mixer {

// `pipeline` and `mix` must outlive the factory and every input it made.
std::unique_ptr<InputFactory> make_gst_input_factory(_GstElement* pipeline, _GstElement* mix);

}  // namespace tavimo::audio_mixer

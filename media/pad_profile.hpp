#pragma once
// The codec profile a pipeline element was negotiated with.
#include <optional>
#include <string>
#include <utility>

typedef struct _GstElement GstElement;

namespace tavimo::media {

// "profile" and "level" of the current caps of the named element's "sink" pad (a missing field reads
// as empty); none when the element, the pad or its caps are missing.
std::optional<std::pair<std::string, std::string>> pad_profile(GstElement* pipeline, const char* element);

}  // namespace tavimo::media

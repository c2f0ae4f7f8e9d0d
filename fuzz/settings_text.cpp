// The settings notation reader on arbitrary bytes: the settings record and the file map. Whatever reads
// must write back to a text that reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/settings/settings.hpp"
#include "app/settings/storage.hpp"

using namespace tavimo::settings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto settings = read_settings_text(text)) {
    auto written = write_settings_text(*settings);
    if (!written) std::abort();
    auto again = read_settings_text(*written);
    if (!again) std::abort();
    auto rewritten = write_settings_text(*again);
    if (!rewritten || *rewritten != *written) std::abort();  // compared as text: NaN is not equal to itself
  }

  if (auto map = parse_settings_map(text)) {
    auto written = write_settings_map(*map);
    if (!written) std::abort();
    auto again = parse_settings_map(*written);
    if (!again || *again != *map) std::abort();
  }
  return 0;
}

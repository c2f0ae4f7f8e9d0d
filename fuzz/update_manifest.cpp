// Arbitrary text as the release manifest, then the choice of installer from what parsed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavimo::update;
  auto manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  (void)select_update(*manifest, std::nullopt);
  (void)select_update(*manifest, std::string(manifest->runtime));
  (void)select_update(*manifest, std::string("0"));
  return 0;
}

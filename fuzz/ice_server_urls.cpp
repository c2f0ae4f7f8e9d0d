// ICE server lists from the room server: every line of the input is a URL; a line "-" starts the next
// server, whose username and credential are present or not by the first byte. The STUN and TURN targets
// taken from them never have an empty host, and TURN ones always carry both credentials.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/direct_preparation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavimo;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<protocol::IceServer> servers(1);
  int index = 0;
  auto credentials = [&](protocol::IceServer& s) {
    const int bit = (index++ % 4) * 2;
    if (flags & (1 << bit)) s.username = "user";
    if (flags & (2 << bit)) s.credential = "secret";
  };
  credentials(servers.back());
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line == "-") {
      servers.emplace_back();
      credentials(servers.back());
    } else {
      servers.back().urls.emplace_back(line);
    }
  }
  for (const auto& t : client::stun_url_targets(servers))
    if (t.host.empty()) std::abort();
  for (const auto& t : client::turn_url_targets(servers))
    if (t.where.host.empty() || t.username.empty() || t.credential.empty()) std::abort();
  return 0;
}

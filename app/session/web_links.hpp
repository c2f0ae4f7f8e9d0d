#pragma once
// The web links of a room server: its web origin, the WHIP endpoint and the watch link OBS opens.
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::session {

// "ws"/"http" give "http://host", any other scheme (or none) "https://host"; the path is dropped.
std::string web_base_url(std::string_view server);
std::string whip_endpoint(std::string_view server);
// "{origin}/?room=..&token=..&obs=1&watch=.." form-encoded; the token only when given.
std::string share_link(std::string_view server, std::string_view room, const std::optional<std::string>& token,
                       std::string_view watch_key);
// application/x-www-form-urlencoded: letters, digits and "*-._" kept, blank as "+", other bytes %XX.
std::string form_encode(std::string_view text);

}  // namespace tavimo::session

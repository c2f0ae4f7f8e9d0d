/*
 * Turns a server address as typed into links for a browser or an encoder. The address is first cut
 * down to scheme, host and port; both link builders append to that origin, and query values pass
 * through the form encoder.
 */
#include "app/session/web_links.hpp"

#include <fmt/format.h>

namespace tavimo::session {

std::string web_base_url(std::string_view server) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!server.empty() && blank(server.front())) server.remove_prefix(1);
  while (!server.empty() && (blank(server.back()) || server.back() == '/')) server.remove_suffix(1);
  std::string_view scheme = "https";
  std::string_view rest = server;
  if (auto sep = server.find("://"); sep != std::string_view::npos) {
    auto given = server.substr(0, sep);
    if (given == "ws" || given == "http") scheme = "http";
    rest = server.substr(sep + 3);
  }
  return fmt::format("{}://{}", scheme, rest.substr(0, rest.find('/')));
}

std::string whip_endpoint(std::string_view server) { return web_base_url(server) + "/whip"; }

std::string form_encode(std::string_view text) {
  std::string out;
  // The unsigned type keeps UTF-8 bytes above 127 positive, so "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (keep) out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string share_link(std::string_view server, std::string_view room, const std::optional<std::string>& token,
                       std::string_view watch_key) {
  std::string query = "room=" + form_encode(room);
  if (token) query += "&token=" + form_encode(*token);
  query += "&obs=1&watch=" + form_encode(watch_key);
  return fmt::format("{}/?{}", web_base_url(server), query);
}

}  // namespace tavimo::session

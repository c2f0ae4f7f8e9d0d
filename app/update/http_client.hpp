#pragma once
// The HTTPS client of all update traffic (libcurl): https only, redirects included, a 2xx final status.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tavimo::update {

struct HttpConfig {
  std::string user_agent = "tavimo-app/0.8.5";
  std::chrono::seconds connect_timeout{20};
  // Extra trust anchors instead of the system store; only tests set this.
  std::optional<std::filesystem::path> ca_file;
};

class HttpClient {
public:
  static std::expected<HttpClient, std::string> create(HttpConfig config);

  // GET `url` within `total` (body included); `on_piece` sees each piece of the body and may stop the
  // transfer by returning false. Errors are the client's text (for "http: ...").
  std::expected<void, std::string> get(const std::string& url, std::chrono::seconds total,
                                       const std::function<bool(std::span<const char>)>& on_piece) const;
  std::expected<std::string, std::string> get_text(const std::string& url, std::chrono::seconds total) const;

  const HttpConfig& config() const { return config_; }

private:
  explicit HttpClient(HttpConfig c) : config_(std::move(c)) {}
  HttpConfig config_;
};

}  // namespace tavimo::update

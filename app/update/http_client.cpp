/*
 * Runs blocking HTTPS GETs through libcurl, with a fresh easy handle per call, and hands the body
 * to the caller piece by piece. HttpClient::create makes sure the process-wide libcurl setup has
 * worked before a client exists. get links the caller's callback to on_body through a Transfer on
 * its own stack, and get_text is get with a callback that gathers the pieces into one string under
 * a size cap.
 */
#include "app/update/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace tavimo::update {
namespace {

// The flag tells a stop asked for by the caller from a transport failure, since curl_easy_perform
// returns an error for both.
struct Transfer {
  const std::function<bool(std::span<const char>)>* on_piece;
  bool stopped_by_caller = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!(*t->on_piece)(std::span<const char>(data, n))) {
    t->stopped_by_caller = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// The static runs the setup once, even with several threads calling, and keeps the result: a
// failure is not retried.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::create(HttpConfig config) {
  if (!global_init()) return std::unexpected(std::string("libcurl não inicializou"));
  return HttpClient(std::move(config));
}

std::expected<void, std::string> HttpClient::get(const std::string& url, std::chrono::seconds total,
                                                 const std::function<bool(std::span<const char>)>& on_piece) const {
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("libcurl: no handle"));
  Transfer transfer{&on_piece};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, config_.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config_.connect_timeout.count()));
  // Covers the whole exchange, body included; libcurl takes 0 as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(total.count()));
  // Only https, also after a redirect; at most 5 redirects.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which matters because get also runs on the
  // update thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (config_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file->c_str());
  // A final status outside 2xx is an error before any body is taken.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Tested before rc, which would only give libcurl's own write error text here.
  if (transfer.stopped_by_caller) return std::unexpected(std::string("transfer stopped"));
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(text);
  }
  // CURLOPT_FAILONERROR acts from 400 up; this turns other codes, such as 304, into errors.
  if (status < 200 || status > 299) return std::unexpected("HTTP status " + std::to_string(status));
  return {};
}

std::expected<std::string, std::string> HttpClient::get_text(const std::string& url, std::chrono::seconds total) const {
  std::string body;
  auto r = get(url, total, [&](std::span<const char> piece) {
    body.append(piece.data(), piece.size());
    // The piece is appended before the test, so a body of exactly 16,777,216 bytes passes and the
    // first byte beyond stops the transfer.
    return body.size() <= (16u << 20);  // a manifest is small
  });
  if (!r) return std::unexpected(r.error());
  return body;
}

}  // namespace tavimo::update

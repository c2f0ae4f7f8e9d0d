/*
 * Answers HTTPS requests on loopback with replies that a test registers by path. The constructor
 * makes the certificates, binds a port and starts one thread, which accepts connections and serves
 * them one after another, closing each after a single reply. The route table is shared between
 * that thread and the callers of route, under a mutex. The destructor stops the thread before it
 * releases the socket and the TLS context the thread works with.
 */
#include "tests/integration/https/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace tavimo::test {
namespace {

std::string reason_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    // Also what an unregistered path gets, through the default reply in serve.
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path& dir) {
  const TestCertificates certs = make_test_certificates(dir);
  // Kept so that a client can be told to trust the authority behind this certificate.
  ca_file_ = certs.ca_file;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, certs.certificate_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certs.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("https test server: certificate not loaded");
  }
  ctx_ = ctx;

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one; getsockname reads it
  // back for url.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
    throw std::runtime_error("https test server: bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve uses the context and the listener from its first round.
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  // The flag is seen within about 50 ms when the thread is idle, later if it is busy with a
  // client. Only after the join may the socket and context go.
  stop_ = true;
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::route(const std::string& path, HttpReply reply) {
  // Routes may be added or replaced while the server runs; a second reply for the same path takes
  // the place of the first.
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(reply);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The short timeout brings the loop back to the stop flag even if nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Limits each receive to 5 s, handshake included, so a silent client does not hold up the
    // single thread for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[2048];
      // Reads up to the blank line that ends the headers. A request body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, n);
      }
      std::string path;
      // Takes the second word of the request line: in "GET /a HTTP/1.1" the spaces are at 3 and 6,
      // so 2 characters from position 4 give "/a".
      if (auto sp = request.find(' '); sp != std::string::npos)
        path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
      HttpReply reply{404, "not found", {}};
      {
        // The reply is copied under the lock and sent without it, so a slow client does not block
        // route.
        std::lock_guard lock(mutex_);
        if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
      }
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_text(reply.status) + "\r\n";
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      head += "\r\n";
      std::string all = head + reply.body;
      for (std::size_t off = 0; off < all.size();) {
        // Sends at most 16384 bytes a call and advances by what was written: 40000 bytes go out as
        // 16384, 16384 and 7232 if each call writes its full share.
        int n = SSL_write(ssl, all.data() + off, static_cast<int>(std::min<std::size_t>(all.size() - off, 16384)));
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    // OpenSSL keeps its errors in a queue per thread; those of a failed handshake would otherwise
    // carry over to the next connection.
    ERR_clear_error();
  }
}

}  // namespace tavimo::test

// wss with a certificate from a CA made at test time: a client trusts it through SSL_CERT_FILE only.
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/room_server/room_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace tavimo::room_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;

// Joins over wss; empty on `joined`, else what failed.
std::string wss_join(std::uint16_t port) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // The variable is read when this call runs, so each wss_join builds its own context and sees the
  // trust store as it is at that moment. That lets one test switch trust between two calls.
  tls.set_default_verify_paths();  // SSL_CERT_FILE, when set
  tls.set_verify_mode(asio::ssl::verify_peer);
  ws::stream<asio::ssl::stream<beast::tcp_stream>> s(io, tls);
  SSL_set_tlsext_host_name(s.next_layer().native_handle(), "localhost");
  // A trusted chain alone would accept whatever name the CA signed. This also compares the
  // certificate with "localhost", the name sent as SNI, although the socket goes to 127.0.0.1.
  s.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  beast::error_code ec;
  beast::get_lowest_layer(s).socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  s.next_layer().handshake(asio::ssl::stream_base::client, ec);
  if (ec) return "tls: " + ec.message();
  s.handshake("localhost", "/ws", ec);
  if (ec) return "websocket: " + ec.message();
  const std::string join = protocol::ClientMessage{protocol::ClientMessage::Join{
      *protocol::validate_room_id("sala"), protocol::JoinRoute::Auto, {}, {}, {}, {}, {}, {}}}.to_json();
  s.text(true);
  s.write(asio::buffer(join), ec);
  beast::flat_buffer buffer;
  s.read(buffer, ec);
  if (ec) return "read: " + ec.message();
  auto m = protocol::parse_server_message(beast::buffers_to_string(buffer.data()));
  // Only the first message counts: an unreadable one, or one with another tag, gives "no joined".
  return m && m->tag() == "joined" ? "" : "no joined";
}

TEST(RoomServerTls, WssPassesWithTheTestCaAndFailsWithoutIt) {
  // Declared before the server, so it is destroyed after it and the certificate files' directory
  // outlives their user.
  test::TempDir dir;
  const test::TestCertificates certs = test::make_test_certificates(dir.path());
  ServerOptions options;
  options.tls = TlsFiles{certs.certificate_file.string(), certs.key_file.string()};
  auto server = RoomServer::start(options);
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE((*server)->url().starts_with("wss://127.0.0.1:"));

  ::unsetenv("SSL_CERT_FILE");
  // With the variable unset only the system's default store is searched. The CA was just made and
  // is not in it, so some error text must come back.
  EXPECT_NE(wss_join((*server)->port()), "");
  ::setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
  EXPECT_EQ(wss_join((*server)->port()), "");
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tavimo::room_server

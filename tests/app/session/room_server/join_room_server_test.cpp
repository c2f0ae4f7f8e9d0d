// Joining the test room server over ws and wss (a CA made at test time, trusted through SSL_CERT_FILE),
// and a visit that meets a message kind it does not know.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "app/session/session.hpp"
#include "core/log.hpp"
#include "room_visit.hpp"
#include "testing/room_server/room_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using room_server::RoomServer;
using room_server::ServerOptions;
using testing::RoomVisit;

// SSL_CERT_FILE for the scope of a test.
struct TrustedCa {
  // The environment belongs to the whole process, so an object of this type has to exist before a
  // visit connects and stay until it is over.
  explicit TrustedCa(const std::filesystem::path& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  // Leaves the variable unset, for the case where no CA file is named at all.
  TrustedCa() { ::unsetenv("SSL_CERT_FILE"); }
  ~TrustedCa() { ::unsetenv("SSL_CERT_FILE"); }
};

// EXPECT is used because ASSERT cannot return from a function that yields a value. A failed start
// comes back as null, which callers have to check. The error text is read only when the
// expectation fails, so a successful result is never asked for one.
std::unique_ptr<RoomServer> start_server(ServerOptions options = {}) {
  auto s = RoomServer::start(std::move(options));
  EXPECT_TRUE(s) << s.error();
  return s ? std::move(*s) : nullptr;
}

TEST(JoinRoomServer, OverWsWithTheOptInsInOrderAndNoTokenInTheLogs) {
  // Begins before the server and both visits, so the search for the token at the end covers the
  // records of all of them.
  core::log::Capture capture;
  ServerOptions options;
  options.rooms.token = "segredo-do-link";
  auto server = start_server(options);
  ASSERT_TRUE(server);

  RoomVisit bia;
  ASSERT_TRUE(bia.join(server->url(), "Bia", "segredo-do-link"));
  RoomVisit ana;
  ASSERT_TRUE(ana.join(server->url(), "Ana", "segredo-do-link"));
  ASSERT_TRUE(ana.wait_for([](const SessionStatus& s) { return s.members.size() == 2; }));
  auto s = ana.status();
  EXPECT_EQ(s.phase, SessionPhase::InRoom);
  ASSERT_TRUE(s.own_session);
  EXPECT_EQ(s.own_name, "Ana");
  EXPECT_EQ(s.log[0], "servidor 127.0.0.1 por IPv4");
  EXPECT_EQ(s.log.back(), fmt::format("na sala como Ana ({})", s.own_session->value));
  std::vector<std::string> names;
  for (const auto& m : s.members) names.push_back(m.name);
  // Sorted because the test does not depend on the order in which the members are listed.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Ana", "Bia"}));

  // What the server read from Ana, in order.
  auto client = server->client_of(*s.own_session);
  ASSERT_TRUE(client);
  // Waits for the last opt-in before reading the record; otherwise the list could be taken while
  // messages are still arriving.
  ASSERT_TRUE(server->expect(*client, "enable_room_updates", 5s));
  std::vector<std::string> kinds;
  for (const auto& r : server->recorded())
    if (r.client == *client && r.incoming) kinds.push_back(r.kind);
  const std::vector<std::string> expected{"join",
                                          "enable_reception_updates",
                                          "enable_live_updates",
                                          "enable_remote_control",
                                          "enable_direct_mesh",
                                          "enable_direct_layers",
                                          "enable_room_updates"};
  // Comparing whole lists checks the order and also that Ana sent nothing else up to the moment
  // the record was read.
  EXPECT_EQ(kinds, expected);
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("segredo-do-link"), std::string::npos) << r.message;
    // The structured fields are searched as well as the message, since a token could end up in
    // either.
    for (const auto& [k, v] : r.fields) EXPECT_EQ(v.find("segredo-do-link"), std::string::npos) << k;
  }
}

TEST(JoinRoomServer, WrongTokenEndsTheJoinWithTheServersText) {
  ServerOptions options;
  options.rooms.token = "certo";
  auto server = start_server(options);
  ASSERT_TRUE(server);
  RoomVisit ana;
  ana.command(command::Join{server->url(), "sala", "errado", std::string("Ana"), std::nullopt});
  // Idle alone could be the state from before the join began, so the test also requires that lines
  // have been posted.
  ASSERT_TRUE(ana.wait_for([](const SessionStatus& s) { return s.lines_posted >= 2 && s.phase == SessionPhase::Idle; }));
  EXPECT_TRUE(ana.status().log.back().starts_with("erro: servidor: InvalidToken")) << ana.status().log.back();
  EXPECT_FALSE(ana.status().reconnect);
}

// The first join meets a server that does not let it in: the visit never starts and nothing is retried.
TEST(JoinRoomServer, RefusalsOfTheFirstJoin) {
  using room_server::RefuseMode;
  struct Case {
    RefuseMode mode;
    std::string line;  // the last line, or its start when it ends with "..."
    core::Duration limit;  // virtual time the join may take at least
  };
  const Case cases[] = {
      {RefuseMode::Http503, "erro: websocket: ...", {}},
      {RefuseMode::Http404, "erro: websocket: ...", {}},
      {RefuseMode::NoHandshake, "erro: tempo esgotado: conectar ao servidor", 10s},
      {RefuseMode::NoJoined, "erro: tempo esgotado: resposta do servidor", 5s},
  };
  for (const auto& c : cases) {
    auto server = start_server();
    ASSERT_TRUE(server);
    // Set before the join, so the first connection already meets the refusal.
    server->refuse(c.mode);
    core::ManualClock clock;
    const auto began = clock.now();
    RoomVisit ana(&clock);
    ana.command(command::Join{server->url(), "sala", "", std::string("Ana"), std::nullopt});
    auto ended = [](const SessionStatus& s) { return s.phase == SessionPhase::Idle && s.log.back().starts_with("erro: "); };
    std::this_thread::sleep_for(100ms);  // the join reaches its wait
    // Short of its limit the join still waits.
    if (c.limit > core::Duration{}) {
      // Stops at 9 s or 4 s, where the join must still be waiting. This catches a limit that is
      // too short.
      clock.advance(c.limit - 1s);
      EXPECT_FALSE(ana.wait_for(ended, 100ms)) << static_cast<int>(c.mode);
    }
    // Checks before each step, so a refusal that needs no time leaves the clock where it was.
    // NoJoined goes from 4 s over 4.5 s to 5 s; forty steps allow up to 20 s more before the test
    // gives up.
    for (int i = 0; i < 40 && !ana.wait_for(ended, 20ms); ++i) clock.advance(500ms);
    auto s = ana.status();
    ASSERT_TRUE(ended(s)) << static_cast<int>(c.mode) << " " << s.log.back();
    // The three dots are a marker of the table and are cut off before comparing, so the remaining
    // text of the websocket error may vary.
    if (c.line.ends_with("...")) {
      EXPECT_TRUE(s.log.back().starts_with(c.line.substr(0, c.line.size() - 3))) << s.log.back();
    } else {
      EXPECT_EQ(s.log.back(), c.line);
    }
    // The clock must have moved at least as far as the limit, which holds trivially for a limit of
    // zero.
    EXPECT_GE(clock.now() - began, c.limit);
    EXPECT_FALSE(s.reconnect);
  }
}

class JoinRoomServerTls : public ::testing::Test {
protected:
  void SetUp() override {
    // Creates fresh certificates in the temporary directory for each test. A fatal failure in
    // SetUp keeps the test body from running, so the tests can use server without a check.
    certs = test::make_test_certificates(dir.path());
    ServerOptions options;
    options.tls = room_server::TlsFiles{certs.certificate_file.string(), certs.key_file.string()};
    server = start_server(options);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->url().starts_with("wss://127.0.0.1:"));
  }

  // Declared first and therefore destroyed last: the certificate files stay in place as long as
  // the server exists.
  test::TempDir dir;
  test::TestCertificates certs;
  std::unique_ptr<RoomServer> server;
};

TEST_F(JoinRoomServerTls, WssWithTheTestCaJoinsAndShowsTheMembers) {
  // Comes before both visits, so the CA is already named when they connect and is withdrawn only
  // after they are gone.
  TrustedCa trusted(certs.ca_file);
  RoomVisit bia;
  ASSERT_TRUE(bia.join(server->url(), "Bia"));
  RoomVisit ana;
  ASSERT_TRUE(ana.join(server->url(), "Ana"));
  ASSERT_TRUE(ana.wait_for([](const SessionStatus& s) { return s.members.size() == 2; }));
  EXPECT_EQ(ana.status().phase, SessionPhase::InRoom);
  // The visit goes on over TLS: a member who leaves is seen.
  bia.leave();
  // Goes from two members to one, which Ana can learn only if messages still arrive after the
  // join.
  EXPECT_TRUE(ana.wait_for([](const SessionStatus& s) { return s.members.size() == 1; }));
}

TEST_F(JoinRoomServerTls, WssWithoutTheCaIsACertificateErrorThatIsNotRetried) {
  const auto other_ca = dir.path() / "other-ca.pem";
  test::write_unrelated_ca(other_ca);
  // Covers two ways to lack trust: no CA file named, and a valid file whose CA did not sign the
  // server's certificate.
  for (bool unrelated : {false, true}) {
    // The optional picks one of the two constructors per round. It ends with the round, so the
    // second one does not inherit the setting of the first.
    std::optional<TrustedCa> trusted;
    if (unrelated) trusted.emplace(other_ca);
    else trusted.emplace();
    RoomVisit ana;
    ana.command(command::Join{server->url(), "sala", "", std::string("Ana"), std::nullopt});
    ASSERT_TRUE(ana.wait_for([](const SessionStatus& s) {
      return s.phase == SessionPhase::Idle && !s.log.empty() && s.log.back().starts_with("erro: ");
    })) << unrelated;
    auto s = ana.status();
    EXPECT_TRUE(s.log.back().starts_with("erro: websocket: certificate verify failed")) << s.log.back();
    EXPECT_FALSE(s.reconnect);
    // The failure comes before the server has assigned a session number, so none may be shown.
    EXPECT_FALSE(s.own_session);
  }
}

TEST(RoomLoopRoomServer, AnUnknownKindLeavesTheVisitRunning) {
  auto server = start_server();
  ASSERT_TRUE(server);
  RoomVisit ana;
  ASSERT_TRUE(ana.join(server->url(), "Ana"));
  auto own = ana.status().own_session;
  ASSERT_TRUE(own);
  auto client = server->client_of(*own);
  ASSERT_TRUE(client);
  // Sent as raw text, because this kind is meant to be one that the client does not know.
  ASSERT_TRUE(server->send_raw(*client, R"({"type":"novidade_do_servidor","x":1})"));
  // The next message is handled: the room's media server switches.
  const bool sfu = !ana.status().sfu_available;
  protocol::ServerMessage::RoomUpdated update;
  update.capabilities.sfu = sfu;
  update.capabilities.whip = true;
  ASSERT_TRUE(server->send(*client, protocol::ServerMessage{update}));
  ASSERT_TRUE(ana.wait_for([&](const SessionStatus& s) { return s.sfu_available == sfu; }));
  EXPECT_EQ(ana.status().phase, SessionPhase::InRoom);
}

}  // namespace
}  // namespace tavimo::session

/*
 * Checks how a session gets into a room, from the pieces up to the whole exchange. The first tests
 * call the pure steps directly: parsing the address, building the join message, reading a control
 * state and turning a websocket item into a frame or an error. The later ones run a real session
 * against a scripted server on loopback, send it a `Join` command and watch the status it
 * publishes. The server's handler runs beside the test body, so whatever both touch is kept under
 * a lock, and tests wait for a status line before they look at the rest.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/session/connect.hpp"
#include "app/session/session.hpp"
#include "app/session/ws_client.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "script_server.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using testing::ScriptConnection;
using testing::ScriptServer;

// Trailing slashes go before `/ws` is appended, so `8080//` becomes `8080/ws`, while a base path
// is kept. Without a port the scheme decides: 443 with TLS, 80 without. The brackets of an IPv6
// host stay in the URL but not in `host`. Schemes are matched in lower case only, and 70000 fails
// because it does not fit a 16-bit port.
TEST(JoinUrl, Table) {
  struct Case {
    std::string_view address;
    bool ok;
    bool tls;
    std::string_view host;
    std::uint16_t port;
    std::string_view ws_url;
    std::string_view target;
  };
  const Case cases[] = {
      {"wss://sala.example/", true, true, "sala.example", 443, "wss://sala.example/ws", "/ws"},
      {"ws://sala.example:8080//", true, false, "sala.example", 8080, "ws://sala.example:8080/ws", "/ws"},
      {"https://sala.example", true, true, "sala.example", 443, "https://sala.example/ws", "/ws"},
      {"http://sala.example", true, false, "sala.example", 80, "http://sala.example/ws", "/ws"},
      {"ws://[::1]:9000/base/", true, false, "::1", 9000, "ws://[::1]:9000/base/ws", "/base/ws"},
      {"sala.example:8080", false, false, "", 0, "", ""},
      {"ftp://sala.example", false, false, "", 0, "", ""},
      {"WSS://sala.example", false, false, "", 0, "", ""},
      {"ws://sala.example:70000", false, false, "", 0, "", ""},
      {"ws://:80", false, false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto url = parse_server_url(c.address);
    ASSERT_EQ(url.has_value(), c.ok) << c.address;
    // A refused address comes back unchanged as the error's text. The `continue` is needed because
    // there is no URL to look at in that case.
    if (!c.ok) {
      EXPECT_EQ(url.error().kind, SessionError::Kind::Url);
      EXPECT_EQ(url.error().text, c.address);
      continue;
    }
    EXPECT_EQ(url->tls, c.tls) << c.address;
    EXPECT_EQ(url->host, c.host) << c.address;
    EXPECT_EQ(url->port, c.port) << c.address;
    EXPECT_EQ(url->ws_url, c.ws_url) << c.address;
    EXPECT_EQ(url->target, c.target) << c.address;
  }
}

// The last argument picks the route: true asks for `auto`, false for `sfu`. An empty token and a
// missing device leave their fields out of the JSON altogether instead of sending them empty.
TEST(JoinMessage, RouteClientAndPlatform) {
  auto room = *protocol::validate_room_id("sala");
  command::Join join{"ws://x", "sala", "", std::string("Ana"), std::nullopt};
  auto m = build_join_message(room, join, true).to_json();
  EXPECT_NE(m.find("\"route\":\"auto\""), std::string::npos) << m;
  EXPECT_EQ(m.find("\"client\""), std::string::npos) << m;
  EXPECT_EQ(m.find("\"token\""), std::string::npos) << m;
  EXPECT_NE(m.find("\"platform\":\"linux\""), std::string::npos) << m;
  // The version is spelled out here, so raising it in the program means changing this line too.
  EXPECT_NE(m.find("\"version\":\"0.8.5\""), std::string::npos) << m;
  join.device = "pc";
  join.token = "segredo";
  m = build_join_message(room, join, false).to_json();
  EXPECT_NE(m.find("\"route\":\"sfu\""), std::string::npos) << m;
  EXPECT_NE(m.find("\"client\":\"app\""), std::string::npos) << m;
  EXPECT_NE(m.find("\"token\":\"segredo\""), std::string::npos) << m;
}

// A state may name a single controller with permissions or a list of players. The single form is
// turned into a list of one, but only while the list is empty: with controller 4 and player 5 both
// set, just 5 comes out. With neither the result is empty.
TEST(JoinControlStates, PlayersOfAState) {
  protocol::ControlState s;
  s.controller = SessionId{4};
  s.permissions = {false, false, true};
  auto players = control_state_players(s);
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].session, SessionId{4});
  EXPECT_FALSE(players[0].permissions.keyboard);
  s.players = {protocol::Player{SessionId{5}, {}}};
  players = control_state_players(s);
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].session, SessionId{5});
  EXPECT_TRUE(control_state_players(protocol::ControlState{}).empty());
}

// Closing, a broken connection and a kick all end the visit, but as different kinds: a kick
// becomes `Replaced` by its flag and `RoomShut` by its exact reason. Of the two server errors,
// `not_joined` is fatal while `invalid_token` passes through as a frame. An unknown type is let
// through, whereas a known type lacking its fields is a JSON error.
TEST(JoinFrames, ParseServerFrameTable) {
  using K = SessionError::Kind;
  struct Case {
    WsItem item;
    std::optional<K> error;
    // Left empty where the text is not compared, as with the parser's own messages.
    std::string text;
  };
  const Case cases[] = {
      {WsClose{1000, "tchau"}, K::ClosedBy, "código 1000, motivo tchau"},
      {WsClose{std::nullopt, ""}, K::ClosedBy, "quadro de fechamento sem código"},
      {WsEnd{}, K::ClosedBy, "a conexão terminou sem quadro de fechamento"},
      {WsText{R"({"type":"kicked","reason":"spam"})"}, K::Kicked, "spam"},
      {WsText{R"({"type":"kicked","reason":"outra aba","replaced":true})"}, K::Replaced, "outra aba"},
      {WsText{R"({"type":"kicked","reason":"sala fechada"})"}, K::RoomShut, ""},
      {WsText{R"({"type":"error","code":"not_joined","message":"m"})"}, K::Server, "NotJoined: m"},
      {WsText{R"({"type":"error","code":"invalid_token","message":"m"})"}, std::nullopt, ""},
      {WsText{R"({"type":"novidade","x":1})"}, std::nullopt, ""},
      {WsText{R"({"type":"member_left"})"}, K::Json, ""},
      {WsText{"nada"}, K::Json, ""},
  };
  for (const auto& c : cases) {
    auto frame = parse_server_frame(c.item);
    ASSERT_EQ(!frame.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(frame.error().kind, *c.error);
      if (!c.text.empty()) {
        EXPECT_EQ(frame.error().text, c.text);
      }
    }
  }
  // The table only shows that an unknown type is no error; this shows that it arrives as an empty
  // frame the caller can skip.
  auto unknown = parse_server_frame(WsText{R"({"type":"novidade","x":1})"});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*unknown));
}

// The own stream 4 is listed among the streams and the members are out of order on purpose, so the
// status can show that the session filters the one and sorts the other.
constexpr std::string_view kJoinedWithOptIns =
    R"({"type":"joined","room_id":"sala","session_id":4,"name":"Ana","streams":[4,7],)"
    R"("members":[{"session":7,"name":"Bia"},{"session":4,"name":"Ana"}],"reception_updates":true,)"
    R"("remote_control":true,"direct_only":true,"controllers":[{"stream":7,"controller":4,"grant":2,)"
    R"("permissions":{"keyboard":false,"mouse":false,"gamepad":true}}]})";

struct StatusJoiner {
  SessionHandle handle = start_session({});
  // The version is read before the condition is checked. A status published between the two is
  // then already newer, and `wait_newer` returns instead of sleeping through it. The 20 ms cap
  // makes the loop look again even without a new version, which a condition on the closed status
  // relies on.
  bool wait_for(std::function<bool(const SessionStatus&)> done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto v = handle.status.version();
      if (done(handle.status.get())) return true;
      handle.status.wait_newer(v, std::chrono::steady_clock::now() + 20ms);
    }
    return done(handle.status.get());
  }
};

// Follows one join from the first message to the end of the session, checking the order on the
// wire, the published status and that the link's token stays out of the log.
TEST(JoinServer, JoinsAndSendsTheOptInsInOrder) {
  core::log::Capture capture;
  std::mutex mutex;
  std::vector<std::string> received;
  ScriptServer server([&](ScriptConnection& c) {
    auto join = c.read();
    if (!join) return;
    {
      std::lock_guard lock(mutex);
      received.push_back(*join);
    }
    // Sent ahead of `joined` to show that such a message is noted as ignored and its capabilities
    // are not taken over: `sfu_available` stays false below.
    c.send(R"({"type":"room_updated","capabilities":{"sfu":true,"whip":true}})");
    c.send(std::string(kJoinedWithOptIns));
    // Reads the two opt-ins. If the session sent fewer, the read would end only with the
    // connection, and the count of three at the end would fail.
    for (int i = 0; i < 2; ++i) {
      auto m = c.read();
      if (!m) return;
      std::lock_guard lock(mutex);
      received.push_back(*m);
    }
    while (c.read()) {
    }
  });
  StatusJoiner j;
  ASSERT_TRUE(j.handle.commands.try_send(command::Join{server.url(), "sala", "segredo-do-link", "Ana", std::nullopt}));
  ASSERT_TRUE(j.wait_for([](const SessionStatus& s) {
    return !s.log.empty() && s.log.back().starts_with("na sala como");
  }));
  auto s = j.handle.status.get();
  EXPECT_EQ(s.phase, SessionPhase::InRoom);
  EXPECT_EQ(s.own_session, SessionId{4});
  // The server listed 4 and 7; the session's own stream is left out.
  EXPECT_EQ(s.streams, std::vector<std::uint64_t>{7});
  ASSERT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.members[0].session, SessionId{4});  // by session id
  EXPECT_FALSE(s.sfu_available);                  // no capabilities: not direct_only
  ASSERT_EQ(s.players.size(), 1u);
  EXPECT_EQ(s.players[0].players[0].session, SessionId{4});
  ASSERT_GE(s.log.size(), 3u);
  EXPECT_EQ(s.log[0], "servidor 127.0.0.1 por IPv4");
  EXPECT_TRUE(s.log[1].starts_with("ignorando RoomUpdated")) << s.log[1];
  EXPECT_EQ(s.log[2], "na sala como Ana (4)");
  j.handle.commands.reset();
  j.handle.input.reset();
  // The session is over before the received messages are compared, so its log records are complete
  // as well.
  ASSERT_TRUE(j.wait_for([&](const SessionStatus&) { return j.handle.status.closed(); }));
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_NE(received[0].find("\"type\":\"join\""), std::string::npos);
  EXPECT_NE(received[1].find("enable_reception_updates"), std::string::npos);
  EXPECT_NE(received[2].find("enable_remote_control"), std::string::npos);
  // The token was part of the join, so both the message and each field of every captured record
  // are searched for it.
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find("segredo-do-link"), std::string::npos) << r.message;
    for (const auto& [k, v] : r.fields) EXPECT_EQ(v.find("segredo-do-link"), std::string::npos) << k;
  }
}

// Each answer comes in place of a good `joined` and must bring the session back to idle with one
// fitting line. An empty `line` means the wording is not compared, just its length.
TEST(JoinServer, ErrorsBeforeJoined) {
  struct Case {
    std::string answer;
    std::string line;
  };
  const Case cases[] = {
      {R"({"type":"error","code":"invalid_token","message":"link vencido"})", "erro: servidor: InvalidToken: link vencido"},
      {R"({"type":"error","code":"room_closed","message":"x"})", "esta sala foi fechada ou o link expirou"},
      {R"({"type":"kicked","reason":"spam"})", "você foi removido da sala pela moderação: spam"},
      // A join answered for another room is no visit of this one.
      {R"({"type":"joined","room_id":"outra","session_id":4,"name":"Ana","streams":[],"members":[]})",
       "erro: json: joined names room `outra`, asked for `sala`"},
      // Texts of the server reach the line capped.
      {R"({"type":"kicked","reason":")" + std::string(1 << 20, 'x') + R"("})",
       "você foi removido da sala pela moderação: " + std::string(300, 'x') + "\u2026"},
      {R"({"type":"joined","room_id":"sala","session_id":)" + std::string(1 << 20, '9') + "}", ""},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](ScriptConnection& conn) {
      if (!conn.read()) return;
      conn.send(c.answer);
      while (conn.read()) {
      }
    });
    StatusJoiner j;
    ASSERT_TRUE(j.handle.commands.try_send(command::Join{server.url(), "sala", "", std::nullopt, std::nullopt}));
    // Two lines are expected: the one naming the server's address, then the error. Waiting for
    // idle alone could succeed before the join has even begun.
    ASSERT_TRUE(j.wait_for([](const SessionStatus& s) { return s.lines_posted >= 2 && s.phase == SessionPhase::Idle; }))
        << c.line;
    auto s = j.handle.status.get();
    if (!c.line.empty()) {
      EXPECT_EQ(s.log.back(), c.line);
    }
    // The limit counts bytes: the capped kick takes 45 for its opening, 300 for the reason and 3
    // for the ellipsis, 348 in all. A reason of a megabyte that got through uncut would exceed it
    // by far.
    EXPECT_LT(s.log.back().size(), 600u);
    EXPECT_EQ(s.phase, SessionPhase::Idle);
  }
}

// Each command has exactly one fault, the room in the first and the missing scheme in the second,
// so each line can come only from its own check. No server is running, and no line about a
// connection may appear between them.
TEST(JoinServer, InvalidRoomAndAddressFailBeforeTheNetwork) {
  StatusJoiner j;
  ASSERT_TRUE(j.handle.commands.try_send(command::Join{"ws://127.0.0.1:1", "sala inválida", "", {}, {}}));
  ASSERT_TRUE(j.handle.commands.try_send(command::Join{"127.0.0.1:1", "sala", "", {}, {}}));
  // Both commands are queued at once; the lines are then expected in the order they were sent.
  ASSERT_TRUE(j.wait_for([](const SessionStatus& s) { return s.lines_posted >= 2; }));
  auto s = j.handle.status.get();
  EXPECT_TRUE(s.log[0].starts_with("erro: sala inválida: ")) << s.log[0];
  EXPECT_EQ(s.log[1], "erro: endereço inválido: 127.0.0.1:1");
}

// The server claims that member 7 controls stream 4, which is this session's own. Control over the
// own stream counts only if this host granted it, so the entry is dropped with a single log
// record, unlike the controller of stream 7 in the earlier join, which was kept.
TEST(JoinServer, OwnStreamControllersNotGrantedByThisHostAreDropped) {
  core::log::Capture capture;
  ScriptServer server([](ScriptConnection& c) {
    if (!c.read()) return;
    c.send(R"({"type":"joined","room_id":"sala","session_id":4,"name":"Ana","streams":[4],)"
           R"("members":[{"session":4,"name":"Ana"},{"session":7,"name":"Bia"}],"controllers":[{"stream":4,)"
           R"("controller":7,"grant":1,"permissions":{"keyboard":true,"mouse":true,"gamepad":true}}]})");
    while (c.read()) {
    }
  });
  StatusJoiner j;
  ASSERT_TRUE(j.handle.commands.try_send(command::Join{server.url(), "sala", "", std::nullopt, std::nullopt}));
  // The line about being in the room is awaited first, as an empty player list before the join
  // would prove nothing.
  ASSERT_TRUE(j.wait_for([](const SessionStatus& s) { return !s.log.empty() && s.log.back().starts_with("na sala como"); }));
  EXPECT_TRUE(j.handle.status.get().players.empty());
  EXPECT_EQ(capture.find("controle não concedido por este host ignorado").size(), 1u);
}

}  // namespace
}  // namespace tavimo::session

// What the commands of a joined visit do, against the room server: what goes to the server, the lines,
// the status and the calls on the recording sides.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "core/env.hpp"
#include "core/log.hpp"
#include "room_visit.hpp"
#include "testing/room_server/room_server.hpp"
#include "tests/testing/room_server/ws_client.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using room_server::ClientId;
using room_server::RoomServer;
using testing::RoomVisit;
using CM = protocol::ClientMessage;
using SM = protocol::ServerMessage;

// Ana (a session) and Bia (a raw client who publishes from device "pc1") in room "sala".
class SessionCommandsRoom : public ::testing::Test {
protected:
  void SetUp() override {
    auto s = RoomServer::start({});
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    ASSERT_EQ(bia.connect(server->port()), "");
    bia.send(CM{CM::Join{*protocol::validate_room_id("sala"), protocol::JoinRoute::Auto, {}, "Bia", "pc1", {},
                         "linux", "0.8.5"}});
    auto joined = bia.next("joined");
    ASSERT_TRUE(joined);
    bia_id = std::get<SM::Joined>(joined->kind).session_id.value;
    bia.send(CM{CM::Publish{}});
    ASSERT_TRUE(ana.join(server->url(), "Ana"));
    ASSERT_TRUE(ana.wait_for([&](const SessionStatus& s) {
      return std::ranges::find(s.streams, bia_id) != s.streams.end();
    }));
    auto own = ana.status().own_session;
    ASSERT_TRUE(own);
    ana_client = *server->client_of(*own);
  }

  std::string bia_label() const { return fmt::format("Bia ({})", bia_id); }
  // The messages of that kind the server read from Ana so far.
  std::vector<std::string> from_ana(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& r : server->recorded())
      if (r.client == ana_client && r.incoming && r.kind == kind) out.push_back(r.text);
    return out;
  }
  // Everything Ana sent before this point has been read by the server.
  bool synced() {
    ana.command(command::RequestWhipToken{});
    return server->expect(ana_client, "whip_token", 5s).has_value();
  }
  int journal_count(const std::string& entry) {
    auto j = ana.journal->snapshot();
    return static_cast<int>(std::ranges::count(j, entry));
  }

  std::unique_ptr<RoomServer> server;
  room_server::testing::WsClient bia;
  std::uint64_t bia_id = 0;
  RoomVisit ana;
  ClientId ana_client = 0;
};

TEST_F(SessionCommandsRoom, JoinAgainIsRefusedAndLayerChoicesGoToTheServer) {
  ana.command(command::Join{server->url(), "sala", "", std::nullopt, std::nullopt});
  ASSERT_TRUE(ana.wait_line("já está na sala"));

  ana.command(command::Watch{bia_id, false});
  ana.command(command::SetLayer{720, bia_id});
  ASSERT_TRUE(ana.wait_line(fmt::format("qualidade de {}: até 720p", bia_label())));
  ana.command(command::SetLayer{std::nullopt, bia_id});
  ASSERT_TRUE(ana.wait_line(fmt::format("qualidade de {}: automática", bia_label())));
  // A stream that is not watched: the list is published again, nothing is sent.
  ana.command(command::SetLayer{480, 4242});
  ASSERT_TRUE(synced());
  auto layers = from_ana("set_layer");
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_NE(layers[0].find("720"), std::string::npos) << layers[0];
  EXPECT_EQ(layers[1].find("720"), std::string::npos) << layers[1];
  auto s = ana.status();
  ASSERT_EQ(s.watching.size(), 1u);
  EXPECT_FALSE(s.watching[0].max_height);
}

TEST_F(SessionCommandsRoom, RequestControlOfWatchedUnwatchedAndFailingStreams) {
  using protocol::ControlKind;
  // Watched: the request goes out at once, the watch is not started again.
  ana.command(command::Watch{bia_id, false});
  ana.command(command::RequestControl{bia_id, ControlKind::Control});
  ASSERT_TRUE(ana.wait_line(fmt::format("pedido enviado a {}: controle", bia_label())));
  EXPECT_EQ(journal_count(fmt::format("start_watching {}", bia_id)), 1);
  // A second request for the stream leaves one entry, with the newer kind.
  ana.command(command::RequestControl{bia_id, ControlKind::Play});
  ASSERT_TRUE(ana.wait_line(fmt::format("pedido enviado a {}: jogar", bia_label())));
  auto s = ana.status();
  ASSERT_EQ(s.own_control_requests.size(), 1u);
  EXPECT_EQ(s.own_control_requests[0].kind, ControlKind::Play);

  // Not watched: a watch in remote-control mode comes first.
  ana.command(command::RequestControl{4242, ControlKind::Control});
  ASSERT_TRUE(ana.wait_line("pedido enviado a membro 4242: controle"));
  EXPECT_TRUE(ana.reception->legs.at(4242).remote_control_mode);

  // A watch that cannot start: its failure is posted, nothing is sent or recorded.
  ana.reception->refuse = SessionError::with_text(SessionError::Kind::Gst, "sem decodificador");
  ana.command(command::RequestControl{4343, ControlKind::Control});
  ASSERT_TRUE(ana.wait_line("não foi possível assistir membro 4343: gstreamer: sem decodificador"))
      << ana.status().log.back();
  EXPECT_TRUE(ana.wait_journal("stop_watching 4343"));
  ASSERT_TRUE(synced());
  EXPECT_EQ(from_ana("control_request").size(), 3u);
  EXPECT_EQ(ana.status().own_control_requests.size(), 2u);
}

TEST_F(SessionCommandsRoom, GrantTellsTheServerAndRefuseDoesNot) {
  const protocol::SessionId bia_session{bia_id};
  auto ask = [&] {
    ASSERT_TRUE(server->send(ana_client, SM{SM::ControlRequested{bia_session, protocol::ControlKind::Control}}));
    ASSERT_TRUE(ana.wait_for([](const SessionStatus& s) { return s.control_requests.size() == 1; }));
  };
  ask();
  ana.command(command::RefuseControl{bia_session});
  ASSERT_TRUE(ana.wait_for([](const SessionStatus& s) { return s.control_requests.empty(); }));
  ask();
  ana.command(command::GrantControl{bia_session, {true, true, true}});
  ASSERT_TRUE(ana.wait_for([](const SessionStatus& s) { return s.control_requests.empty(); }));
  ASSERT_TRUE(synced());
  EXPECT_EQ(from_ana("control_grant").size(), 1u);
  for (const auto& r : server->recorded()) {
    if (r.client == ana_client && r.incoming) {
      EXPECT_EQ(r.kind.find("refuse"), std::string::npos) << r.kind;
    }
  }
}

TEST_F(SessionCommandsRoom, RetryAndCaptureRestartReachTheSides) {
  ana.command(command::RetryReception{4242});  // not watched: nothing to retry
  ana.command(command::Watch{bia_id, false});
  ana.command(command::RetryReception{bia_id});
  ASSERT_TRUE(ana.wait_journal(fmt::format("retry {}", bia_id)));
  EXPECT_FALSE(ana.journal->has("retry 4242"));

  ana.command(command::RestartCapture{});  // no transmission: nothing
  ana.command(command::StartTransmission{TransmitRequest{}});
  ana.command(command::RestartCapture{});
  ASSERT_TRUE(ana.wait_journal("restart_capture solicitado pelo usuário"));
  EXPECT_EQ(journal_count("restart_capture solicitado pelo usuário"), 1);
}

TEST(SessionCommandsIdleLimit, TheEnvironmentsLimitWins) {
  auto s = RoomServer::start({});
  ASSERT_TRUE(s) << s.error();
  for (bool fixed : {false, true}) {
    if (fixed) ::setenv("TAVIMO_CONTROL_IDLE_SECS", "120", 1);
    core::env_forget_for_tests();
    core::log::Capture capture;
    RoomVisit ana;
    ASSERT_TRUE(ana.join((*s)->url(), "Ana"));  // the session read its environment at its start
    ::unsetenv("TAVIMO_CONTROL_IDLE_SECS");
    core::env_forget_for_tests();
    ana.command(command::SetControlIdleLimit{30});
    ana.command(command::Join{(*s)->url(), "sala", "", std::nullopt, std::nullopt});
    ASSERT_TRUE(ana.wait_line("já está na sala"));
    EXPECT_EQ(ana.status().control_idle_limit, fixed ? core::Duration(120s) : core::Duration(30s)) << fixed;
    EXPECT_EQ(capture.find("limite de ociosidade ignorado: fixado pelo ambiente").size(), fixed ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tavimo::session

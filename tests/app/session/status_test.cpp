/*
 * Exercises the shared status a session publishes, mostly without a session: tests call the update
 * functions on the writer end and compare snapshots from the reader end. The version counts
 * publications by twos and keeps its low bit for the closed state, so tests can tell an update
 * that changed nothing from no update at all. Functions that depend on time take the instant as an
 * argument, so no test has to wait out a limit. The mixer cell is tested separately; it merges
 * configurations and has its own version count.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/session/session_updates.hpp"
#include "app/session/session_utils.hpp"
#include "app/session/status_cell.hpp"
#include "core/clock.hpp"

namespace tavimo::session {
namespace {

using namespace std::chrono_literals;
using protocol::ControlKind;
using protocol::Player;

SessionId sid(std::uint64_t v) { return SessionId{v}; }

MemberStatus member(std::uint64_t id, std::string name) {
  MemberStatus m;
  m.session = sid(id);
  m.name = std::move(name);
  return m;
}

// `w` and `r` refer into this object's own `ends`, and `repaint` captures `this`, so a copy would
// still point at the original. Use it as a local and do not copy or move it. `ends` has to stay
// declared before the references that bind to it.
struct Cell {
  std::pair<StatusWriter, StatusReader> ends = make_status_cell();
  StatusWriter& w = ends.first;
  StatusReader& r = ends.second;
  int repaints = 0;
  Notifier repaint = [this] { ++repaints; };
  SessionStatus s() const { return r.get(); }
};

// Two updates take the version from 0 to 4, and closing makes it 5. The content stays readable
// after the close.
TEST(SessionStatus, VersionStepsByTwoAndClosedBit) {
  Cell c;
  EXPECT_EQ(c.r.version(), 0u);
  status_add_stream(c.w, 5);
  status_add_stream(c.w, 5);  // unchanged still publishes
  EXPECT_EQ(c.r.version(), 4u);
  EXPECT_EQ(c.s().streams, std::vector<std::uint64_t>{5});
  EXPECT_FALSE(c.r.closed());
  c.w.close();
  EXPECT_TRUE(c.r.closed());
  EXPECT_EQ(c.r.version(), 5u);
  EXPECT_EQ(c.s().streams.size(), 1u);
}

TEST(SessionStatus, WaitingReaderIsWokenByAnUpdateAndByTheClose) {
  Cell c;
  // Read before the thread starts, so an update that comes before the wait begins still counts as
  // newer.
  auto seen = c.r.version();
  std::thread writer([&] {
    std::this_thread::sleep_for(10ms);
    status_set_room_capabilities(c.w, false, true);
  });
  EXPECT_TRUE(c.r.wait_newer(seen, std::chrono::steady_clock::now() + 5s));
  writer.join();
  seen = c.r.version();
  EXPECT_EQ(seen, 2u);
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    c.w.close();
  });
  // A close also ends the wait with true, so a reader that needs to tell the two apart must check
  // `closed`.
  EXPECT_TRUE(c.r.wait_newer(seen, std::chrono::steady_clock::now() + 5s));
  closer.join();
  EXPECT_EQ(c.r.version(), 3u);
}

TEST(SessionStatus, BoundedHistories) {
  Cell c;
  // One more line than the log holds: "linha 1" falls out and 20 remain. `lines_posted` still
  // counts all 21, which lets a reader notice new lines when the log's size no longer changes.
  for (int i = 1; i <= 21; ++i) post_session_line(c.w, c.repaint, "linha " + std::to_string(i));
  auto s = c.s();
  ASSERT_EQ(s.log.size(), 20u);
  EXPECT_EQ(s.log.front(), "linha 2");
  EXPECT_EQ(s.log.back(), "linha 21");
  EXPECT_EQ(s.lines_posted, 21u);
  EXPECT_EQ(c.repaints, 21);

  // Holds 16 entries, so the 17th pushes out the one with `seq` 1.
  for (std::uint64_t i = 1; i <= 17; ++i) status_push_watch_resume(c.w, i, 100 + i, i);
  s = c.s();
  ASSERT_EQ(s.watch_resumes.size(), 16u);
  EXPECT_EQ(s.watch_resumes.front().seq, 2u);

  // The caller supplies the function that turns a status into a record. It sees the fps of the
  // tick being applied, and its text is both returned and kept in the history.
  auto record = [](const SessionStatus& st) { return "{\"fps\":" + std::to_string(static_cast<int>(st.fps)) + "}"; };
  // With 61 ticks and room for 60, the record for fps 1 is dropped.
  for (int i = 1; i <= 61; ++i) {
    TransmitTick t;
    t.fps = static_cast<float>(i);
    EXPECT_EQ(status_transmit_tick(c.w, t, record), "{\"fps\":" + std::to_string(i) + "}");
  }
  s = c.s();
  ASSERT_EQ(s.telemetry_history.size(), 60u);
  EXPECT_EQ(s.telemetry_history.front(), "{\"fps\":2}");
}

TEST(SessionStatus, ResetKeepsLogAndIdleLimit) {
  Cell c;
  status_set_control_idle(c.w, 42s);
  post_session_line(c.w, c.repaint, "antes");
  status_add_stream(c.w, 9);
  status_set_whip_token(c.w, "tok", "https://x/whip", core::Instant{}, 10);
  // Starting a connection clears what belonged to the previous room, here the stream and the
  // token. The log and the idle limit belong to the session and survive.
  status_reset_for_connect(c.w);
  auto s = c.s();
  EXPECT_EQ(s.phase, SessionPhase::Connecting);
  EXPECT_EQ(s.log, std::deque<std::string>{"antes"});
  EXPECT_EQ(s.control_idle_limit, 42s);
  EXPECT_TRUE(s.streams.empty());
  EXPECT_FALSE(s.whip_token);
  EXPECT_TRUE(s.sfu_available);
}

TEST(SessionStatus, RoomListsKeepTheirOrderAndKeys) {
  Cell c;
  status_member_joined(c.w, member(7, "Bia"));
  status_member_joined(c.w, member(3, "Ana"));
  status_member_joined(c.w, member(7, "Bia 2"));  // replaces
  auto s = c.s();
  // Three joins give two members, since session 7 joined twice. The list is ordered by id, not by
  // arrival, and the later name wins.
  ASSERT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.members[0].session, sid(3));
  EXPECT_EQ(s.members[1].name, "Bia 2");

  status_set_stream_watchers(c.w, 9, {sid(3)});
  status_set_stream_watchers(c.w, 7, {sid(3)});
  status_set_stream_watchers(c.w, 9, {});  // an empty list removes
  s = c.s();
  ASSERT_EQ(s.watchers.size(), 1u);
  EXPECT_EQ(s.watchers[0].stream, 7u);

  // There is one request per session: the second kind replaces the first instead of adding an
  // entry.
  status_upsert_control_request(c.w, sid(3), ControlKind::Control);
  status_upsert_control_request(c.w, sid(3), ControlKind::Play);
  s = c.s();
  ASSERT_EQ(s.control_requests.size(), 1u);
  EXPECT_EQ(s.control_requests[0].kind, ControlKind::Play);

  // Session 7 was also a publisher, so its stream's watcher list goes with it, although the
  // watcher, session 3, is still in the room.
  status_member_left(c.w, sid(7));
  s = c.s();
  EXPECT_EQ(s.members.size(), 1u);
  EXPECT_TRUE(s.watchers.empty());
  // A member who leaves takes their pending control request along.
  status_member_left(c.w, sid(3));
  EXPECT_TRUE(c.s().control_requests.empty());
}

// The lists of a joined room arrive in the server's order; they are kept by id, each later message
// inserting in place.
TEST(SessionStatus, ListsFromJoinedStayInOrderAsMessagesInsert) {
  Cell c;
  JoinedStatus j;
  j.own_session = sid(2);
  j.members = {member(9, "Caio"), member(2, "Eu")};
  // Streams 8 and 3 arrive out of order. The later insertion of 5 lands between them only if the
  // lists were sorted on joining.
  j.watchers = {{8, {sid(2)}}, {3, {sid(9)}}};
  status_joined(c.w, j);
  status_member_joined(c.w, member(5, "Duda"));
  status_member_joined(c.w, member(12, "Rui"));
  status_set_stream_watchers(c.w, 5, {sid(2)});
  const auto s = c.s();
  std::vector<std::uint64_t> members, streams;
  for (const auto& m : s.members) members.push_back(m.session.value);
  for (const auto& w : s.watchers) streams.push_back(w.stream);
  EXPECT_EQ(members, (std::vector<std::uint64_t>{2, 5, 9, 12}));
  EXPECT_EQ(streams, (std::vector<std::uint64_t>{3, 5, 8}));
}

TEST(SessionStatus, ControlStateAnswersRequests) {
  Cell c;
  JoinedStatus j;
  j.own_session = sid(1);
  j.name = "Eu";
  status_joined(c.w, j);
  status_upsert_control_request(c.w, sid(4), ControlKind::Control);
  status_add_own_control_request(c.w, 8, ControlKind::Control, core::Instant{});
  status_add_own_control_request(c.w, 8, ControlKind::Play, core::Instant{} + 1s);  // replaces
  ASSERT_EQ(c.s().own_control_requests.size(), 1u);
  EXPECT_EQ(c.s().own_control_requests[0].kind, ControlKind::Play);

  // Stream 8 now lists the client's own session as a player. That answers the client's request for
  // this stream, so the request disappears, and the grant number is kept with the players.
  status_set_control_state(c.w, 8, {Player{sid(1), {}}}, 3);
  auto s = c.s();
  EXPECT_TRUE(s.own_control_requests.empty());
  ASSERT_EQ(s.players.size(), 1u);
  EXPECT_EQ(s.players[0].grant, 3u);

  // The other direction: session 4 had asked for control and now appears as a player, so its
  // incoming request is removed.
  status_set_control_state(c.w, 2, {Player{sid(4), {}}}, 1);
  s = c.s();
  EXPECT_TRUE(s.control_requests.empty());
  EXPECT_EQ(s.players[0].stream, 2u);  // sorted by stream
  // An empty player list removes the stream's entry, leaving the one for stream 2.
  status_set_control_state(c.w, 8, {}, 4);
  EXPECT_EQ(c.s().players.size(), 1u);
}

TEST(SessionStatus, JoinedCapabilitiesAndReconnect) {
  Cell c;
  JoinedStatus j;
  j.own_session = sid(1);
  // Without explicit capabilities a direct-only room is shown as having neither SFU nor WHIP, and
  // the capabilities are marked as unknown.
  j.direct_only = true;
  status_joined(c.w, j);
  auto s = c.s();
  EXPECT_EQ(s.phase, SessionPhase::InRoom);
  EXPECT_FALSE(s.sfu_available);
  EXPECT_FALSE(s.whip_available);
  EXPECT_FALSE(s.capabilities_known);
  // Stated capabilities win over the flag: `direct_only` is still true here, yet SFU becomes
  // available.
  j.capabilities = protocol::RoomCapabilities{true, false};
  status_joined(c.w, j);
  s = c.s();
  EXPECT_TRUE(s.sfu_available);
  EXPECT_FALSE(s.whip_available);
  EXPECT_TRUE(s.capabilities_known);

  status_member_joined(c.w, member(2, "Ana"));
  // Reconnecting begins at attempt 1 and forgets the client's own session id, which belonged to
  // the lost connection.
  status_reconnect_started(c.w, "caiu", true, {});
  s = c.s();
  EXPECT_EQ(s.phase, SessionPhase::Reconnecting);
  EXPECT_EQ(s.reconnect->attempt, 1u);
  EXPECT_FALSE(s.own_session);
  EXPECT_EQ(s.members.size(), 1u);  // members stay
  status_reconnect_progress(c.w, 3, core::Instant{} + 5s, true, {});
  EXPECT_EQ(c.s().reconnect->attempt, 3u);
  // Stopping a transmission normally returns to the room phase, but it must not overwrite a
  // reconnection in progress.
  status_transmission_stopped(c.w, std::nullopt);
  EXPECT_EQ(c.s().phase, SessionPhase::Reconnecting);
  status_left_room(c.w);
  s = c.s();
  EXPECT_EQ(s.phase, SessionPhase::Idle);
  EXPECT_FALSE(s.reconnect);
  // Progress that arrives after the room was left must not bring the reconnection state back.
  status_reconnect_progress(c.w, 4, std::nullopt, false, {});
  EXPECT_FALSE(c.s().reconnect);
}

TEST(SessionStatus, RouteTextsAndLinks) {
  Cell c;
  status_set_route_text(c.w, protocol::RouteMode::P2p, 4, 1);
  EXPECT_EQ(c.s().route_text, "p2p época 4");
  // On a p2p route with several viewers the text gives their number instead of the epoch. The SFU
  // text below keeps the epoch even with three viewers.
  status_set_route_text(c.w, protocol::RouteMode::P2p, 4, 2);
  EXPECT_EQ(c.s().route_text, "p2p · 2 espectadores");
  status_set_route_text(c.w, protocol::RouteMode::Sfu, 5, 3);
  EXPECT_EQ(c.s().route_text, "sfu época 5");
  status_set_route_text(c.w, protocol::RouteMode::Pending, 6, 0);
  EXPECT_EQ(c.s().route_text, "pendente época 6");
  update_route_status(c.w, 7, 1);
  EXPECT_EQ(c.s().route_text, "p2p época 7");
  update_route_status(c.w, 7, 3);
  EXPECT_EQ(c.s().route_text, "p2p · 3 espectadores");

  // The serial rises with each link set, so two calls give 2.
  status_set_share_link(c.w, "a");
  status_set_share_link(c.w, "b");
  EXPECT_EQ(c.s().share_link_serial, 2u);

  core::Instant now{std::chrono::hours(1)};
  status_set_whip_token(c.w, "t", "e", now, 599);
  EXPECT_EQ(c.s().whip_token->expires_at, now + 599s);
  // The lifetime comes as an unsigned 64-bit number of seconds, and adding the largest one to
  // `now` would overflow. The expiry stops at the latest instant instead.
  status_set_whip_token(c.w, "t", "e", now, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c.s().whip_token->expires_at, core::Instant::max());
}

TEST(SessionStatus, TransmissionStartStopAndStats) {
  Cell c;
  status_transmit_stats(c.w, 5.0f, 0.5f, 1, 2, core::Instant{});  // no transmission: only the version
  EXPECT_FALSE(c.s().transmission);
  EXPECT_EQ(c.r.version(), 2u);

  JoinedStatus j;
  j.own_session = sid(1);
  status_joined(c.w, j);
  TransmissionStart t;
  t.key = 9;
  t.request.preset.codec = settings::VideoCodec::Vp9;
  // The mute flag travels inside the request's mixer settings and has to appear as `audio_muted`
  // in the status.
  t.request.preset.mixer.muted = true;
  t.encoder = "vp9enc";
  t.audio = true;
  t.layers = {protocol::Layer{"720", 1280, 720, 3000}};
  status_transmission_started(c.w, t);
  auto s = c.s();
  EXPECT_EQ(s.phase, SessionPhase::Transmitting);
  EXPECT_EQ(s.transmission->codec, "VP9");
  EXPECT_EQ(s.encoder, "vp9enc (software)");
  // Until the server sends a route, the status shows this placeholder.
  EXPECT_EQ(s.route_text, "aguardando rota");
  EXPECT_TRUE(s.audio_muted);
  EXPECT_TRUE(s.audio_enabled);

  // Loss comes in as a fraction and is shown as a percentage: 0.25 becomes 25.
  status_transmit_stats(c.w, 12.5f, 0.25f, 3, 4, core::Instant{} + 1s);
  // A layer without a name is stored under the empty string, so it sits beside the named ones in
  // the same map.
  status_layer_stats(c.w, {{std::nullopt, LayerStats{}}, {std::string("720"), LayerStats{}}});
  s = c.s();
  EXPECT_EQ(s.transmission->loss_pct, 25.0f);
  EXPECT_EQ(s.transmission->per_layer.count(""), 1u);
  EXPECT_EQ(s.transmission->per_layer.count("720"), 1u);

  status_set_audio_enabled(c.w, false);
  EXPECT_FALSE(c.s().audio_enabled);
  status_set_stream_watchers(c.w, 1, {sid(2)});
  // Passing the client's own stream id also removes that stream's watcher list.
  status_transmission_stopped(c.w, 1u);
  s = c.s();
  EXPECT_EQ(s.phase, SessionPhase::InRoom);
  EXPECT_FALSE(s.transmission);
  EXPECT_TRUE(s.watchers.empty());
  EXPECT_EQ(s.encoder, "vp9enc (software)");  // stays until the next start
}

TEST(SessionStatus, MixerCell) {
  MixerCell cell;
  settings::MixerConfig first;
  first.applications["a"] = settings::Application{"A", true, 50, false};
  first.applications["b"] = settings::Application{"B", false, 80, false};
  mixer_cell_set_config(cell, first, 1);
  settings::MixerConfig next;
  next.muted = true;
  next.applications["a"] = settings::Application{"A", false, 10, false};
  // The new configuration is merged by application. "a" takes the new volume 10, while "b", which
  // the new one does not mention, keeps its 80. The mute flag and the sequence number come from
  // the newer call.
  auto merged = mixer_cell_set_config(cell, next, 2);
  EXPECT_EQ(merged.applications.size(), 2u);
  EXPECT_EQ(merged.applications.at("a").volume, 10);
  EXPECT_EQ(merged.applications.at("b").volume, 80);
  auto d = cell.get();
  EXPECT_TRUE(d.muted);
  EXPECT_EQ(d.config_seq, 2u);

  auto v = cell.version();
  CaptureTarget target = WindowTarget{"t", "app", 5, 6};
  mixer_cell_set_target(cell, target, 1, 0);
  // This cell counts by ones, unlike the status cell, which steps by two.
  EXPECT_EQ(cell.version(), v + 1);
  mixer_cell_set_target(cell, target, 1, 0);  // same: no wake-up
  EXPECT_EQ(cell.version(), v + 1);
  mixer_cell_set_muted(cell, false);
  EXPECT_FALSE(cell.get().config.muted);
}

// The own control requests on the manual clock.
TEST(SessionStatus, PruneOfSentControlRequests) {
  Cell c;
  core::ManualClock clock;
  JoinedStatus j;
  j.own_session = sid(1);
  status_joined(c.w, j);

  // Empty list: no update, no repaint.
  auto v = c.r.version();
  // The version comparison shows that an empty list skips publication entirely, not merely that
  // nothing changed.
  prune_sent_control_requests(c.w, c.repaint, clock.now(), {});
  EXPECT_EQ(c.r.version(), v);
  EXPECT_EQ(c.repaints, 0);

  auto sent = clock.now();
  status_add_own_control_request(c.w, 5, ControlKind::Control, sent);
  clock.advance(59900ms);
  v = c.r.version();
  prune_sent_control_requests(c.w, c.repaint, clock.now(), {5});
  EXPECT_EQ(c.s().own_control_requests.size(), 1u);  // 59.9 s: kept
  EXPECT_EQ(c.r.version(), v + 2);                   // an update all the same
  EXPECT_EQ(c.repaints, 1);
  // Brings the age to exactly 60 s: the limit itself already counts as expired.
  clock.advance(100ms);
  prune_sent_control_requests(c.w, c.repaint, clock.now(), {5});
  EXPECT_TRUE(c.s().own_control_requests.empty());  // 60 s: dropped

  status_add_own_control_request(c.w, 5, ControlKind::Control, clock.now());
  prune_sent_control_requests(c.w, c.repaint, clock.now(), {});  // no longer watched
  EXPECT_TRUE(c.s().own_control_requests.empty());

  status_add_own_control_request(c.w, 5, ControlKind::Control, clock.now());
  // The client's own session, 1, is now a player on stream 5. The request has age zero and the
  // stream is still watched, so the grant alone is what removes it.
  c.w.update([](SessionStatus& s) { s.players.push_back({{Player{sid(1), {}}}, 5, 1}); });  // granted
  prune_sent_control_requests(c.w, c.repaint, clock.now(), {5});
  EXPECT_TRUE(c.s().own_control_requests.empty());

  // A request whose instant is later than now counts as 0 s old.
  status_add_own_control_request(c.w, 6, ControlKind::Play, clock.now() + 10s);
  prune_sent_control_requests(c.w, c.repaint, clock.now(), {6});
  EXPECT_EQ(c.s().own_control_requests.size(), 1u);
}

}  // namespace
}  // namespace tavimo::session

// The first half of App::update over the test App: tray and window, notices, presence, links, OBS,
// transmission results, self-update and the white scale.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/headless_console.hpp"
#include "app/ui/frame_update.hpp"
#include "app/ui/texts.hpp"
#include "tests/app/ui/support/test_app.hpp"

namespace tavimo::app {
namespace {

using test::StatusBuilder;
using test::TestApp;
using test::TestAppOptions;
using Phase = session::SessionPhase;

// T cannot be deduced from the arguments, so callers name the command type. A count and not a yes
// or no lets the tests catch a command sent twice in a frame.
template <class T>
int count_commands(const std::vector<ui::ViewportCommand>& commands) {
  return static_cast<int>(std::count_if(commands.begin(), commands.end(),
                                        [](const auto& c) { return std::holds_alternative<T>(c); }));
}

// `on` selects between the show and the hide command. get_if returns null for the other command
// types, so the pointer is tested before it is read. A false result for one direction does not
// mean the opposite command was sent.
bool has_visible(const std::vector<ui::ViewportCommand>& commands, bool on) {
  return std::any_of(commands.begin(), commands.end(), [&](const auto& c) {
    auto* v = std::get_if<ui::viewport::Visible>(&c);
    return v && v->on == on;
  });
}

// The event goes straight to the app's tray handler, without a real tray icon. The handler only
// passes the click on; the tests see its effect after the next frame.
void tray_click(TestApp& t, const char* item) { on_tray_menu_event(*t->tray_menu_handler, TrayMenuEvent{item}); }

// --- tray and window

TEST(FrameUpdateTray, OpenAndQuitInOneFrameQuitInEitherOrder) {
  // Both clicks arrive before a single frame. A handler that kept just the last click would lose
  // the quit in the second order, and one that kept the first would lose it in the first.
  for (auto order : {std::array{"Abrir", "Sair"}, std::array{"Sair", "Abrir"}}) {
    TestApp t;
    t.frame();
    tray_click(t, order[0]);
    tray_click(t, order[1]);
    t.frame();
    EXPECT_EQ(t.ended_with, 0);
    EXPECT_EQ(t.end_calls, 1);
    EXPECT_TRUE(t->quitting);
    EXPECT_TRUE(t->exit_hook().has_run());
    EXPECT_EQ(t.surround_stops, 1) << "the exit hook ran once";
  }
}

TEST(FrameUpdateTray, FirstFrameSizesTheWindowAndShowsIt) {
  TestAppOptions o;
  // Options have to be complete before TestApp is built from them. The scale of 2 makes a window
  // size that ignores pixels per point show up in the size check below.
  o.runner.pixels_per_point = 2.0f;
  TestApp t(o);
  const auto& r = t.frame();
  ASSERT_GE(r.commands.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ui::viewport::Fullscreen>(r.commands[0]));
  EXPECT_TRUE(std::holds_alternative<ui::viewport::Maximized>(r.commands[1]));
  // std::get throws if the third command is of another type, so this line checks the order as well
  // as giving access to the size.
  auto size = std::get<ui::viewport::InnerSize>(r.commands[2]).size;
  EXPECT_EQ(size.x, 640);
  EXPECT_EQ(size.y, 360);
  EXPECT_TRUE(has_visible(r.commands, true));
  EXPECT_EQ(t->focus_retries, 3u);
  // The three retries are spent at one Focus command per frame, and the fourth frame sends none.
  // Without an end to them the window would go on pulling the focus to itself.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(count_commands<ui::viewport::Focus>(t.frame().commands), 1);
  EXPECT_EQ(count_commands<ui::viewport::Focus>(t.frame().commands), 0);
}

TEST(FrameUpdateTray, CloseHidesToTheTrayUnlessQuittingOrWithoutTray) {
  {
    TestApp t;
    t.frame();
    t.runner().options().viewport.close_requested = true;
    const auto& r = t.frame();
    EXPECT_EQ(count_commands<ui::viewport::CancelClose>(r.commands), 1);
    EXPECT_TRUE(has_visible(r.commands, false));
    EXPECT_TRUE(t->in_tray);
    // The viewport options persist from frame to frame. Left at true, the request would be seen
    // again and hide the window once more after it is opened from the tray.
    t.runner().options().viewport.close_requested = false;
    EXPECT_TRUE(t.frame().repaint_deadline.has_value()) << "a hidden window keeps looking at its channels";
    tray_click(t, "Abrir");
    EXPECT_TRUE(has_visible(t.frame().commands, true));
    EXPECT_FALSE(t->in_tray);
  }
  {
    TestApp t;
    t.frame();
    // With `quitting` already set, a cancelled close would keep the app from ever ending, so the
    // request has to pass through.
    t->quitting = true;
    t.runner().options().viewport.close_requested = true;
    const auto& r = t.frame();
    EXPECT_EQ(count_commands<ui::viewport::CancelClose>(r.commands), 0) << "a quit closes";
    EXPECT_FALSE(t->in_tray);
  }
  {
    TestAppOptions o;
    // Without a tray there is no icon to bring a hidden window back, so hiding it would leave it
    // out of reach.
    o.tray = false;
    TestApp t(o);
    t.frame();
    t.runner().options().viewport.close_requested = true;
    const auto& r = t.frame();
    EXPECT_EQ(count_commands<ui::viewport::CancelClose>(r.commands), 0) << "without a tray a close closes";
    EXPECT_FALSE(t->in_tray);
  }
}

TEST(FrameUpdateTray, MinimiseHidesAfterTwoSecondsOnlyWithTray) {
  {
    TestApp t;
    t.frame();
    // The first frame showed the window, so 1.5 s later is still inside the 2 s in which a
    // minimise is left alone. The next case waits 3 s and gets the tray.
    t.clock().advance(std::chrono::milliseconds(1500));
    t.runner().options().viewport.minimized = true;
    t.frame();
    EXPECT_FALSE(t->in_tray) << "minimised within 2 s of being shown stays minimised";
  }
  {
    TestApp t;
    t.frame();
    t.clock().advance(std::chrono::seconds(3));
    t.runner().options().viewport.minimized = true;
    t.frame();
    EXPECT_TRUE(t->in_tray);
  }
  {
    TestAppOptions o;
    o.tray = false;
    TestApp t(o);
    t.frame();
    t.clock().advance(std::chrono::seconds(3));
    t.runner().options().viewport.minimized = true;
    const auto& r = t.frame();
    EXPECT_FALSE(t->in_tray);
    EXPECT_FALSE(has_visible(r.commands, false)) << "without a tray a minimise stays minimised";
  }
}

TEST(FrameUpdateTray, StartMinimizedHidesUnlessRelaunchedOrWithoutTray) {
  struct Case {
    bool relaunched;
    bool tray;
    // The cases differ from the first, hidden one by a single condition each: the second is a
    // relaunch, the third has no tray. Either one is enough to show the window in spite of the
    // setting.
    bool hidden;
  } cases[] = {{false, true, true}, {true, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    settings::Settings s;
    s.start_minimized = true;
    TestAppOptions o;
    o.stored = s;
    o.relaunched = c.relaunched;
    o.tray = c.tray;
    TestApp t(o);
    const auto& r = t.frame();
    EXPECT_EQ(t->in_tray, c.hidden);
    // A visible command must be there exactly when the window is not hidden, so both a missing and
    // an unwanted one fail.
    EXPECT_EQ(has_visible(r.commands, true), !c.hidden);
  }
}

// --- notices

TEST(FrameUpdateNotices, KindOfEachSessionLine) {
  struct Case {
    const char* line;
    NoticeKind kind;
  } cases[] = {
      {"erro ao entrar", NoticeKind::Error},
      {"conexão perdida: nova tentativa falhou", NoticeKind::Error},
      {"removido da sala pela moderação", NoticeKind::Error},
      {"Não foi possível abrir a câmera", NoticeKind::Error},
      {"conexão perdida com o servidor", NoticeKind::Warning},
      {"transmissão encerrada", NoticeKind::Warning},
      {"Ana saiu da sala", NoticeKind::Warning},
      {"câmera conectada", NoticeKind::Success},
      {"transmitindo a tela", NoticeKind::Success},
      {"entrou na sala", NoticeKind::Info},
  };
  // Some lines fit more than one kind, so the order of the rules matters. The second line opens
  // like the lost connection warning but also says that the retry failed, and has to come out as
  // an error.
  for (const auto& c : cases) EXPECT_EQ(notice_kind_for_line(c.line), c.kind) << c.line;
}

TEST(FrameUpdateNotices, SixInAFrameKeepTheNewestFourAndTheyGoAtFiveSeconds) {
  TestApp t;
  t->notices.clear();
  StatusBuilder b;
  for (int i = 1; i <= 6; ++i) b.line("linha " + std::to_string(i));
  t.set_status(b);
  t.frame();
  ASSERT_EQ(t->notices.size(), 4u);
  EXPECT_EQ(t->notices.front().text, "linha 3");
  EXPECT_EQ(t->notices.back().text, "linha 6");
  // A notice lives while its age is below 5 s: at 4999 ms all four are still there, and one more
  // millisecond makes 5000 and removes them.
  t.clock().advance(std::chrono::milliseconds(4999));
  t.frame();
  EXPECT_EQ(t->notices.size(), 4u);
  t.clock().advance(std::chrono::milliseconds(1));
  t.frame();
  EXPECT_TRUE(t->notices.empty());
}

// Once the status log is full its length stops growing; the count of lines posted still finds each line.
TEST(FrameUpdateNotices, TwentyFiveLinesInOneVisitGiveTwentyFiveNoticesAndTheConsoleEchoesThem) {
  TestApp t;
  t->notices.clear();
  StatusBuilder b;
  b.in_room();
  std::vector<std::string> noticed;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // The echo lives outside the loop because it has to remember what it has printed. The builder
  // keeps adding to the same log, so a new echo for each pass would print older lines again and
  // give more than 25.
  headless::LogEcho echo;
  for (int i = 1; i <= 25; ++i) {
    // The same builder collects the lines, so the log fills up over the passes. A frame per line
    // lets the newest notice be read from back(), and the second that passes between them lets
    // older ones expire.
    b.line("linha " + std::to_string(i));
    t.set_status(b);
    t.frame();
    echo.print(b.build(), out);
    ASSERT_FALSE(t->notices.empty());
    noticed.push_back(t->notices.back().text);
    t.clock().advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(noticed.size(), 25u);
  EXPECT_EQ(noticed.back(), "linha 25");
  // C requires a reposition or flush between writing to a stream and reading from it, and the
  // reading has to start at the beginning anyway.
  std::rewind(out);
  std::string printed;
  // `ch` is an int so that EOF stays distinct from a byte of value 255.
  for (int ch; (ch = std::fgetc(out)) != EOF;) printed.push_back(static_cast<char>(ch));
  std::fclose(out);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 25);
  EXPECT_NE(printed.find("linha 25\n"), std::string::npos);

  // A new session counts its lines from 0.
  StatusBuilder fresh;
  // The new builder has posted one line where the app has already counted 25. Comparing with the
  // old count alone would treat this line as seen.
  fresh.line("nova sessão");
  t.set_status(fresh);
  t.frame();
  EXPECT_EQ(t->notices.back().text, "nova sessão");
}

// --- presence

TEST(FrameUpdatePresence, SentOnlyWhenTheActivityChanges) {
  TestApp t;
  // Each call drains the channel, so it returns the number of updates sent since the call before.
  auto sent = [&] {
    int n = 0;
    while (t.presence.try_recv()) ++n;
    return n;
  };
  t.frame();
  EXPECT_EQ(sent(), 1);
  t.frame();
  EXPECT_EQ(sent(), 0);
  t.set_status(StatusBuilder().in_room(1, "eu").member(7, "Ana").watching(7));
  t.frame();
  EXPECT_EQ(sent(), 1);
  // Time passing must not count as a new activity. If the elapsed time were part of the
  // comparison, every frame in a room would send an update.
  t.clock().advance(std::chrono::seconds(5));
  t.frame();
  EXPECT_EQ(sent(), 0) << "the in-room time is kept from the first room frame";
  // Two levels are tested from the outside in: that a presence was recorded at all, and that it
  // holds an activity. The reads below depend on both.
  ASSERT_TRUE(t->last_presence && *t->last_presence);
  EXPECT_EQ((*t->last_presence)->watching, "Ana");
  EXPECT_EQ((*t->last_presence)->members, 2u);
  EXPECT_EQ((*t->last_presence)->watch_link, "https://sala.tavimo-app.net/?room=demo");
  // Turning the setting off has to send an explicit clear; just stopping the updates would leave
  // the last activity on display.
  t->user_settings.discord_presence = false;
  t.frame();
  auto got = t.presence.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<PresenceClear>(*got));
}

// --- links

TEST(FrameUpdateLinks, ShowOnlyShowsAndBadLinksBecomeErrorNotices) {
  TestApp t;
  t.frame();
  // Commands sent during start-up are taken out first, so that an empty result further down speaks
  // about the link alone.
  t.session().take();
  t->in_tray = true;
  t->link_inbox->deliver("show");
  const auto& r = t.frame();
  EXPECT_TRUE(has_visible(r.commands, true));
  EXPECT_FALSE(t->in_tray);
  EXPECT_TRUE(t.session().take().empty());
  t->notices.clear();
  // The link is well formed but its action is not join. It has to end as one error notice that
  // names the action, with no change of room.
  t->link_inbox->deliver("tavimo://open?server=h&room=r");
  t.frame();
  ASSERT_EQ(t->notices.size(), 1u);
  EXPECT_EQ(t->notices[0].text, "link ignorado: ação desconhecida: open (esperado join)");
  EXPECT_EQ(t->notices[0].kind, NoticeKind::Error);
}

TEST(FrameUpdateLinks, SameServerJoinsAtOnceOrAfterLeavingTheRoom) {
  TestApp t;
  t.frame();
  t.session().take();
  // The link uses the server from the settings, because another server would bring up a question
  // before joining.
  const std::string server = t->user_settings.url;
  t->link_inbox->deliver("tavimo://join?server=" + server + "&room=outra&token=s1.abc");
  // The second delivery replaces the first as a whole. The empty token below shows that nothing of
  // the first link is mixed into it.
  t->link_inbox->deliver("tavimo://join?server=" + server + "&room=segunda");
  t.frame();
  auto sent = t.session().take();
  ASSERT_EQ(sent.size(), 1u) << "two deliveries before a frame: only the second";
  auto join = std::get<session::command::Join>(sent[0]);
  EXPECT_EQ(join.room, "segunda");
  EXPECT_EQ(join.token, "");

  t.set_status(StatusBuilder().in_room());
  t.frame();
  t.session().take();
  t->selected_stream = 5;
  // The app is in a room now, so the link takes two steps: Leave goes out at once and the new room
  // waits in join_after_leave. Join follows only when the status says Idle; until then further
  // frames send nothing.
  t->link_inbox->deliver("tavimo://join?server=" + server + "&room=terceira");
  t.frame();
  sent = t.session().take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<session::command::Leave>(sent[0]));
  EXPECT_FALSE(t->selected_stream.has_value());
  t.frame();
  EXPECT_TRUE(t.session().take().empty()) << "still in the room";
  t.set_status(StatusBuilder().phase(Phase::Idle));
  t.frame();
  sent = t.session().take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<session::command::Join>(sent[0]).room, "terceira");
  EXPECT_FALSE(t->join_after_leave);
}

TEST(FrameUpdateLinks, AnotherServerWaitsForEntrarAndCancelarKeepsEverything) {
  for (const char* answer : {"Entrar", "Cancelar"}) {
    SCOPED_TRACE(answer);
    TestApp t;
    t.frame();
    t.session().take();
    // This is a copy taken before the link arrives. It shows that neither the waiting question nor
    // a refusal has touched the server and room in the settings.
    const auto before = t->user_settings;
    t->link_inbox->deliver("tavimo://join?server=wss://outro.example:9443&room=fora");
    t.frame();
    EXPECT_TRUE(t->pending_link.has_value());
    EXPECT_EQ(t->user_settings.url, before.url);
    EXPECT_EQ(t->user_settings.room, before.room);
    EXPECT_TRUE(t.session().take().empty());
    const auto& r = t.frame();
    ASSERT_NE(r.record.find("Entrar na sala fora do servidor wss://outro.example:9443?"), nullptr);
    // Nothing has been sent up to this point. The click is delivered first, and the frames after
    // it let the app react to the button.
    ASSERT_TRUE(t.runner().click(answer, ui::AccessRole::Button));
    t.runner().frames_until_idle([&](ui::UiContext& ctx) { t->update(ctx); });
    EXPECT_FALSE(t->pending_link.has_value());
    auto sent = t.session().take();
    // `answer` is a character pointer, so it is turned into a string; comparing it directly with
    // the literal would compare addresses.
    if (std::string(answer) == "Entrar") {
      EXPECT_EQ(t->user_settings.url, "wss://outro.example:9443");
      EXPECT_EQ(t->user_settings.room, "fora");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(std::get<session::command::Join>(sent[0]).server, "wss://outro.example:9443");
    } else {
      EXPECT_EQ(t->user_settings.url, before.url);
      EXPECT_EQ(t->user_settings.room, before.room);
      EXPECT_TRUE(sent.empty());
    }
  }
}

// --- OBS and transmission results

TEST(FrameUpdateObs, ProfileSummaryTexts) {
  capture::ObsExportProfile p;
  p.output_height = 1080;
  p.fps = 60;
  p.codec = settings::VideoCodec::H265;
  p.family = capture::ObsEncoderFamily::Nvenc;
  // Below 10000 the rate is shown with one decimal, so 9900 reads 9.9. The audio rate of 16 is
  // under the lower limit and is shown as 32.
  p.video_kbps = 9900;
  p.audio_kbps = 16;
  EXPECT_EQ(profile_summary(p),
            "Perfil Tavimo: 1080p60 · H.265 (NVENC) 9.9 Mb/s · SDR (NV12/709) · áudio Opus 32 kb/s · falta só a fonte no OBS");
  // From 10000 up the decimal goes: 10, not 10.0. Audio at 600 is held at the upper limit of 510,
  // and without a monitor the HDR text falls back to 1000 nits.
  p.video_kbps = 10000;
  p.audio_kbps = 600;
  p.hdr = true;
  EXPECT_EQ(profile_summary(p),
            "Perfil Tavimo: 1080p60 · H.265 (NVENC) 10 Mb/s · HDR10 (P010/PQ, 1000 nits) · áudio Opus 510 kb/s · falta só a fonte no OBS");
  capture::MonitorInfo m;
  // The monitor's own peak now replaces the fallback and is rounded to a whole number, 603.6 to
  // 604. The video rate of 50 is 0.05 Mb/s and shows as 0.1, not as zero.
  m.max_luminance = 603.6f;
  p.monitor = m;
  p.video_kbps = 50;
  EXPECT_EQ(profile_summary(p),
            "Perfil Tavimo: 1080p60 · H.265 (NVENC) 0.1 Mb/s · HDR10 (P010/PQ, 604 nits) · áudio Opus 510 kb/s · falta só a fonte no OBS");
}

TEST(FrameUpdateObs, LinkCopiedOncePerSerialAndHandOffOnANewToken) {
  TestAppOptions o;
  // The hand-off is set up to fail, which lets the end of the test check both the attempt and how
  // its error is reported.
  o.obs_error = capture::ObsHandoffError{capture::ObsHandoffError::Kind::Running, "o OBS já está aberto"};
  TestApp t(o);
  t.frame();
  t->notices.clear();
  StatusBuilder b;
  b.in_room().share_link("https://sala/obs?x=1", 3);
  t.set_status(b);
  EXPECT_EQ(t.frame().copied, "https://sala/obs?x=1");
  // The link is still in the status with serial 3. Copying it again would overwrite whatever the
  // user has put on the clipboard since.
  EXPECT_FALSE(t.frame().copied.has_value());
  b.share_link("https://sala/obs?x=2", 4);
  t.set_status(b);
  EXPECT_EQ(t.frame().copied, "https://sala/obs?x=2");
  EXPECT_EQ(t->notices.back().text, "Link do OBS copiado: cole numa Fonte de navegador");

  // The export remembers the token that was present when it was asked for. As long as the status
  // shows that same token the new one has not arrived, and the export keeps waiting.
  t->pending_obs_export = PendingObsExport{capture::ObsExportProfile{}, std::string("velho")};
  b.edit().whip_token = session::WhipTokenStatus{"velho", "https://sala/whip", {}};
  t.set_status(b);
  t.frame();
  EXPECT_TRUE(t.obs_handoffs.empty()) << "the same token as when it was asked";
  b.edit().whip_token = session::WhipTokenStatus{"novo", "https://sala/whip", {}};
  t.set_status(b);
  t.frame();
  EXPECT_EQ(t.obs_handoffs.size(), 1u);
  // The request is dropped although the hand-off failed, so later frames do not try again by
  // themselves. The notice has its own wording for the Running kind and does not repeat the text
  // of the error.
  EXPECT_FALSE(t->pending_obs_export.has_value());
  EXPECT_EQ(t->notices.back().text, "feche o OBS antes: ele regrava o perfil ao sair");
  EXPECT_EQ(t->notices.back().kind, NoticeKind::Error);
}

TEST(FrameUpdateTransmit, CameraResultKeepsHeightAndAudioAndAFailureKeepsTheDialog) {
  TestApp t;
  t.frame();
  // These two differ from what the camera request carries further down, 1080 and audio on, so it
  // is visible whether they were overwritten.
  t->user_settings.preset.height = 720;
  t->user_settings.preset.audio = false;
  t->transmit_dialog_open = true;
  t->waiting_transmit_request = 7;
  StatusBuilder b;
  b.in_room().phase(Phase::Transmitting);
  // The id matches the request being waited for, so the wait ends here even though the change was
  // refused. The dialog stays for another try.
  b.edit().live_change_result = session::LiveChangeResult{std::string("recusado"), 7};
  t.set_status(b);
  t.frame();
  EXPECT_FALSE(t->waiting_transmit_request.has_value());
  EXPECT_TRUE(t->transmit_dialog_open) << "a failure keeps the dialog open";

  t->waiting_transmit_request = 8;
  session::TransmitRequest req;
  session::CameraDevice cam;
  cam.name = "Webcam";
  req.target = session::CameraTarget{cam};
  req.preset.height = 1080;
  req.preset.audio = true;
  req.preset.kbps = 4000;
  req.show_cursor = false;
  // An empty error under id 8 means success. The settings are then taken from the publication's
  // request: the bit rate and the cursor choice are copied, while height and audio stay the user's
  // own for a camera.
  b.edit().live_change_result = session::LiveChangeResult{std::nullopt, 8};
  b.edit().transmission = session::TransmissionStatus{};
  b.edit().publication = session::PublicationStatus{req};
  t.set_status(b);
  t.frame();
  EXPECT_FALSE(t->transmit_dialog_open);
  EXPECT_EQ(t->chosen_source_kind, 2);
  EXPECT_EQ(t->user_settings.preset.kbps, 4000u);
  EXPECT_EQ(t->user_settings.preset.height, 720u);
  EXPECT_FALSE(t->user_settings.preset.audio);
  EXPECT_FALSE(t->user_settings.show_cursor);
  EXPECT_EQ(t->user_settings.source_label, capture::capture_target_label(req.target));
}

// --- self-update

TEST(FrameUpdateSelfUpdate, EachKindNoticedOnceAndTheCheckEverySixHours) {
  TestApp t;
  // Draining the channel while counting makes each call cover just the frames since the last one.
  auto checks = [&] {
    int n = 0;
    while (t.update_commands().try_recv()) ++n;
    return n;
  };
  t.frame();
  EXPECT_EQ(checks(), 1);
  // Six hours are 21,600 s. One second short of that gives no check, and the next second gives
  // exactly one.
  t.clock().advance(std::chrono::seconds(21'599));
  t.frame();
  EXPECT_EQ(checks(), 0);
  t.clock().advance(std::chrono::seconds(1));
  t.frame();
  EXPECT_EQ(checks(), 1);

  t->notices.clear();
  update::AvailableUpdate up;
  up.version = "0.9.0";
  t.publish_update(update::status::Available{up});
  t.frame();
  // The published state stays in place, so the second frame sees it again and must not repeat the
  // notice. The two kinds below are tested in the same way.
  t.frame();
  ASSERT_EQ(t->notices.size(), 1u);
  EXPECT_EQ(t->notices[0].text, "Versão 0.9.0 disponível: atualize em Configurações");
  t.publish_update(update::status::AppImageReady{"0.9.0", "/home/u/Downloads/tavimo-app.AppImage"});
  t.frame();
  t.frame();
  // Comparing with a list of one entry checks two things: the folder is the parent of the
  // downloaded file, and it was opened once over two frames.
  EXPECT_EQ(t.opened_folders, std::vector<std::filesystem::path>{"/home/u/Downloads"});
  EXPECT_EQ(t->notices.back().text,
            "Versão 0.9.0 baixada e conferida: feche este app e abra /home/u/Downloads/tavimo-app.AppImage");
  t.publish_update(update::status::Installed{"0.9.0", "/opt/tavimo"});
  t.frame();
  t.frame();
  EXPECT_EQ(t->notices.back().text, "Versão 0.9.0 instalada: vale quando o app reabrir");
  // One notice for each of the three kinds. The clock stands still from the clear onwards, so none
  // has expired and a repeated one would show in the count.
  EXPECT_EQ(t->notices.size(), 3u);
}

TEST(FrameUpdateSelfUpdate, InstallingRunsTheExitHookClosesAndEndsWithZero) {
  TestApp t;
  t.frame();
  t.publish_update(update::status::Installing{});
  const auto& r = t.frame();
  // The close command, the end code and the exit hook all have to come from this one frame, since
  // the installer takes over from a process that is on its way out.
  EXPECT_EQ(count_commands<ui::viewport::Close>(r.commands), 1);
  EXPECT_EQ(t.ended_with, 0);
  EXPECT_TRUE(t->exit_hook().has_run());
  EXPECT_TRUE(t->update_quit_started);
}

// --- HDR white scale

TEST(FrameUpdateWhiteScale, MonitorOfTheCentreElseFirstHdrElseOne) {
  auto monitor = [](std::string name, int left, bool hdr, std::optional<float> white) {
    capture::MonitorInfo m;
    m.name = std::move(name);
    m.left = left;
    m.width = 1920;
    m.height = 1080;
    m.hdr = hdr;
    m.sdr_white_nits = white;
    return m;
  };
  // The monitors lie side by side: the first covers x from 0 to 1919, the second starts at 1920. A
  // point can therefore be on one, on the other or, with a negative x, on neither.
  std::vector<capture::MonitorInfo> two{monitor("sdr", 0, false, std::nullopt), monitor("hdr", 1920, true, 200.0f)};
  auto inside_sdr = window_white_scale(two, ui::Vec2{100, 100});
  EXPECT_FALSE(inside_sdr.window_hdr);
  EXPECT_EQ(inside_sdr.scale, 1.0f);
  // No monitor contains this point, so the first HDR one is used. Its 200 nits of white give 2.5,
  // which is 200 / 80.
  auto outside = window_white_scale(two, ui::Vec2{-500, 100});
  EXPECT_TRUE(outside.window_hdr);
  EXPECT_EQ(outside.monitor->name, "hdr");
  EXPECT_FLOAT_EQ(outside.scale, 2.5f);
  EXPECT_FALSE(window_white_scale({monitor("sdr", 0, false, std::nullopt)}, ui::Vec2{-5, 0}).window_hdr);
  // An HDR monitor that does not report its white level gets a fixed scale of 3.0.
  EXPECT_FLOAT_EQ(window_white_scale({monitor("hdr", 0, true, std::nullopt)}, ui::Vec2{5, 5}).scale, 3.0f);
  // The centre of the rectangle is (60, 70) in points; times 1.5 it is (90, 105) in pixels, the
  // unit in which monitors are looked up.
  EXPECT_EQ(window_centre_pixels(ui::Rect{{10, 20}, {110, 120}}, 1.5f), (ui::Vec2{90, 105}));
}

TEST(FrameUpdateWhiteScale, InfoLineOnlyWhenTheWindowHdrFlagChanges) {
  capture::MonitorInfo hdr;
  hdr.name = "hdr";
  hdr.width = 4000;
  hdr.height = 4000;
  hdr.hdr = true;
  TestAppOptions o;
  o.monitors = {hdr};
  TestApp t(o);
  t->hdr_surface = true;
  // The centre is (50, 50), inside the 4000 by 4000 monitor. Two frames with the same answer must
  // log one line.
  t.runner().options().viewport.outer_rect = ui::Rect{{0, 0}, {100, 100}};
  t.frame();
  t.frame();
  EXPECT_EQ(t.log().find(ui_texts::kWindowHdr).size(), 1u);
  EXPECT_EQ(t->applied_sdr_white_scale, 3.0f);
  // The centre is now (5050, 5050), past the monitor's edge. The lookup falls back to the same HDR
  // monitor, the flag does not change and no second line is written.
  t.runner().options().viewport.outer_rect = ui::Rect{{5000, 5000}, {5100, 5100}};
  t.frame();
  EXPECT_EQ(t.log().find(ui_texts::kWindowHdr).size(), 1u) << "outside every monitor: still the HDR one";
}

}  // namespace
}  // namespace tavimo::app

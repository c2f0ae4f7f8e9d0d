// The OBS/WHIP panel: its buttons and what they send or leave pending, the access rows and countdown, the
// token under bullets, the copied token leaving the clipboard, and a WHIP session that never shows the
// token in a log line, notice or access node.
#include "app/ui/transmit/whip_panel.hpp"

#include <gtest/gtest.h>

#include "app/ui/app.hpp"
#include "app/ui/toolkit/layout.hpp"
#include "app/ui/transmit/transmit_dialog.hpp"
#include "tests/app/ui/support/test_app.hpp"
#include "tests/app/ui/transmit/obs_machine_fake.hpp"

namespace {

using namespace tavimo;
using namespace tavimo::ui;
using namespace tavimo::ui::transmit;
using namespace std::chrono_literals;

// The leak test searches for this as a substring, so it must not occur in any text the interface
// shows by itself.
constexpr std::string_view kWhipSecret = "s3cr3t-bearer-7f1c";
constexpr std::string_view kWhipBullets = "••••••••••••••••";
const session::MonitorTarget kWhipMonitor{"DP-1", 0, 2560, 1440, 0, 0};

// Starts from a state where both buttons work: in a room that takes WHIP, OBS installed at 31.0.0,
// and a 2560x1440 monitor chosen. Tests change `status`, `dialog` or `machine` and then call
// frame() to make the change visible.
struct WhipFixture {
  WhipFixture() {
    status.phase = session::SessionPhase::InRoom;
    status.whip_available = true;
    dialog.target = kWhipMonitor;
    dialog.preset.fps = 60;
    machine.version = capture::ObsVersion{31, 0, 0};
    t->encoders = {{settings::VideoCodec::H265, "nvh265enc", true}, {settings::VideoCodec::H264, "x264enc", false}};
    t->p010_encoders = {"nvh265enc"};
  }
  // The expiry is counted from the test clock, so it moves only when a test advances that clock. A
  // second call replaces the token, as a new answer from the session would.
  void grant(std::string token, core::Duration life) {
    status.whip_token = session::WhipTokenStatus{std::move(token), "https://sala.example/whip/abc", t.clock().now() + life};
  }
  // One frame of App::update with the panel over it.
  const FrameResult& frame() {
    // The status is handed over again on each frame, so the App and the panel below see the same
    // edits.
    t.set_status(status);
    return t.frame([&](app::App& a, UiContext& ctx) {
      a.update(ctx);
      PanelScope area(ctx, "whip-test", Rect::from_size({20, 20}, {520, 600}), {}, Layer::Foreground);
      draw_obs_whip_panel(ctx, status, a, dialog, machine);
    });
  }
  // True means that the label was found and clicked, not that the button reacted: a disabled
  // button gives true as well. The three frames let the click be handled and its effects drawn
  // before the test looks.
  bool click(std::string_view label) {
    if (!t.runner().click(label)) return false;
    for (int i = 0; i < 3; ++i) frame();
    return true;
  }
  // Searches the record of the last frame drawn and gives null when the label is absent; after a
  // change, call frame() first.
  const AccessNode* node(std::string_view label) { return t.runner().last().record.find(label); }
  std::vector<session::command::RequestWhipToken> requests() {
    return t.session().sent<session::command::RequestWhipToken>();
  }

  test::TestApp t;
  session::SessionStatus status;
  app::TransmitDialog dialog;
  test::FakeObsMachine machine;
};

TEST(WhipPanel, CountdownAndRowsWhileTheAccessLasts) {
  struct Case {
    core::Duration left;
    const char* text;
  } cases[] = {{125s, "Expira em 2:05 se não for usado."},
               {9s, "Expira em 0:09 se não for usado."},
               {9999ms, "Expira em 0:09 se não for usado."},
               {600s, "Expira em 10:00 se não for usado."}};
  // Time left is cut to whole seconds, not rounded: 9999 ms shows 0:09, and 125 s is 2 x 60 + 5,
  // so 2:05.
  for (const auto& c : cases) EXPECT_EQ(whip_expiry_text(c.left), c.text);

  WhipFixture f;
  f.frame();
  EXPECT_EQ(f.node("Token WHIP"), nullptr) << "no access yet";
  f.grant(std::string(kWhipSecret), 125s);
  const auto& shown = f.frame();
  EXPECT_NE(f.node("Expira em 2:05 se não for usado."), nullptr);
  EXPECT_NE(f.node("Endpoint WHIP"), nullptr);
  EXPECT_NE(f.node("https://sala.example/whip/abc"), nullptr);
  // The countdown has to move without any input, so the panel asks for a new frame within one
  // second.
  ASSERT_TRUE(shown.repaint_deadline);
  EXPECT_LE(*shown.repaint_deadline, f.t.clock().now() + 1s);
  // 125 s less 116 s leaves the 9 s expected below.
  f.t.clock().advance(116s);
  f.frame();
  EXPECT_NE(f.node("Expira em 0:09 se não for usado."), nullptr);
  f.t.clock().advance(9s);  // at the expiry instant
  f.frame();
  // With nothing left the access counts as gone: the rows disappear instead of stopping at 0:00.
  for (auto gone : {"Endpoint WHIP", "Token WHIP", "Copiar", "Expira em 0:00 se não for usado."})
    EXPECT_EQ(f.node(gone), nullptr) << gone;
}

TEST(WhipPanel, TokenUnderBulletsCopyShowAndGenerate) {
  WhipFixture f;
  f.grant(std::string(kWhipSecret), 300s);
  f.frame();
  EXPECT_NE(f.node(kWhipBullets), nullptr);
  ASSERT_TRUE(f.click("Copiar"));
  EXPECT_EQ(f.t.runner().clipboard(), kWhipSecret) << "the real token, while the row shows bullets";
  EXPECT_NE(f.node(kWhipBullets), nullptr);
  EXPECT_NE(f.node("Mostrar"), nullptr);

  ASSERT_TRUE(f.click("Mostrar"));
  // The shown flag lives in the App state and affects only what is painted. The access record,
  // which other programs can read, is not switched with it.
  EXPECT_TRUE(f.t->whip_token_shown);
  EXPECT_NE(f.node("Ocultar"), nullptr);
  EXPECT_NE(f.node(kWhipBullets), nullptr) << "the access record keeps the bullets while the token shows";

  ASSERT_TRUE(f.click("Copiar URL"));
  EXPECT_EQ(f.t.runner().clipboard(), "https://sala.example/whip/abc");

  ASSERT_TRUE(f.click("Gerar configurações para OBS via WHIP"));
  // Asking for a new token hides the row again, so the next token starts under bullets.
  EXPECT_FALSE(f.t->whip_token_shown);
  const auto sent = f.requests();
  ASSERT_EQ(sent.size(), 1u);
  // A plain request names no colour, as no OBS profile is involved; the export sends one derived
  // from the preview.
  EXPECT_TRUE(sent[0].color.is_unknown());
  EXPECT_FALSE(f.t->pending_obs_export) << "a plain token request leaves nothing for OBS";
}

TEST(WhipPanel, ButtonsWhileReconnectingAndWhileAnExportIsPending) {
  WhipFixture f;
  f.frame();
  EXPECT_TRUE(f.node("Gerar configurações para OBS via WHIP")->enabled);
  EXPECT_TRUE(f.node("Configurar OBS e transmitir")->enabled);
  // Its presence alone blocks a second export; the empty contents do not matter. A plain token
  // request stays possible meanwhile.
  f.t->pending_obs_export = app::PendingObsExport{};
  f.frame();
  EXPECT_TRUE(f.node("Gerar configurações para OBS via WHIP")->enabled);
  EXPECT_FALSE(f.node("Configurar OBS e transmitir")->enabled);
  f.t->pending_obs_export.reset();
  f.status.phase = session::SessionPhase::Reconnecting;
  f.frame();
  EXPECT_FALSE(f.node("Gerar configurações para OBS via WHIP")->enabled);
  EXPECT_FALSE(f.node("Configurar OBS e transmitir")->enabled);
  // Both clicks land on disabled buttons and still return true, so the empty request list is the
  // real check.
  ASSERT_TRUE(f.click("Configurar OBS e transmitir"));
  ASSERT_TRUE(f.click("Gerar configurações para OBS via WHIP"));
  EXPECT_TRUE(f.requests().empty());
}

TEST(WhipPanel, ExportRefusedWhenObsIsMissingOrRunning) {
  struct Case {
    bool installed, running;
    const char* notice;
  } cases[] = {{false, false, "OBS Studio não encontrado neste computador"},
               {true, true, "feche o OBS antes: ele regrava o perfil ao sair"}};
  for (const auto& c : cases) {
    WhipFixture f;
    f.machine.installed = c.installed;
    f.machine.running = c.running;
    f.frame();
    // Drops whatever the first frame may have raised, so the single notice counted below comes
    // from the click.
    f.t->notices.clear();
    ASSERT_TRUE(f.click("Configurar OBS e transmitir"));
    EXPECT_FALSE(f.t->pending_obs_export) << c.notice;
    EXPECT_TRUE(f.requests().empty()) << c.notice;
    ASSERT_EQ(f.t->notices.size(), 1u);
    EXPECT_EQ(f.t->notices[0].text, c.notice);
    EXPECT_EQ(f.t->notices[0].kind, app::NoticeKind::Error);
    EXPECT_EQ(f.t->notices[0].created, f.t.clock().now());
    EXPECT_TRUE(f.node("Configurar OBS e transmitir")->enabled) << "nothing pending, so it stays enabled";
  }
}

// The pending export remembers the token that was current at the click. The App can then tell the
// session's answer from the old token, which is still in the status until the answer comes.
TEST(WhipPanel, ExportLeavesTheRequestWithTheCurrentToken) {
  WhipFixture f;
  f.grant("velho", 300s);
  f.frame();
  ASSERT_TRUE(f.click("Configurar OBS e transmitir"));
  ASSERT_TRUE(f.t->pending_obs_export);
  EXPECT_EQ(f.t->pending_obs_export->token, "velho");
  // Profile and colour both come from the preview that the panel left in the dialog, so OBS and
  // the session are told the same thing. The 1440 is the height of the chosen monitor.
  EXPECT_EQ(f.t->pending_obs_export->profile, obs_export_profile(f.dialog.obs_preview->description));
  EXPECT_EQ(f.t->pending_obs_export->profile.output_height, 1440u);
  const auto sent = f.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].color, whip_color_spec(f.dialog.obs_preview->description));
  EXPECT_FALSE(f.node("Configurar OBS e transmitir")->enabled);

  // Without a token in the status, the App waits for any token.
  WhipFixture g;
  g.frame();
  ASSERT_TRUE(g.click("Configurar OBS e transmitir"));
  ASSERT_TRUE(g.t->pending_obs_export);
  EXPECT_FALSE(g.t->pending_obs_export->token);
}

// SDR asks for 8-bit BT.709 without light metadata, HDR for 10-bit BT.2020 with PQ, a mastering
// display and light levels.
TEST(WhipPanel, ColourAskedWithTheExport) {
  app::ObsExport sdr;
  auto c = whip_color_spec(sdr);
  EXPECT_EQ(c.depth, protocol::ColorDepth::Eight);
  EXPECT_EQ(c.primaries, protocol::ColorPrimaries::Bt709);
  EXPECT_EQ(c.transfer, protocol::ColorTransfer::Bt709);
  EXPECT_EQ(c.matrix, protocol::ColorMatrix::Bt709);
  EXPECT_EQ(c.range, protocol::ColorRange::Limited);
  EXPECT_EQ(c.chroma, protocol::ChromaSubsampling::C420);
  EXPECT_FALSE(c.mastering);
  EXPECT_FALSE(c.light);

  // A missing monitor and one reporting 0 both fall back to 1000 nits. 603.6 rounds to 604. 80000
  // stays whole in `peak`, but the light level has 16 bits and stops at 65535.
  struct Case {
    std::optional<float> nits;  // none: no monitor known
    std::uint32_t peak;
    std::uint16_t level;
  } cases[] = {{std::nullopt, 1000, 1000}, {0.0f, 1000, 1000}, {603.6f, 604, 604}, {80000.0f, 80000, 65535}};
  for (const auto& k : cases) {
    app::ObsExport hdr;
    hdr.hdr = true;
    // Without a value the monitor itself stays unset, which is a different path from a monitor
    // whose luminance is 0.
    if (k.nits) {
      hdr.monitor = capture::MonitorInfo{};
      hdr.monitor->max_luminance = *k.nits;
    }
    c = whip_color_spec(hdr);
    EXPECT_EQ(c.depth, protocol::ColorDepth::Ten);
    EXPECT_EQ(c.primaries, protocol::ColorPrimaries::Bt2020);
    EXPECT_EQ(c.transfer, protocol::ColorTransfer::Pq);
    EXPECT_EQ(c.matrix, protocol::ColorMatrix::Bt2020);
    EXPECT_EQ(c.range, protocol::ColorRange::Limited);
    EXPECT_EQ(c.chroma, protocol::ChromaSubsampling::C420);
    ASSERT_TRUE(c.mastering);
    EXPECT_EQ(c.mastering->red, (protocol::Chromaticity{34000, 16000}));
    EXPECT_EQ(c.mastering->green, (protocol::Chromaticity{13250, 34500}));
    EXPECT_EQ(c.mastering->blue, (protocol::Chromaticity{7500, 3000}));
    EXPECT_EQ(c.mastering->white, (protocol::Chromaticity{15635, 16450}));
    // Mastering luminance counts ten-thousandths of a nit: 604 becomes 6,040,000, and 80000
    // becomes 800,000,000, which still fits in 32 bits.
    EXPECT_EQ(c.mastering->max_luminance, k.peak * 10000) << k.peak;
    EXPECT_EQ(c.mastering->min_luminance, 0u);
    ASSERT_TRUE(c.light);
    EXPECT_EQ(c.light->max_cll, k.level);
    EXPECT_EQ(c.light->max_fall, k.level);
  }
}

// The App empties the clipboard only if it still holds the token; text the user copied since then
// must survive.
TEST(WhipPanel, CopiedTokenLeavesTheClipboardAfter30s) {
  struct Case {
    const char* what;
    std::optional<std::string> meanwhile;  // what the user copies in between
    std::string after;
  } cases[] = {{"still the token", std::nullopt, ""},
               {"something else copied", std::string("outra coisa"), "outra coisa"}};
  for (const auto& c : cases) {
    WhipFixture f;
    f.grant(std::string(kWhipSecret), 600s);
    f.frame();
    ASSERT_TRUE(f.t.runner().click("Copiar"));
    f.frame();
    const core::Instant copied = f.t.clock().now();
    f.frame();
    f.frame();
    ASSERT_TRUE(f.t->copied_whip_token) << c.what;
    EXPECT_EQ(f.t->copied_whip_token->clear_at, copied + 30s);
    EXPECT_EQ(f.t.runner().clipboard(), kWhipSecret);
    if (c.meanwhile) f.t.runner().set_clipboard(*c.meanwhile);

    // One millisecond early nothing may change; at exactly 30 s the clearing is due, so the limit
    // is inclusive.
    f.t.clock().advance_to(copied + 30s - 1ms);
    f.t.frame();  // App::update alone: the dialog is closed
    EXPECT_EQ(f.t.runner().clipboard(), c.meanwhile.value_or(std::string(kWhipSecret))) << c.what;
    f.t.clock().advance_to(copied + 30s);
    const auto& due = f.t.frame();
    EXPECT_EQ(f.t.runner().clipboard(), c.after) << c.what;
    // `copied` is what the frame itself writes to the clipboard: an empty text in the first case,
    // nothing in the second. The remembered token is dropped in both, so the check does not run
    // again.
    EXPECT_EQ(due.copied.has_value(), !c.meanwhile) << c.what << ": only the token is emptied";
    EXPECT_FALSE(f.t->copied_whip_token) << c.what;
  }
}

TEST(WhipPanel, RepaintAskedAtTheClearingInstant) {
  WhipFixture f;
  f.grant(std::string(kWhipSecret), 600s);
  f.frame();
  ASSERT_TRUE(f.click("Copiar"));
  const core::Instant copied = f.t.clock().now();
  ASSERT_TRUE(f.t->copied_whip_token);
  // The dialog closed: no countdown ticks; App::update keeps the clearing instant asked for.
  f.t.set_status(f.status);
  // Ten seconds remain. Without a requested frame an idle window might not draw at the clearing
  // instant, and the token would stay on the clipboard.
  f.t.clock().advance_to(copied + 20s);
  for (int i = 0; i < 4; ++i) f.t.frame();  // past the window's first focus retries
  const auto& r = f.t.frame();
  ASSERT_TRUE(r.repaint_deadline);
  EXPECT_EQ(*r.repaint_deadline, copied + 30s);
}

// Every log line, notice and access node of a whole WHIP session, token shown, copied and handed to OBS.
TEST(WhipPanel, TokenNeverLeavesTheClipboardRow) {
  // `seen` gathers every text a frame exposes through access nodes, then the notices and log
  // records at the end. The painted token and the clipboard are left out, being where the token
  // may appear.
  WhipFixture f;
  std::vector<std::string> seen;
  auto keep = [&](const FrameResult& r) {
    for (const auto& n : r.record.nodes) {
      seen.push_back(n.label);
      if (n.value) seen.push_back(*n.value);
    }
  };
  auto both = [&] { keep(f.frame()); };
  f.grant(std::string(kWhipSecret), 120s);
  both();
  for (const char* press : {"Mostrar", "Copiar", "Configurar OBS e transmitir"}) {
    // Uses the runner's click and not the fixture's, whose three frames would pass without being
    // recorded.
    ASSERT_TRUE(f.t.runner().click(press)) << press;
    for (int i = 0; i < 3; ++i) both();
  }
  EXPECT_EQ(f.t.runner().clipboard(), kWhipSecret);
  ASSERT_TRUE(f.t->pending_obs_export);
  // This differs from the token stored with the export, so the App takes it as the answer and
  // hands over to OBS once. It still contains the secret, so one search covers both tokens.
  f.grant("t2-" + std::string(kWhipSecret), 120s);  // the session's answer
  both();
  EXPECT_EQ(f.t.obs_handoffs.size(), 1u);
  ASSERT_FALSE(f.t->notices.empty());
  EXPECT_EQ(f.t->notices.back().kind, app::NoticeKind::Success);
  for (const char* press : {"Ocultar", "Gerar configurações para OBS via WHIP"}) {
    ASSERT_TRUE(f.t.runner().click(press)) << press;
    for (int i = 0; i < 3; ++i) both();
  }
  // 31 s passes the 30 s clipboard limit while the second token, good for 120 s, is still alive.
  // The next step goes beyond its expiry, so that state is recorded too.
  f.t.clock().advance(31s);
  both();
  EXPECT_EQ(f.t.runner().clipboard(), "") << "emptied";
  f.t.clock().advance(120s);
  both();

  for (const auto& n : f.t->notices) seen.push_back(n.text);
  for (const auto& r : f.t.log().records()) {
    seen.push_back(r.message);
    for (const auto& [name, value] : r.fields) seen.push_back(name + "=" + value);
  }
  ASSERT_FALSE(seen.empty());
  // Finding the bullets proves that the token row was really recorded; otherwise the search below
  // could pass on a panel that was never drawn.
  EXPECT_NE(std::find(seen.begin(), seen.end(), kWhipBullets), seen.end());
  for (const auto& s : seen) EXPECT_EQ(s.find(kWhipSecret), std::string::npos) << s;
}

}  // namespace

namespace {

// The panel inside the transmit dialog's OBS section.
struct WhipDialogFixture {
  WhipDialogFixture() {
    t->capture_targets = {kWhipMonitor};
    t->chosen_target = kWhipMonitor;
    t->transmit_dialog_open = true;
  }
  const FrameResult& frame(const session::SessionStatus& status) {
    // A preview starter that always fails keeps the dialog from opening a camera.
    static const CameraPreviewStarter none = [](const std::string&, const settings::CameraMode&)
        -> std::expected<std::shared_ptr<app::CameraPreviewRecord>, std::string> { return std::unexpected(std::string("x")); };
    return t.frame([&](app::App& a, UiContext& ctx) {
      if (a.transmit_dialog_open) show_transmit_dialog(a, ctx, status, none, machine);
    });
  }
  test::TestApp t;
  test::FakeObsMachine machine;
};

TEST(WhipPanel, SectionOnlyWhereTheRoomTakesWhip) {
  session::SessionStatus live;
  live.phase = session::SessionPhase::Transmitting;
  session::TransmitRequest req;
  req.target = kWhipMonitor;
  live.publication = session::PublicationStatus{req};
  // The live publication gives the dialog its button to end the transmission in both rounds; only
  // the OBS section depends on whip_available.
  for (bool whip : {false, true}) {
    WhipDialogFixture f;
    live.whip_available = whip;
    const auto& r = f.frame(live);
    EXPECT_EQ(r.record.find("Transmitir com OBS Studio") != nullptr, whip);
    EXPECT_NE(r.record.find("Encerrar transmissão"), nullptr) << whip;
    EXPECT_EQ(r.record.find("Gerar token WHIP"), nullptr) << "closed at first";
  }

  // Opened, the section draws the panel with the preview of the working copy.
  WhipDialogFixture f;
  f.machine.version = capture::ObsVersion{29, 0, 2};
  // The section's open state is kept in the UI memory under this id, so setting it opens the
  // section without a click.
  f.t.ui().memory().set(Id("transmit-obs"), true);
  f.frame(live);
  const auto& r = f.frame(live);
  EXPECT_NE(r.record.find("Gerar configurações para OBS via WHIP"), nullptr);
  EXPECT_NE(r.record.find("O OBS 29.0.2 não tem saída WHIP: atualize para o 30 ou mais novo."), nullptr);
  ASSERT_TRUE(f.t->transmit_dialog);
  ASSERT_TRUE(f.t->transmit_dialog->obs_preview);
  // The OBS version is read when the preview is built, so a second read would mean a rebuild on an
  // unchanged frame.
  EXPECT_EQ(f.machine.version_reads, 1) << "built once over two unchanged frames";
}

}  // namespace

/*
 * Runs whole demo sessions, with the real application and room server binaries, and judges them by
 * the lines the publisher and the viewer print. Each test fills in a DemoOptions, passes it to the
 * fixture's run, which adds the settings shared by all tests, and gets back both sides' output.
 * The helpers then look for line prefixes, text fragments or numbers in it. The expected texts are
 * the programs' own Portuguese messages, so a change of wording there has to be made here too.
 * Checks print the collected output of the side concerned when they fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/demo/child_process.hpp"
#include "testing/demo/demo.hpp"
#include "testing/demo/local_room.hpp"
#include "tests/support/component.hpp"

namespace tavimo::demo {
namespace {

// Serves both as the message of a failed check and as one text to search when the wanted fragment
// may stand anywhere in a line.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Matches the beginning of a line, so callers can leave out the changing values that follow, as in
// "controle: rtt=".
bool has_line(const std::vector<std::string>& lines, std::string_view start) {
  for (const auto& l : lines)
    if (l.starts_with(start)) return true;
  return false;
}

// The number after `key` in the first line that holds it; none without one.
std::optional<std::uint64_t> number_after(const std::vector<std::string>& lines, std::string_view key) {
  for (const auto& l : lines) {
    const auto at = l.find(key);
    if (at == std::string::npos) continue;
    // stoull reads digits up to the first other character: with the key "recusadas=", the text
    // "recusadas=12 x" gives 12. It throws if no number follows the key. Later lines with the same
    // key are not looked at.
    return std::stoull(l.substr(at + key.size()));
  }
  return std::nullopt;
}

// Needs Xvfb and gst-launch-1.0 on the machine, which SetUp checks before each test.
class HeadlessRun : public ::testing::Test {
protected:
  void SetUp() override {
    TAVIMO_REQUIRE_COMPONENT(find_program("Xvfb"), "Xvfb");
    TAVIMO_REQUIRE_COMPONENT(find_program("gst-launch-1.0"), "gst-launch-1.0");
  }
  // Takes the options by value and overwrites the program paths and echo, so a test cannot set
  // those itself. If the session fails, the error is recorded and an empty outcome returned: the
  // test goes on, and its searches for expected lines then fail on empty output.
  DemoOutcome run(DemoOptions options) {
    options.program = TAVIMO_APP_BINARY;
    options.room_program = TAVIMO_ROOM_SERVER_BINARY;
    options.echo = false;
    auto outcome = run_demo_session(options);
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    return outcome ? std::move(*outcome) : DemoOutcome{};
  }
};

TEST_F(HeadlessRun, H264WithLayersThroughTheForwarder) {
  DemoOptions options;
  // Long enough under the sanitizers and a loaded machine: the join and the leg can take seconds there.
  options.seconds = 6;
  options.publish_options = {"-", "h264", "audio", "6000", "camadas"};
  const auto out = run(options);
  const auto viewer = joined(out.viewer_lines), publisher = joined(out.publisher_lines);
  EXPECT_TRUE(has_line(out.viewer_lines, "resumo: estado=Playing")) << viewer;
  // A missing line counts as 0, so it fails in the same way as a viewer that decoded nothing.
  EXPECT_GT(number_after(out.viewer_lines, "quadros decodificados=").value_or(0), 0u) << viewer;
  EXPECT_TRUE(has_line(out.viewer_lines, "camada: ")) << viewer;
  EXPECT_TRUE(has_line(out.publisher_lines, "resumo: rota=")) << publisher;
  EXPECT_NE(publisher.find(" conectado=true "), std::string::npos) << publisher;
}

TEST_F(HeadlessRun, ControlGrantedAutomatically) {
  DemoOptions options;
  // The viewer outlasts the publisher's summary, which then counts it.
  options.seconds = 17;
  options.publish_seconds = 0;
  options.watch_options = {"-", "-", "-", "controlar"};
  // Nobody is there to answer the viewer's request for control, so the publisher is told through
  // its environment to grant it. The log line expected below names this variable as the reason.
  options.publisher_env = {"TAVIMO_TEST_AUTO_GRANT=1"};
  const auto out = run(options);
  const auto viewer = joined(out.viewer_lines), publisher = joined(out.publisher_lines);
  EXPECT_NE(publisher.find("pedido de controle de "), std::string::npos) << publisher;
  EXPECT_NE(publisher.find("(Control): concedido (TAVIMO_TEST_AUTO_GRANT)"), std::string::npos) << publisher;
  EXPECT_TRUE(has_line(out.publisher_lines, "espectadores: 1")) << publisher;
  EXPECT_TRUE(has_line(out.viewer_lines, "controle: rtt=")) << viewer;
  // Its F15 taps and mouse nudges reach the demo's X server.
  std::uint64_t injected = 0;
  // The viewer may print several such lines, and an early one can still say 0, so the largest
  // count is kept: 0, 4, 9 gives 9. number_after would stop at the first.
  for (const auto& l : out.viewer_lines)
    if (const auto at = l.find("injetadas="); l.starts_with("entrada:") && at != std::string::npos)
      injected = std::max<std::uint64_t>(injected, std::stoull(l.substr(at + std::string_view("injetadas=").size())));
  EXPECT_GT(injected, 0u) << viewer;
}

TEST_F(HeadlessRun, SelfGuardRefusesInputOverTheTestWindow) {
  DemoOptions options;
  options.seconds = 17;
  options.publish_seconds = 0;
  options.watch_options = {"-", "-", "-", "controlar"};
  // The grant is still needed here: without control, no input would reach the guard and there
  // would be nothing to refuse.
  options.publisher_env = {"TAVIMO_TEST_AUTO_GRANT=1", "TAVIMO_TEST_SELF_WINDOW=1"};
  options.viewer_env = {"TAVIMO_TEST_SELF_ATTACK=1", "TAVIMO_TEST_KEYHOOK=1"};
  const auto out = run(options);
  const auto viewer = joined(out.viewer_lines), publisher = joined(out.publisher_lines);
  EXPECT_NE(publisher.find("em primeiro plano: sim"), std::string::npos) << publisher;
  // Belongs together with the next check. Zero clicks in the window would also be seen if no input
  // had ever arrived; a refusal count above zero shows that it did.
  EXPECT_GT(number_after(out.publisher_lines, "guarda: recusadas=").value_or(0), 0u) << publisher;
  // The pattern's clicks, wheel turns and keys over the window were refused before they were injected.
  EXPECT_TRUE(has_line(out.publisher_lines, "janela de teste: cliques=0 rodas=0 teclas=0 ")) << publisher;
  EXPECT_NE(viewer.find("cursor_visivel=true"), std::string::npos) << viewer;
  // The viewer's test keyboard hook, armed once for the controlled stream.
  std::size_t armed = 0;
  // Each comparison adds 0 or 1, so this counts lines and not occurrences. Arming the hook twice
  // would give 2 and fail.
  for (const auto& l : out.viewer_lines) armed += l.find("hook de teclado armado") != std::string::npos;
  EXPECT_EQ(armed, 1u) << viewer;
  EXPECT_EQ(viewer.find("gancho de teclado de teste"), std::string::npos) << viewer;
}

TEST_F(HeadlessRun, MissingControllerDriverIsToldOnce) {
  DemoOptions options;
  options.seconds = 12;
  options.publish_seconds = 0;
  options.watch_options = {"-", "-", "-", "controlar"};
  options.publisher_env = {"TAVIMO_TEST_AUTO_GRANT=1"};
  // A synthetic pad on the viewer's side stands in for a game controller, so the test needs no
  // hardware there.
  options.viewer_env = {"TAVIMO_TEST_SYNTH_PAD=1"};
  const auto out = run(options);
  const auto viewer = joined(out.viewer_lines), publisher = joined(out.publisher_lines);
  EXPECT_NE(publisher.find("(Play): concedido (TAVIMO_TEST_AUTO_GRANT)"), std::string::npos) << publisher;
  // Shows that the pad was active well beyond its first event, so a notice repeated for each event
  // would show up in the count below.
  EXPECT_GT(number_after(out.viewer_lines, "controle sintético 1: ").value_or(0), 10u) << viewer;
  // Exactly one line must carry the notice: 0 would mean the publisher was never told, 2 or more
  // that it is repeated. The test expects a machine without the driver.
  std::size_t notices = 0;
  for (const auto& l : out.publisher_lines)
    notices += l.find("não foi possível criar o controle de jogo de quem controla a sua tela: o driver de controle "
                      "virtual (ViGEmBus) não está instalado") != std::string::npos;
  EXPECT_EQ(notices, 1u) << publisher;
}

TEST_F(HeadlessRun, DirectRouteCarriesMedia) {
  DemoOptions options;
  // Long enough under the sanitizers and a loaded machine: the join and the leg can take seconds there.
  options.seconds = 6;
  // The rest stays at the defaults, and the checks are those of the forwarder test without the
  // layer and connection lines.
  options.direct_routes = true;
  const auto out = run(options);
  const auto viewer = joined(out.viewer_lines), publisher = joined(out.publisher_lines);
  EXPECT_TRUE(has_line(out.viewer_lines, "resumo: estado=Playing")) << viewer;
  EXPECT_GT(number_after(out.viewer_lines, "quadros decodificados=").value_or(0), 0u) << viewer;
  EXPECT_TRUE(has_line(out.publisher_lines, "resumo: rota=")) << publisher;
}

}  // namespace
}  // namespace tavimo::demo

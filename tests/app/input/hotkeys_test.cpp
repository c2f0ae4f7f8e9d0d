/*
 * Checks global hotkeys at three levels: the text parser, HotkeyManager, and the handler that
 * turns presses into session commands. The manager runs on a fake facility that uses the real
 * parser, so ids computed in a test match the ones the manager registers. Tests steer that
 * facility and read its calls through a shared FakeState, while the manager's effects show up in
 * its slot texts and ids, the captured log and the process-wide HOST_SHORTCUTS list. The press
 * handler is tested apart from the manager, with hand-set ids and a real command queue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/input/host_shortcuts.hpp"
#include "app/input/hotkeys.hpp"
#include "core/log.hpp"
#include "core/queue.hpp"
#include "platform/key_table.hpp"

namespace tavimo::input {
namespace {

using platform::HotkeyBinding;
using platform::HotkeyState;
using session::SessionCommand;

// ---- the facility's text form ----

TEST(HotkeysText, AcceptedAndRefusedTexts) {
  struct Accepted {
    std::string text;
    // Modifiers and key are compared apart because the parser folds aliases: CmdOrCtrl becomes
    // Ctrl and Option becomes Alt. The keycode is not the scan code used for host shortcuts: F10
    // is 76 here and 0x44 there.
    std::uint32_t modifiers;
    std::uint8_t keycode;
  };
  const std::vector<Accepted> accepted = {
      {"Ctrl+Alt+F10", platform::kHotkeyCtrl | platform::kHotkeyAlt, 76},
      {" ctrl + alt + f10 ", platform::kHotkeyCtrl | platform::kHotkeyAlt, 76},
      {"CmdOrCtrl+KeyA", platform::kHotkeyCtrl, 38},
      {"Alt+Backquote", platform::kHotkeyAlt, 49},
      {"`", 0, 49},
      {"NUM5", 0, 84},
      {"Shift+Super+Option+ArrowLeft", platform::kHotkeyShift | platform::kHotkeySuper | platform::kHotkeyAlt, 113},
      {"Ctrl+Alt+Home", platform::kHotkeyCtrl | platform::kHotkeyAlt, 110},
      {"commandorcontrol+esc", platform::kHotkeyCtrl, 9},
  };
  for (const auto& c : accepted) {
    auto b = platform::parse_hotkey_text(c.text);
    ASSERT_TRUE(b) << c.text << ": " << b.error();
    EXPECT_EQ(b->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(b->key, c.keycode) << c.text;
    EXPECT_NE(b->id, 0u) << c.text;
  }
  // The id depends on the parsed combination and not on its spelling, so case and spaces do not
  // matter, while dropping Alt gives another id.
  EXPECT_EQ(platform::parse_hotkey_text("Ctrl+Alt+F10")->id, platform::parse_hotkey_text(" ctrl + alt + f10 ")->id);
  EXPECT_NE(platform::parse_hotkey_text("Ctrl+Alt+F10")->id, platform::parse_hotkey_text("Ctrl+F10")->id);

  // Exactly one key must come last, after known modifiers. The list covers empty text, modifiers
  // alone, a key before a modifier, empty parts around a plus sign, unknown names and two keys.
  for (std::string refused : {"", "Ctrl+Alt", "F10+Ctrl", "Ctrl++A", "Ctrl+Foo", "+A", "A+", "Hyper+A", "A+B"})
    EXPECT_FALSE(platform::parse_hotkey_text(refused)) << '"' << refused << '"';
}

// ---- HotkeyManager on a fake facility ----

struct FakeState {
  // Ids currently held. A refused unregister leaves its id here.
  std::vector<std::uint32_t> registered;
  std::set<std::uint32_t> refuse_register;
  bool refuse_unregister = false;
  // Attempts are logged before the outcome is decided, so refused calls appear too.
  std::vector<std::string> calls;  // "reg <id>", "unreg <id>"
};

// A key the table has no row for, so it has no scan code.
constexpr std::uint8_t kKeyWithoutScan = 255;

// The manager owns this object, but its state is shared with the fixture, so a test can change the
// refusals after the manager has been created.
class FakeHotkeys final : public platform::HotkeyFacility {
public:
  explicit FakeHotkeys(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  std::expected<HotkeyBinding, std::string> parse(std::string_view text) const override {
    // The one text that bypasses the real parser. It yields a valid binding whose key has no scan
    // code, which the manager must accept but cannot list as a host shortcut.
    if (text == "Ctrl+Alt+Mystery") return HotkeyBinding{platform::kHotkeyCtrl | platform::kHotkeyAlt, kKeyWithoutScan, 0xC0FF};
    return platform::parse_hotkey_text(text);
  }
  std::expected<void, std::string> register_hotkey(const HotkeyBinding& b) override {
    s_->calls.push_back("reg " + std::to_string(b.id));
    // An id that is already registered is refused just like a scripted one, which is how two slots
    // asking for the same combination collide.
    if (s_->refuse_register.contains(b.id) || std::ranges::count(s_->registered, b.id))
      return std::unexpected(std::string("held"));
    s_->registered.push_back(b.id);
    return {};
  }
  std::expected<void, std::string> unregister_hotkey(const HotkeyBinding& b) override {
    s_->calls.push_back("unreg " + std::to_string(b.id));
    if (s_->refuse_unregister) return std::unexpected(std::string("stuck"));
    std::erase(s_->registered, b.id);
    return {};
  }
  void dispatch() override {}

private:
  std::shared_ptr<FakeState> s_;
};

// Dereferences the parse result unchecked, so the text must be a valid hotkey.
std::uint32_t id_of(std::string_view text) { return platform::parse_hotkey_text(text)->id; }

struct HotkeysManager : ::testing::Test {
  HotkeysManager() {
    auto [tx, rx] = core::make_channel<SessionCommand>(session::kCommandQueue);
    receiver = std::move(rx);
    // The factory copies the shared pointer, so the fake and the test look at the same state.
    auto made = HotkeyManager::create(CommandSender(std::move(tx), {}), [s = state]() -> HotkeyFacilityResult {
      return std::make_unique<FakeHotkeys>(s);
    });
    manager.emplace(std::move(*made));
    // The list outlives a test, so entries published by an earlier one are cleared here.
    publish_host_shortcuts({});
  }
  // A failed ASSERT leaves this helper but not the calling test.
  void bind_defaults() {
    ASSERT_TRUE(manager->set(HotkeySlot::Clip, "Ctrl+Alt+F10"));
    ASSERT_TRUE(manager->set(HotkeySlot::Panic, "Ctrl+Alt+F12"));
    ASSERT_TRUE(manager->set(HotkeySlot::Monitor, "Ctrl+Alt+F7"));
  }
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  core::Receiver<SessionCommand> receiver;
  std::optional<HotkeyManager> manager;
  core::log::Capture log;
};

// The first two flags are Ctrl and Alt; the next two cover Shift and Super, which stay off here.
HostShortcutEntry ctrl_alt(std::uint16_t scan, bool extended = false) { return {true, true, false, false, scan, extended}; }

// The facility's own reason goes to the log, while the caller receives a general message for the
// user.
TEST(Hotkeys, FacilityThatCannotStartReleasesTheSender) {
  core::log::Capture log;
  auto [tx, rx] = core::make_channel<SessionCommand>(session::kCommandQueue);
  auto made = HotkeyManager::create(CommandSender(std::move(tx), {}),
                                    [] { return HotkeyFacilityResult(std::unexpected(std::string("sem servidor X"))); });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Atalhos globais indisponíveis neste computador");
  auto lines = log.find("gerenciador de atalhos globais");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::log::Level::Warn);
  EXPECT_EQ(*lines[0].field("err"), "sem servidor X");
  // The sender was moved into create, so a closed channel, as opposed to an empty one, proves that
  // the failed creation destroyed it.
  EXPECT_EQ(rx.try_recv().error(), core::RecvError::Closed);
}

TEST_F(HotkeysManager, DefaultsFillHostShortcutsInSlotOrder) {
  bind_defaults();
  EXPECT_EQ(HOST_SHORTCUTS.copy(), (std::vector{ctrl_alt(0x44), ctrl_alt(0x58), ctrl_alt(0x41)}));
  EXPECT_EQ(manager->ids().get(HotkeySlot::Clip), id_of("Ctrl+Alt+F10"));
  EXPECT_EQ(manager->ids().get(HotkeySlot::Panic), id_of("Ctrl+Alt+F12"));
  EXPECT_EQ(manager->ids().get(HotkeySlot::Monitor), id_of("Ctrl+Alt+F7"));
  EXPECT_TRUE(log.find("formato reservado").empty());
}

// Trimming also removes the no-break space U+00A0, and the stored text is the trimmed one.
TEST_F(HotkeysManager, TextIsTrimmedAndRebindingTheSameTextRegistersAgain) {
  ASSERT_TRUE(manager->set(HotkeySlot::Clip, " \u00A0Ctrl+Alt+F10 "));
  EXPECT_EQ(manager->text(HotkeySlot::Clip), "Ctrl+Alt+F10");
  state->calls.clear();
  ASSERT_TRUE(manager->set(HotkeySlot::Clip, "Ctrl+Alt+F10"));
  auto id = std::to_string(id_of("Ctrl+Alt+F10"));
  // The old binding must be released first: with the order reversed, the facility would refuse the
  // id as a duplicate.
  EXPECT_EQ(state->calls, (std::vector<std::string>{"unreg " + id, "reg " + id}));
  EXPECT_EQ(state->registered, std::vector{id_of("Ctrl+Alt+F10")});
}

// Parsing comes before any facility call, so a bad text cannot cost the slot its working binding.
TEST_F(HotkeysManager, InvalidTextsChangeNothing) {
  bind_defaults();
  state->calls.clear();
  for (std::string text : {"", "Ctrl+Alt", "F10+Ctrl", " Ctrl+Foo "}) {
    log.clear();
    auto r = manager->set(HotkeySlot::Panic, text);
    // Both the error and the log quote the trimmed text; just the last sample has outer spaces to
    // lose.
    std::string trimmed = text == " Ctrl+Foo " ? "Ctrl+Foo" : text;
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "Atalho \"" + trimmed + "\" inválido");
    auto lines = log.find("atalho inválido");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, core::log::Level::Info);
    EXPECT_EQ(*lines[0].field("text"), trimmed);
    EXPECT_NE(lines[0].field("err"), nullptr);
  }
  EXPECT_TRUE(state->calls.empty());
  EXPECT_EQ(manager->text(HotkeySlot::Panic), "Ctrl+Alt+F12");
  EXPECT_EQ(manager->ids().get(HotkeySlot::Panic), id_of("Ctrl+Alt+F12"));
}

// By the time F10 is refused, F12 has already been released, so the manager has to register F12
// again. Slot text, id and host shortcuts then look as if the call had not happened.
TEST_F(HotkeysManager, RefusedRegistrationRestoresThePreviousBinding) {
  bind_defaults();
  auto before = HOST_SHORTCUTS.copy();
  auto r = manager->set(HotkeySlot::Panic, "Ctrl+Alt+F10");  // the clip slot holds it
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Atalho \"Ctrl+Alt+F10\" não registrado: outro programa pode estar usando essa combinação");
  auto lines = log.find("atalho não registrado");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::log::Level::Warn);
  EXPECT_EQ(*lines[0].field("text"), "Ctrl+Alt+F10");
  EXPECT_EQ(*lines[0].field("err"), "held");
  EXPECT_TRUE(log.find("não voltou").empty());
  EXPECT_EQ(manager->text(HotkeySlot::Panic), "Ctrl+Alt+F12");
  EXPECT_EQ(manager->ids().get(HotkeySlot::Panic), id_of("Ctrl+Alt+F12"));
  EXPECT_TRUE(std::ranges::count(state->registered, id_of("Ctrl+Alt+F12")));
  EXPECT_EQ(HOST_SHORTCUTS.copy(), before);
}

TEST_F(HotkeysManager, PreviousBindingThatDoesNotComeBackStaysRecorded) {
  bind_defaults();
  // Refusing both ids makes the new binding fail and the attempt to restore F12 fail after it.
  state->refuse_register = {id_of("Ctrl+Alt+F12"), id_of("Ctrl+Alt+F5")};
  auto r = manager->set(HotkeySlot::Panic, "Ctrl+Alt+F5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Atalho \"Ctrl+Alt+F5\" não registrado: outro programa pode estar usando essa combinação");
  auto back = log.find("atalho anterior não voltou");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].level, core::log::Level::Warn);
  EXPECT_EQ(*back[0].field("err"), "held");
  // The slot keeps describing F12 although the facility no longer holds it; the two records differ
  // from here on.
  EXPECT_EQ(manager->text(HotkeySlot::Panic), "Ctrl+Alt+F12");
  EXPECT_FALSE(std::ranges::count(state->registered, id_of("Ctrl+Alt+F12")));

  // The next set tries to unregister the recorded binding, which the facility no longer holds.
  state->refuse_register.clear();
  // The fake would accept releasing an id it does not hold, so the failure has to be scripted.
  state->refuse_unregister = true;
  log.clear();
  ASSERT_TRUE(manager->set(HotkeySlot::Panic, "Ctrl+Alt+F6"));
  auto stuck = log.find("atalho anterior não liberado");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(*stuck[0].field("err"), "stuck");
  // F6 (0x40) takes the middle place although it was bound last: the list follows slot order, not
  // binding order.
  EXPECT_EQ(HOST_SHORTCUTS.copy(), (std::vector{ctrl_alt(0x44), ctrl_alt(0x40), ctrl_alt(0x41)}));
}

// A binding that cannot be released costs a log line but does not block the new one.
TEST_F(HotkeysManager, UnregisterFailureIsLoggedAndSetGoesOn) {
  bind_defaults();
  state->refuse_unregister = true;
  ASSERT_TRUE(manager->set(HotkeySlot::Monitor, "Ctrl+Alt+F6"));
  EXPECT_EQ(log.find("atalho anterior não liberado").size(), 1u);
  EXPECT_EQ(manager->ids().get(HotkeySlot::Monitor), id_of("Ctrl+Alt+F6"));
}

// Entries are not limited to Ctrl+Alt. Home carries the extended flag, and Shift+Super+F24 fills
// the other two modifier flags.
TEST_F(HotkeysManager, EveryBindingWithAScanCodeEntersHostShortcuts) {
  ASSERT_TRUE(manager->set(HotkeySlot::Clip, "Ctrl+Alt+KeyA"));
  ASSERT_TRUE(manager->set(HotkeySlot::Panic, "Ctrl+Alt+Home"));
  ASSERT_TRUE(manager->set(HotkeySlot::Monitor, "Shift+Super+F24"));
  EXPECT_EQ(HOST_SHORTCUTS.copy(), (std::vector{ctrl_alt(0x1E), ctrl_alt(0x47, true),
                                                HostShortcutEntry{false, false, true, true, 0x76, false}}));
  EXPECT_TRUE(log.find("formato reservado").empty());
}

// Each set goes through the slots again, so binding Panic repeats the warning about Clip. The
// second line therefore names Mystery, not F12.
TEST_F(HotkeysManager, KeyWithoutScanCodeWarnsAtEverySet) {
  ASSERT_TRUE(manager->set(HotkeySlot::Clip, "Ctrl+Alt+Mystery"));
  ASSERT_TRUE(manager->set(HotkeySlot::Panic, "Ctrl+Alt+F12"));
  auto lines = log.find("atalho global fora do formato reservado: o controle remoto pode acioná-lo");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, core::log::Level::Warn);
  EXPECT_EQ(*lines[1].field("text"), "Ctrl+Alt+Mystery");
  EXPECT_EQ(HOST_SHORTCUTS.copy(), std::vector{ctrl_alt(0x58)});
  // Being left out of the host shortcuts does not disable the hotkey: its id stays in place for
  // presses.
  EXPECT_EQ(manager->ids().get(HotkeySlot::Clip), 0xC0FFu);
}

// With no earlier binding to restore, the slot stays at id 0 with no text, and the list closes up
// around it.
TEST_F(HotkeysManager, SlotWhoseFirstBindingFailedStaysOutOfEverything) {
  state->refuse_register = {id_of("Ctrl+Alt+F12")};
  ASSERT_TRUE(manager->set(HotkeySlot::Clip, "Ctrl+Alt+F10"));
  ASSERT_FALSE(manager->set(HotkeySlot::Panic, "Ctrl+Alt+F12"));
  ASSERT_TRUE(manager->set(HotkeySlot::Monitor, "Ctrl+Alt+F7"));
  EXPECT_EQ(manager->ids().get(HotkeySlot::Panic), 0u);
  EXPECT_FALSE(manager->text(HotkeySlot::Panic));
  EXPECT_EQ(HOST_SHORTCUTS.copy(), (std::vector{ctrl_alt(0x44), ctrl_alt(0x41)}));
}

// ---- the press handler ----

struct HotkeysPress : ::testing::Test {
  HotkeysPress() {
    auto [tx, rx] = core::make_channel<SessionCommand>(session::kCommandQueue);
    sender = CommandSender(std::move(tx), {});
    receiver = std::move(rx);
    // Panic is left unset on purpose, so its id reads 0.
    ids.set(HotkeySlot::Clip, 101);
    ids.set(HotkeySlot::Monitor, 303);
  }
  HotkeyIds ids;
  CommandSender sender;
  core::Receiver<SessionCommand> receiver;
  core::log::Capture log;
};

TEST_F(HotkeysPress, PressesBecomeTheirSlotsCommands) {
  on_hotkey_event(ids, sender, 101, HotkeyState::Released);
  on_hotkey_event(ids, sender, 999, HotkeyState::Pressed);
  // Zero marks an unbound slot and must not match as an id, or a stray event would trigger the
  // panic command.
  on_hotkey_event(ids, sender, 0, HotkeyState::Pressed);  // the unbound panic slot's id
  EXPECT_EQ(receiver.size(), 0u);
  ids.set(HotkeySlot::Panic, 202);
  on_hotkey_event(ids, sender, 101, HotkeyState::Pressed);
  on_hotkey_event(ids, sender, 202, HotkeyState::Pressed);
  on_hotkey_event(ids, sender, 303, HotkeyState::Pressed);
  std::vector<SessionCommand> want = {session::command::SaveClip{session::command::OwnTransmission{}},
                                      session::command::PanicRevoke{}, session::command::SwitchMonitor{1}};
  for (const auto& w : want) EXPECT_EQ(receiver.try_recv().value(), w);
  EXPECT_TRUE(log.find("atalho descartado").empty());
}

TEST_F(HotkeysPress, FullOrClosedQueueDropsThePress) {
  // Fills the queue to its capacity, so the next press finds no room.
  for (std::size_t i = 0; i < session::kCommandQueue; ++i) ASSERT_TRUE(sender.try_send(session::command::Leave{}));
  on_hotkey_event(ids, sender, 101, HotkeyState::Pressed);
  EXPECT_EQ(receiver.size(), session::kCommandQueue);
  auto lines = log.find("sessão ocupada: atalho descartado");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::log::Level::Warn);

  receiver.close();
  // A closed queue takes the same path as a full one: the press is dropped with the same warning,
  // and the handler neither waits nor fails.
  on_hotkey_event(ids, sender, 303, HotkeyState::Pressed);
  EXPECT_EQ(log.find("sessão ocupada: atalho descartado").size(), 2u);
}

}  // namespace
}  // namespace tavimo::input

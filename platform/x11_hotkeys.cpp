/*
 * Turns hotkey text into modifier and keycode bindings, grabs them on the X root window and passes
 * their presses and releases to one process-wide handler. A watcher thread polls the connection
 * and calls wake; the owning thread then calls dispatch, which reads the events, matches presses
 * by binding id against the registered list and delivers them. A wake must be followed by a
 * dispatch, because the watcher does not poll again until the dispatch counter has moved.
 */
#include "platform/x11_hotkeys.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/key_table.hpp"
#include "platform/x11_error_trap.hpp"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace tavimo::platform {
namespace {

// ---- hotkey text ----

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Expects text already in upper case. CMDORCTRL and its variants mean Ctrl here, while CMD alone
// means Super.
std::optional<std::uint32_t> modifier_of(std::string_view upper) {
  if (upper == "ALT" || upper == "OPTION") return kHotkeyAlt;
  if (upper == "CTRL" || upper == "CONTROL" || upper == "CMDORCTRL" || upper == "CMDORCONTROL" ||
      upper == "COMMANDORCTRL" || upper == "COMMANDORCONTROL")
    return kHotkeyCtrl;
  if (upper == "SHIFT") return kHotkeyShift;
  if (upper == "META" || upper == "SUPER" || upper == "CMD" || upper == "COMMAND") return kHotkeySuper;
  return std::nullopt;
}

// A key token: a short form, else a W3C `code` name.
const KeyRow* hotkey_key(std::string_view token) {
  std::string upper = upper_ascii(token);
  if (upper.size() == 1) {
    char c = upper[0];
    if (c >= 'A' && c <= 'Z') return key_by_code(fmt::format("Key{}", c));
    if (c >= '0' && c <= '9') return key_by_code(fmt::format("Digit{}", c));
    static constexpr std::array<std::pair<char, std::string_view>, 11> kPunctuation = {{
        {'`', "Backquote"}, {'\\', "Backslash"}, {'[', "BracketLeft"}, {']', "BracketRight"}, {',', "Comma"},
        {'=', "Equal"}, {'-', "Minus"}, {'.', "Period"}, {'\'', "Quote"}, {';', "Semicolon"}, {'/', "Slash"},
    }};
    for (const auto& [ch, code] : kPunctuation)
      if (ch == c) return key_by_code(code);
    return nullptr;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kShortForms = {{
      {"UP", "ArrowUp"}, {"DOWN", "ArrowDown"}, {"LEFT", "ArrowLeft"}, {"RIGHT", "ArrowRight"}, {"ESC", "Escape"},
  }};
  for (const auto& [name, code] : kShortForms)
    if (upper == name) return key_by_code(code);
  // Num7 becomes Numpad7; a longer name such as NumLock falls through to the lookup below.
  if (upper.size() == 4 && upper.starts_with("NUM") && upper[3] >= '0' && upper[3] <= '9')
    return key_by_code(fmt::format("Numpad{}", upper[3]));
  return key_by_code(token);
}

// ---- the process's press handler ----

std::mutex g_handler_mutex;
std::shared_ptr<const HotkeyHandler> g_handler;

// ---- X11 facility ----

constexpr std::uint32_t kModifierBits = kHotkeyShift | kHotkeyCtrl | kHotkeyAlt | kHotkeySuper;

class X11Hotkeys final : public HotkeyFacility {
public:
  X11Hotkeys(Display* display, std::function<void()> wake)
      : display_(display), root_(DefaultRootWindow(display)), wake_(std::move(wake)),
        stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    Bool supported = False;
    // Without this a held key sends pairs of release and press, which would look like repeated
    // strokes. With it only the presses repeat, and held_ filters those.
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    XSync(display_, False);
    watcher_ = std::thread([this] { watch(); });
  }

  // The eventfd write ends a poll and the notify ends a wait on cv_, so the watcher leaves from
  // either place. Only after the join may the descriptors it polls be closed.
  ~X11Hotkeys() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    std::uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!write(stop_fd_, &one, sizeof one);
    cv_.notify_all();
    watcher_.join();
    if (stop_fd_ >= 0) close(stop_fd_);
    XCloseDisplay(display_);  // ends every grab of this connection
  }

  std::expected<void, std::string> register_hotkey(const HotkeyBinding& b) override {
    // The server lets a client grab its own combination again without an error, so a duplicate has
    // to be caught here.
    if (std::find(registered_.begin(), registered_.end(), b.id) != registered_.end())
      return std::unexpected(std::string("combinação já registrada por este programa"));
    X11ErrorTrap trap(display_);
    std::size_t taken = 0;
    for (; taken < kLockVariants.size(); ++taken) {
      XGrabKey(display_, b.key, b.modifiers | kLockVariants[taken], root_, False, GrabModeAsync, GrabModeAsync);
      // Grab errors arrive asynchronously; the round trip brings the error in before the trap is
      // read.
      XSync(display_, False);
      if (trap.error()) break;
    }
    if (taken < kLockVariants.size()) {
      std::uint8_t code = *trap.error();
      // taken is the index of the variant that failed, so a failure at 2 releases variants 0 and 1
      // and leaves no partial grab.
      for (std::size_t i = 0; i < taken; ++i) XUngrabKey(display_, b.key, b.modifiers | kLockVariants[i], root_);
      XSync(display_, False);
      wake_if_queued();
      return std::unexpected(code == BadAccess ? std::string("combinação em uso por outro cliente (BadAccess)")
                                               : fmt::format("XGrabKey falhou (erro {})", code));
    }
    registered_.push_back(b.id);
    wake_if_queued();
    return {};
  }

  std::expected<void, std::string> unregister_hotkey(const HotkeyBinding& b) override {
    auto it = std::find(registered_.begin(), registered_.end(), b.id);
    if (it == registered_.end()) return std::unexpected(std::string("combinação não registrada"));
    registered_.erase(it);
    // dispatch reports releases from held_, so a key still down at this point gets no Released
    // event later.
    std::erase(held_, b.id);
    X11ErrorTrap trap(display_);
    for (unsigned variant : kLockVariants) XUngrabKey(display_, b.key, b.modifiers | variant, root_);
    XSync(display_, False);
    wake_if_queued();
    if (auto code = trap.error()) return std::unexpected(fmt::format("XUngrabKey falhou (erro {})", *code));
    return {};
  }

  void dispatch() override {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress) {
        // Built like the id in parse_hotkey_text. State 0x1E, which is Ctrl and Alt with CapsLock
        // and Mod2 on, is masked to 0x0C, so keycode 76 gives the id 0x0C4C.
        std::uint32_t id = (static_cast<std::uint32_t>(event.xkey.state) & kModifierBits) << 8 | event.xkey.keycode;
        if (std::find(registered_.begin(), registered_.end(), id) == registered_.end()) continue;
        if (std::find(held_.begin(), held_.end(), id) != held_.end()) continue;  // auto-repeat of a held one
        held_.push_back(id);
        deliver_hotkey_event(id, HotkeyState::Pressed);
      } else if (event.type == KeyRelease) {
        // Matched by keycode alone, because the modifiers may have been let go before the key. The
        // ids are collected first, since the loop below erases from held_ and a handler that
        // unregisters changes it too.
        std::vector<std::uint32_t> released;
        for (std::uint32_t id : held_)
          if ((id & 0xFF) == event.xkey.keycode) released.push_back(id);
        for (std::uint32_t id : released) {
          std::erase(held_, id);
          deliver_hotkey_event(id, HotkeyState::Released);
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Counted even when no event was found, or the watcher would go on waiting after its wake.
      ++dispatched_;
    }
    cv_.notify_all();
  }

private:
  // The lock keys must not change what a combination means: NumLock and CapsLock in every state.
  static constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

  // Events that Xlib already read (during an XSync) no longer make the descriptor readable.
  void wake_if_queued() {
    if (XEventsQueued(display_, QueuedAlready) > 0 && wake_) wake_();
  }

  // Only polls the descriptor (no Xlib call off the owning thread); after each wake-up it waits for a
  // dispatch, so unread events do not spin it.
  void watch() {
    int fd = ConnectionNumber(display_);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      std::unique_lock lock(mutex_);
      // A broken connection ends the thread early; the destructor still joins it.
      if (stopping_ || n < 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // Read before wake_ runs: a dispatch that finishes before the wait below has then already
      // changed the count, and the wait returns at once.
      std::uint64_t seen = dispatched_;
      lock.unlock();
      if (wake_) wake_();
      lock.lock();
      cv_.wait(lock, [&] { return stopping_ || dispatched_ != seen; });
      if (stopping_) return;
    }
  }

  Display* display_;
  Window root_;
  // Called from the watcher, and from the owning thread through wake_if_queued.
  std::function<void()> wake_;
  int stop_fd_;
  std::vector<std::uint32_t> registered_;  // owning thread only
  std::vector<std::uint32_t> held_;        // pressed and not yet released
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t dispatched_ = 0;
  std::thread watcher_;
};

}  // namespace

std::expected<HotkeyBinding, std::string> parse_hotkey_text(std::string_view text) {
  std::vector<std::string_view> tokens;
  // Splits at each plus sign and keeps empty parts, so "Ctrl++" gives Ctrl and two empty tokens
  // and is refused; the plus character cannot name a key.
  for (std::size_t start = 0;;) {
    std::size_t plus = text.find('+', start);
    tokens.push_back(core::trim_white_space(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  HotkeyBinding binding;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].empty()) return std::unexpected(std::string("parte vazia"));
    bool last = i + 1 == tokens.size();
    auto modifier = modifier_of(upper_ascii(tokens[i]));
    // Before the last token only modifiers are accepted. A valid key there gets its own message,
    // which tells "A+Ctrl" apart from a misspelt modifier.
    if (!last) {
      if (modifier) {
        binding.modifiers |= *modifier;
        continue;
      }
      if (hotkey_key(tokens[i])) return std::unexpected(std::string("parte depois da tecla"));
      return std::unexpected(fmt::format("modificador desconhecido: {}", tokens[i]));
    }
    if (modifier) return std::unexpected(std::string("sem tecla"));
    const KeyRow* row = hotkey_key(tokens[i]);
    if (!row) return std::unexpected(fmt::format("tecla desconhecida: {}", tokens[i]));
    binding.key = x_keycode(*row);
  }
  // The keycode fills the low 8 bits and the modifiers sit above it: Ctrl+Alt is 4 + 8 = 12, so
  // keycode 76 gives 12 * 256 + 76 = 3148.
  binding.id = binding.modifiers << 8 | binding.key;
  return binding;
}

// An empty function takes the place too, which is why delivery tests the function as well as the
// pointer.
bool install_hotkey_handler(HotkeyHandler handler) {
  std::lock_guard lock(g_handler_mutex);
  if (g_handler) return false;
  g_handler = std::make_shared<const HotkeyHandler>(std::move(handler));
  return true;
}

void deliver_hotkey_event(std::uint32_t id, HotkeyState state) {
  // The copy keeps the handler alive and lets it run with the mutex free, so it may itself call
  // install_hotkey_handler without deadlock.
  std::shared_ptr<const HotkeyHandler> handler;
  {
    std::lock_guard lock(g_handler_mutex);
    handler = g_handler;
  }
  if (handler && *handler) (*handler)(id, state);
}

std::expected<std::unique_ptr<HotkeyFacility>, std::string> make_x11_hotkeys(std::function<void()> wake,
                                                                             std::string display_name) {
  // The facility takes over this connection and closes it. It must not be shared, because dispatch
  // drains the queue and drops events it does not recognise.
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!display) return std::unexpected(std::string("sem servidor X"));
  return std::make_unique<X11Hotkeys>(display, std::move(wake));
}

}  // namespace tavimo::platform

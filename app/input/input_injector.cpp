#include "app/input/input_injector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/capture/capture_target.hpp"
#include "app/input/host_shortcuts.hpp"
#include "app/input/texts.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace tavimo::input {

namespace {

using capture::InjectError;
using capture::InjectOutcome;
using platform::InjectionRecord;
using M = protocol::ControlMessage;

InjectError error_of(InjectError::Kind kind) { return InjectError{kind}; }

InjectError not_allowed(capture::InputKind input) {
  InjectError e{InjectError::Kind::NotAllowed};
  e.input = input;
  return e;
}

InjectError refused(protocol::InputRefusal refusal) {
  InjectError e{InjectError::Kind::Refused};
  e.refusal = refusal;
  return e;
}

std::int32_t saturate_i32(double v) {
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Half away from zero, like std::round.
std::int32_t round_i32(double v) { return saturate_i32(std::round(v)); }

std::int32_t clamp_unit(double v) { return static_cast<std::int32_t>(std::clamp(std::round(v), 0.0, 65535.0)); }

// Ctrl, Shift, Alt with either flag; the Windows keys only with the E0 prefix.
bool is_modifier(std::uint16_t scan, bool extended) {
  return scan == 0x1D || scan == 0x2A || scan == 0x36 || scan == 0x38 || (extended && (scan == 0x5B || scan == 0x5C));
}

std::optional<capture::InputKind> input_kind(const M& message) {
  const auto& b = message.body;
  if (std::holds_alternative<M::KeyDown>(b) || std::holds_alternative<M::KeyUp>(b) || std::holds_alternative<M::Text>(b))
    return capture::InputKind::Keyboard;
  if (std::holds_alternative<M::MouseMove>(b) || std::holds_alternative<M::MouseAbs>(b) ||
      std::holds_alternative<M::Button>(b) || std::holds_alternative<M::Wheel>(b))
    return capture::InputKind::Mouse;
  if (std::holds_alternative<M::Gamepad>(b)) return capture::InputKind::Gamepad;
  return std::nullopt;
}

std::uint32_t kind_bit(capture::InputKind kind) {
  switch (kind) {
    case capture::InputKind::Keyboard: return capture::kAllowKeyboard;
    case capture::InputKind::Mouse: return capture::kAllowMouse;
    case capture::InputKind::Gamepad: return capture::kAllowGamepad;
  }
  return 0;
}

std::string_view kind_name(capture::InputKind kind) {
  switch (kind) {
    case capture::InputKind::Keyboard: return "keyboard";
    case capture::InputKind::Mouse: return "mouse";
    case capture::InputKind::Gamepad: return "gamepad";
  }
  return "keyboard";
}

std::vector<InjectionRecord> text_records(std::string_view utf8) {
  std::string text = core::to_valid_utf8(utf8);
  std::vector<InjectionRecord> out;
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = core::decode_utf8(text, pos);
    if (!c) break;  // cannot happen on valid UTF-8
    pos += c->length;
    auto emit = [&](std::uint16_t unit) {
      out.push_back(InjectionRecord::character(true, unit));
      out.push_back(InjectionRecord::character(false, unit));
    };
    char32_t cp = c->code_point;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      emit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      emit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      emit(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

}  // namespace

CaptureSource capture_source(const session::CaptureTarget& target) {
  if (const auto* m = std::get_if<session::MonitorTarget>(&target)) return MonitorSource{m->x, m->y, m->width, m->height};
  if (const auto* w = std::get_if<session::WindowTarget>(&target)) return WindowSource{w->id};
  return NoSource{};
}

DesktopPixel source_pixel(const MonitorSource& area, std::uint16_t x, std::uint16_t y) {
  double w = std::max<std::uint32_t>(area.width, 1) - 1.0;
  double h = std::max<std::uint32_t>(area.height, 1) - 1.0;
  return {round_i32(area.left + std::round(w * x / 65535.0)), round_i32(area.top + std::round(h * y / 65535.0))};
}

DesktopPixel virtual_desktop_point(const MonitorSource& area, const platform::VirtualScreen& screen, std::uint16_t x,
                                   std::uint16_t y) {
  double w = std::max<std::uint32_t>(area.width, 1) - 1.0;
  double h = std::max<std::uint32_t>(area.height, 1) - 1.0;
  double dx = screen.width < 3 ? 1.0 : screen.width - 1.0;
  double dy = screen.height < 3 ? 1.0 : screen.height - 1.0;
  double px = area.left + w * x / 65535.0;
  double py = area.top + h * y / 65535.0;
  return {clamp_unit((px - screen.left) * 65535.0 / dx), clamp_unit((py - screen.top) * 65535.0 / dy)};
}

InputInjector::InputInjector(const session::CaptureTarget& target, std::unique_ptr<platform::InjectionBackend> backend,
                             PadProvider pads, const core::Clock& clock, platform::DisplayFacility& display)
    : source_(capture_source(target)), backend_(std::move(backend)), pad_provider_(std::move(pads)),
      screen_(backend_->virtual_screen()), elevation_(clock, backend_->process_elevated()), display_(display) {}

InjectOutcome InputInjector::apply(protocol::SessionId viewer, std::uint32_t allowed, const M& message) {
  auto r = run(viewer, allowed, message);
  InjectOutcome out;
  if (r) return out;
  switch (r.error().kind) {
    case InjectError::Kind::NotAllowed:
      out.kind = InjectOutcome::Kind::NotAllowed;
      out.input_class = std::string(kind_name(r.error().input));
      break;
    case InjectError::Kind::Refused:
      out.kind = InjectOutcome::Kind::Refused;
      out.refusal = r.error().refusal;
      break;
    case InjectError::Kind::PadsUnavailable: out.kind = InjectOutcome::Kind::PadsUnavailable; break;
    default: out.kind = InjectOutcome::Kind::Failed; break;
  }
  out.error = r.error().to_string();
  return out;
}

std::expected<void, InjectError> InputInjector::run(protocol::SessionId viewer, std::uint32_t allowed, const M& message) {
  // 1. Kind gate.
  if (auto kind = input_kind(message); kind && (allowed & kind_bit(*kind)) == 0) {
    ++denied_count_;
    return std::unexpected(not_allowed(*kind));
  }
  const auto& body = message.body;
  // 2. Refusals.
  auto refuse = [&](protocol::InputRefusal why) -> std::expected<void, InjectError> {
    ++refused_count_;
    return std::unexpected(refused(why));
  };
  auto foreground_own = [&] { return backend_->own_window_at_pointer({platform::PointerTarget::Kind::Foreground}); };
  if (const auto* k = std::get_if<M::KeyDown>(&body)) {
    if (foreground_own()) return refuse(protocol::InputRefusal::OwnWindow);
    if (!is_modifier(k->scan, k->extended) && completes_host_shortcut({k->scan, k->extended}))
      return refuse(protocol::InputRefusal::HostShortcut);
  } else if (const auto* k = std::get_if<M::KeyUp>(&body)) {
    if (std::ranges::count(pressed_keys_, Key{k->scan, k->extended}) == 0 && foreground_own())
      return refuse(protocol::InputRefusal::OwnWindow);
  } else if (std::holds_alternative<M::Text>(body)) {
    if (foreground_own()) return refuse(protocol::InputRefusal::OwnWindow);
  } else if (const auto* b = std::get_if<M::Button>(&body)) {
    bool held = !b->pressed && b->button >= 1 &&
                std::ranges::count(held_buttons_, static_cast<std::uint8_t>(b->button - 1)) > 0;
    if (!held && pointer_is_own()) return refuse(protocol::InputRefusal::OwnWindow);
  } else if (std::holds_alternative<M::Wheel>(body)) {
    if (pointer_is_own()) return refuse(protocol::InputRefusal::OwnWindow);
  }

  // 3. The action; 4. counting and the elevation check.
  auto done = [&](std::expected<void, InjectError> r, bool check_elevation) -> std::expected<void, InjectError> {
    if (!r) return r;
    ++injected_count_;
    if (check_elevation) elevation_check();
    return r;
  };
  if (const auto* k = std::get_if<M::KeyDown>(&body)) {
    std::erase(pressed_keys_, Key{k->scan, k->extended});
    pressed_keys_.push_back({k->scan, k->extended});
    InjectionRecord r = InjectionRecord::key(k->extended, true, k->scan);
    return done(inject({&r, 1}), true);
  }
  if (const auto* k = std::get_if<M::KeyUp>(&body)) {
    std::erase(pressed_keys_, Key{k->scan, k->extended});
    InjectionRecord r = InjectionRecord::key(k->extended, false, k->scan);
    return done(inject({&r, 1}), true);
  }
  if (const auto* m = std::get_if<M::MouseMove>(&body)) {
    last_absolute_.reset();
    InjectionRecord r = InjectionRecord::relative_move(m->dx, m->dy);
    return done(inject({&r, 1}), true);
  }
  if (const auto* m = std::get_if<M::MouseAbs>(&body)) return done(mouse_abs(m->x, m->y), true);
  if (const auto* b = std::get_if<M::Button>(&body)) {
    if (b->button < 1 || b->button > 5) {
      InjectError e{InjectError::Kind::UnknownButton};
      e.number = b->button;
      return std::unexpected(e);
    }
    auto index = static_cast<std::uint8_t>(b->button - 1);
    std::erase(held_buttons_, index);
    if (b->pressed) held_buttons_.push_back(index);
    InjectionRecord r = InjectionRecord::mouse_button(index, b->pressed);
    return done(inject({&r, 1}), true);
  }
  if (const auto* w = std::get_if<M::Wheel>(&body)) {
    std::vector<InjectionRecord> records;
    if (w->dy != 0) records.push_back(InjectionRecord::vertical_wheel(w->dy));
    if (w->dx != 0) records.push_back(InjectionRecord::horizontal_wheel(w->dx));
    return done(inject(records), true);
  }
  if (const auto* t = std::get_if<M::Text>(&body)) return done(inject(text_records(t->text)), true);
  if (std::holds_alternative<M::ReleaseAll>(body)) {
    if (allowed & (capture::kAllowKeyboard | capture::kAllowMouse)) release_all_keyboard_mouse();
    neutralise([&](protocol::SessionId v) { return v == viewer; });
    return done({}, false);
  }
  if (const auto* g = std::get_if<M::Gamepad>(&body)) return done(gamepad(viewer, g->pad, g->report), false);
  return {};  // the kinds that inject nothing
}

std::expected<void, InjectError> InputInjector::inject(std::span<const InjectionRecord> records) {
  if (records.empty()) return {};
  std::size_t sent = backend_->inject_inputs(records);
  if (sent == records.size()) return {};
  InjectError e{InjectError::Kind::PartialSend};
  e.sent = static_cast<std::uint32_t>(std::min<std::size_t>(sent, std::numeric_limits<std::uint32_t>::max()));
  e.requested = records.size();
  return std::unexpected(e);
}

std::optional<MonitorSource> InputInjector::source_rect() const {
  if (const auto* m = std::get_if<MonitorSource>(&source_)) return *m;
  if (const auto* w = std::get_if<WindowSource>(&source_)) {
    auto bounds = capture::window_bounds(w->handle, display_);
    if (!bounds || bounds->width == 0 || bounds->height == 0) return std::nullopt;
    return MonitorSource{bounds->left, bounds->top, bounds->width, bounds->height};
  }
  return std::nullopt;
}

std::expected<void, InjectError> InputInjector::mouse_abs(std::uint16_t x, std::uint16_t y) {
  auto area = source_rect();
  if (!area || !screen_.valid()) return std::unexpected(error_of(InjectError::Kind::AbsoluteWithoutSource));
  last_absolute_ = source_pixel(*area, x, y);
  DesktopPixel point = virtual_desktop_point(*area, screen_, x, y);
  InjectionRecord r = InjectionRecord::absolute_move(point.x, point.y);
  return inject({&r, 1});
}

std::expected<void, InjectError> InputInjector::gamepad(protocol::SessionId viewer, std::uint8_t pad,
                                                        const protocol::GamepadReport& report) {
  if (pad > 3) {
    InjectError e{InjectError::Kind::PadIndexOutOfRange};
    e.number = pad;
    return std::unexpected(e);
  }
  auto unavailable = [](const capture::PadError& failure) {
    InjectError e{InjectError::Kind::PadsUnavailable};
    e.pad = failure.kind;
    return std::unexpected(e);
  };
  if (!pad_set_) {
    if (pad_failure_) return unavailable(*pad_failure_);
    auto made = pad_provider_ ? pad_provider_()
                              : std::expected<std::shared_ptr<VirtualPadSet>, capture::PadError>(
                                    std::unexpected(capture::PadError{capture::PadError::Kind::DriverMissing, {}}));
    if (!made) {
      core::log::warn(texts::kPadsUnavailableLog, {{"err", made.error().display()}});
      pad_failure_ = made.error();
      return unavailable(*pad_failure_);
    }
    pad_set_ = std::move(*made);
  }
  pad_set_->submit(viewer, pad, report);
  last_reports_[{viewer, pad}] = report;
  return {};
}

bool InputInjector::pointer_is_own() {
  if (last_absolute_)
    return backend_->own_window_at_pointer({platform::PointerTarget::Kind::Point, last_absolute_->x, last_absolute_->y});
  return backend_->own_window_at_pointer({platform::PointerTarget::Kind::Cursor});
}

bool InputInjector::completes_host_shortcut(Key key) {
  auto shortcuts = HOST_SHORTCUTS.copy();
  if (shortcuts.empty()) return false;
  platform::ModifierFlags m = backend_->modifier_state();
  for (const auto& [scan, extended] : pressed_keys_) {
    if (scan == 0x1D) m.ctrl = true;
    if (scan == 0x2A || scan == 0x36) m.shift = true;
    if (scan == 0x38) m.alt = true;
    if (extended && (scan == 0x5B || scan == 0x5C)) m.win = true;
  }
  return std::ranges::any_of(shortcuts, [&](const HostShortcutEntry& e) {
    return e.scan_code == key.first && e.extended == key.second && e.ctrl == m.ctrl && e.alt == m.alt &&
           e.shift == m.shift && e.win == m.win;
  });
}

void InputInjector::elevation_check() {
  bool elevated = elevation_.foreground_elevated(*backend_);
  if (elevated) ++elevated_count_;
  if (elevated != last_elevated_) {
    last_elevated_ = elevated;
    block_notice_ = elevated ? capture::ElevatedState::Blocked : capture::ElevatedState::AcceptingAgain;
  }
}

std::optional<capture::ElevatedState> InputInjector::take_elevated_state() { return std::exchange(block_notice_, std::nullopt); }

std::optional<capture::PadError> InputInjector::pad_error_for_viewer(protocol::SessionId viewer) {
  if (!pad_failure_) return std::nullopt;
  if (!told_viewers_.insert(viewer).second) return std::nullopt;
  return pad_failure_;
}

std::vector<InjectionRecord> InputInjector::key_ups() {
  std::vector<InjectionRecord> out;
  for (auto it = pressed_keys_.rbegin(); it != pressed_keys_.rend(); ++it)
    out.push_back(InjectionRecord::key(it->second, false, it->first));
  pressed_keys_.clear();
  return out;
}

std::vector<InjectionRecord> InputInjector::button_ups() {
  std::vector<InjectionRecord> out;
  for (auto it = held_buttons_.rbegin(); it != held_buttons_.rend(); ++it)
    out.push_back(InjectionRecord::mouse_button(*it, false));
  held_buttons_.clear();
  return out;
}

void InputInjector::release_batch(std::vector<InjectionRecord> records, std::string_view label) {
  if (records.empty()) return;
  if (auto r = inject(records); !r)
    core::log::warn(texts::kReleaseInjection, {{"err", r.error().to_string()}, {"what", label}, {"count", records.size()}});
}

void InputInjector::release_all_keyboard_mouse() {
  auto records = key_ups();
  auto buttons = button_ups();
  records.insert(records.end(), buttons.begin(), buttons.end());
  release_batch(std::move(records), "all");
}

void InputInjector::neutralise(const std::function<bool(protocol::SessionId)>& which) {
  if (!pad_set_) return;
  // The map is ordered by viewer id, then pad index.
  for (auto& [key, report] : last_reports_) {
    if (!which(key.first) || report.is_neutral()) continue;
    report = protocol::GamepadReport{};
    pad_set_->submit(key.first, key.second, report);
  }
}

void InputInjector::release_keyboard_mouse() {
  release_all_keyboard_mouse();
  neutralise([](protocol::SessionId) { return true; });
}

void InputInjector::release_and_reset() {
  release_keyboard_mouse();
  pad_set_.reset();
  last_reports_.clear();
  pad_failure_.reset();
  told_viewers_.clear();
  players_.clear();
}

void InputInjector::reset_pads() {
  if (pad_set_) return;
  pad_failure_.reset();
  told_viewers_.clear();
}

void InputInjector::set_players(std::vector<protocol::Player> players) {
  auto controller = [](const std::vector<protocol::Player>& list) -> const protocol::Player* {
    for (const auto& p : list)
      if (p.permissions.keyboard || p.permissions.mouse) return &p;
    return nullptr;
  };
  const protocol::Player* old_controller = controller(players_);
  const protocol::Player* new_controller = controller(players);
  if (old_controller) {
    if (new_controller && new_controller->session == old_controller->session) {
      if (old_controller->permissions.keyboard && !new_controller->permissions.keyboard)
        release_batch(key_ups(), "keyboard");
      if (old_controller->permissions.mouse && !new_controller->permissions.mouse)
        release_batch(button_ups(), "mouse");
    } else {
      release_all_keyboard_mouse();
    }
  }
  std::vector<protocol::Player> old = std::exchange(players_, std::move(players));
  for (const auto& before : old) {
    auto now = std::ranges::find(players_, before.session, &protocol::Player::session);
    if (now != players_.end()) {
      if (before.permissions.gamepad && !now->permissions.gamepad)
        neutralise([&](protocol::SessionId v) { return v == before.session; });
      continue;
    }
    neutralise([&](protocol::SessionId v) { return v == before.session; });
    std::erase_if(last_reports_, [&](const auto& entry) { return entry.first.first == before.session; });
    told_viewers_.erase(before.session);
    if (pad_set_) pad_set_->release_viewer(before.session);
  }
}

void InputInjector::set_source(const session::CaptureTarget& target) {
  source_ = capture_source(target);
  screen_ = backend_->virtual_screen();
}

capture::InjectorStats InputInjector::stats() const {
  capture::InjectorStats s;
  s.injected = injected_count_;
  s.denied = denied_count_;
  s.elevated = elevated_count_;
  s.refused = refused_count_;
  s.keys_held = pressed_keys_.size();
  s.buttons_held = held_buttons_.size();
  s.pads_plugged = pad_set_ ? pad_set_->plugged_count() : 0;
  if (pad_failure_) s.pad_failure = pad_failure_->kind;
  return s;
}

capture::InjectorFactory injector_factory(InjectionBackendMaker backend, PadProvider pads, const core::Clock& clock) {
  return [backend = std::move(backend), pads = std::move(pads), &clock](const session::CaptureTarget& target) {
    return std::unique_ptr<capture::InputInjector>(std::make_unique<InputInjector>(target, backend(), pads, clock));
  };
}

}  // namespace tavimo::input

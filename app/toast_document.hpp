#pragma once
// One desktop notification described as a record, its toast XML document, and showing it through the
// platform's notification service.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::platform {
class NotificationService;
struct DesktopNotification;
}  // namespace tavimo::platform

namespace tavimo::app {

struct ToastImage {
  std::string source;  // a file path
  std::string alt;
  std::optional<std::string> placement;  // written unchanged
  bool circle_crop = false;
};

struct ToastButton {
  std::string content;    // the label
  std::string arguments;  // handed back on activation
};

enum class ToastDuration { Short, Long };
enum class ToastScenario { Default, Alarm, Reminder, IncomingCall };

// "Alarm", "Alarm2" … "Alarm10", "Call", "Call2" … "Call10".
enum class LoopingSound {
  Alarm, Alarm2, Alarm3, Alarm4, Alarm5, Alarm6, Alarm7, Alarm8, Alarm9, Alarm10,
  Call, Call2, Call3, Call4, Call5, Call6, Call7, Call8, Call9, Call10,
};
std::string_view looping_sound_name(LoopingSound sound);

struct ToastSound {
  enum class Kind { Default, IM, Mail, Reminder, SMS, LoopingOnce, LoopingRepeated };
  Kind kind = Kind::Default;
  LoopingSound looping = LoopingSound::Alarm;  // for the two looping kinds

  static ToastSound looping_once(LoopingSound s) { return {Kind::LoopingOnce, s}; }
  static ToastSound looping_repeated(LoopingSound s) { return {Kind::LoopingRepeated, s}; }
};

struct ToastProgress {
  std::string tag;
  std::string title;
  std::string status;
  float value = 0;  // 0 to 1 by convention
  std::string value_string_override;
};

// What an activated handler receives: the arguments of the action the user took (empty for a click on
// the notification itself).
struct ToastActivation {
  std::string arguments;
};
// The activation's argument text when it is not empty.
std::optional<std::string> activation_arguments(const ToastActivation& event);

struct ToastError {
  std::string message;  // the notification service's own words
  std::string text() const { return "notification service error: " + message; }
};

struct Toast {
  explicit Toast(std::string app_id) : app_id(std::move(app_id)) {}

  std::string app_id;
  std::optional<std::string> title_text;
  std::optional<std::string> line1;
  std::optional<std::string> line2;
  std::vector<ToastImage> images;
  std::vector<ToastButton> buttons;
  std::optional<ToastDuration> duration;
  std::optional<ToastScenario> scenario;
  std::optional<ToastSound> sound = ToastSound{};  // absent: silent
  std::optional<ToastProgress> progress;
  std::function<void(const ToastActivation&)> activated_handler;
  std::function<void()> dismissed_handler;

  Toast& title(std::string text) { return title_text = std::move(text), *this; }
  Toast& text1(std::string text) { return line1 = std::move(text), *this; }
  Toast& text2(std::string text) { return line2 = std::move(text), *this; }
  Toast& image(ToastImage i) { return images.push_back(std::move(i)), *this; }
  Toast& button(ToastButton b) { return buttons.push_back(std::move(b)), *this; }
  Toast& with_duration(ToastDuration d) { return duration = d, *this; }
  Toast& with_scenario(ToastScenario s) { return scenario = s, *this; }
  Toast& with_sound(std::optional<ToastSound> s) { return sound = s, *this; }
  Toast& with_progress(ToastProgress p) { return progress = std::move(p), *this; }
  Toast& on_activated(std::function<void(const ToastActivation&)> h) { return activated_handler = std::move(h), *this; }
  Toast& on_dismissed(std::function<void()> h) { return dismissed_handler = std::move(h), *this; }

  // Hands the notification to the service (the session bus's, when none is given); then pauses 10 ms
  // so that quick successive notifications keep their order.
  std::expected<void, ToastError> show() &&;
  std::expected<void, ToastError> show(platform::NotificationService& service) &&;
};

// The binding template for the system's major version: "ToastGeneric" above 6, otherwise
// "ToastImageAndText04" with images and "ToastText04" without.
std::string_view toast_template(std::uint32_t os_major, bool has_images);

// The toast XML document (compact, attributes in the order they are set).
std::string toast_document_xml(const Toast& toast, std::uint32_t os_major);

// The same notification in the terms of a freedesktop notification server.
platform::DesktopNotification desktop_notification(Toast toast);

}  // namespace tavimo::app

/*
 * Converts a Toast into two forms: an XML document in the Windows toast format, and a
 * DesktopNotification for the platform's notification service. The XML side builds a small element
 * tree and then writes it out recursively, escaping text and attribute values as it goes. The
 * desktop side maps the same fields to what the service takes and wraps the handlers as callbacks.
 * show() uses the desktop side and consumes the Toast.
 */
#include "app/toast_document.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "core/float_text.hpp"
#include "platform/notifications.hpp"
#include "platform/shortcut.hpp"

namespace tavimo::app {
namespace {

// A small element tree, written the way an XML DOM serialises it.
struct XmlElement {
  explicit XmlElement(std::string n) : name(std::move(n)) {}

  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<XmlElement> children;

  // Returns the element so that calls can be chained. Attributes are written in the order they
  // were added, and a repeated key is not merged.
  XmlElement& attr(std::string key, std::string value) {
    attributes.emplace_back(std::move(key), std::move(value));
    return *this;
  }
};

// A double quote is escaped just in attributes, where it would end the value; in element text it
// passes unchanged.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out += c;
        break;
      default: out += c;
    }
  }
}

// Element and attribute names are written as they are, so they must already be valid XML names.
// Text comes before the children when an element has both.
void write_element(std::string& out, const XmlElement& e) {
  out += '<';
  out += e.name;
  for (const auto& [k, v] : e.attributes) {
    out += ' ';
    out += k;
    out += "=\"";
    append_escaped(out, v, true);
    out += '"';
  }
  if (e.text.empty() && e.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  append_escaped(out, e.text, false);
  for (const auto& c : e.children) write_element(out, c);
  out += "</";
  out += e.name;
  out += '>';
}

std::string_view scenario_value(ToastScenario s) {
  switch (s) {
    // toast_document_xml writes the attribute whenever a scenario is set, so an explicit Default
    // gives an empty attribute value, whereas an unset scenario gives no attribute.
    case ToastScenario::Default: return "";
    case ToastScenario::Alarm: return "alarm";
    case ToastScenario::Reminder: return "reminder";
    case ToastScenario::IncomingCall: return "incomingCall";
  }
  return "";
}

// The audio element for the sound, or nullopt for the system's default sound.
std::optional<XmlElement> audio_element(const std::optional<ToastSound>& sound) {
  XmlElement audio("audio");
  // No sound set means silence and needs an element that says so, while the Default kind means no
  // element at all. In these returns attr() runs first and the comma expression then yields
  // `audio`.
  if (!sound) return audio.attr("silent", "true"), audio;
  switch (sound->kind) {
    case ToastSound::Kind::Default: return std::nullopt;
    case ToastSound::Kind::IM: return audio.attr("src", "ms-winsoundevent:Notification.IM"), audio;
    case ToastSound::Kind::Mail: return audio.attr("src", "ms-winsoundevent:Notification.Mail"), audio;
    case ToastSound::Kind::Reminder: return audio.attr("src", "ms-winsoundevent:Notification.Reminder"), audio;
    case ToastSound::Kind::SMS: return audio.attr("src", "ms-winsoundevent:Notification.SMS"), audio;
    case ToastSound::Kind::LoopingOnce:
    case ToastSound::Kind::LoopingRepeated:
      audio.attr("src", "ms-winsoundevent:Notification.Looping." + std::string(looping_sound_name(sound->looping)));
      if (sound->kind == ToastSound::Kind::LoopingRepeated) audio.attr("loop", "true");
      return audio;
  }
  return std::nullopt;
}

std::string progress_value_text(float value) { return core::float_text(value); }

}  // namespace

std::string_view looping_sound_name(LoopingSound sound) {
  static constexpr std::array<std::string_view, 20> kNames{
      "Alarm", "Alarm2", "Alarm3", "Alarm4", "Alarm5", "Alarm6", "Alarm7", "Alarm8", "Alarm9", "Alarm10",
      "Call",  "Call2",  "Call3",  "Call4",  "Call5",  "Call6",  "Call7",  "Call8",  "Call9",  "Call10",
  };
  // The enum's number is the table index, so enumerators and names must keep the same order: 0 to
  // 9 are alarms, 10 to 19 calls. desktop_notification also relies on the "Call" prefix of these
  // names.
  auto i = static_cast<std::size_t>(sound);
  return i < kNames.size() ? kNames[i] : "Alarm";
}

std::optional<std::string> activation_arguments(const ToastActivation& event) {
  // Empty arguments are what a click on the toast itself delivers, as opposed to one of its
  // buttons; see the handler in desktop_notification.
  if (event.arguments.empty()) return std::nullopt;
  return event.arguments;
}

std::string_view toast_template(std::uint32_t os_major, bool has_images) {
  // Major version 10 gets the generic template; 6 and below get a numbered one that depends on
  // whether there are images.
  if (os_major > 6) return "ToastGeneric";
  return has_images ? "ToastImageAndText04" : "ToastText04";
}

std::string toast_document_xml(const Toast& toast, std::uint32_t os_major) {
  XmlElement root("toast");
  if (toast.duration) root.attr("duration", *toast.duration == ToastDuration::Short ? "short" : "long");
  if (toast.scenario) root.attr("scenario", std::string(scenario_value(*toast.scenario)));

  XmlElement binding("binding");
  binding.attr("template", std::string(toast_template(os_major, !toast.images.empty())));
  for (const auto& image : toast.images) {
    XmlElement e("image");
    e.attr("id", "1").attr("src", "file:///" + image.source).attr("alt", image.alt);
    if (image.placement) e.attr("placement", *image.placement);
    if (image.circle_crop) e.attr("hint-crop", "circle");
    binding.children.push_back(std::move(e));
  }
  // The id belongs to the field, not to the position: with no title, line1 is still written with
  // id 2.
  const std::array<std::pair<const std::optional<std::string>*, const char*>, 3> texts{
      {{&toast.title_text, "1"}, {&toast.line1, "2"}, {&toast.line2, "3"}}};
  for (const auto& [text, id] : texts) {
    if (!*text) continue;
    XmlElement e("text");
    e.attr("id", id);
    e.text = **text;
    binding.children.push_back(std::move(e));
  }
  if (toast.progress) {
    XmlElement e("progress");
    e.attr("title", toast.progress->title)
        .attr("value", progress_value_text(toast.progress->value))
        .attr("valueStringOverride", toast.progress->value_string_override)
        .attr("status", toast.progress->status);
    binding.children.push_back(std::move(e));
  }
  // Each element is moved into its parent, so it has to be complete by then; later additions to
  // `binding` would not reach the document.
  XmlElement visual("visual");
  visual.children.push_back(std::move(binding));
  root.children.push_back(std::move(visual));

  if (auto audio = audio_element(toast.sound)) root.children.push_back(std::move(*audio));
  if (!toast.buttons.empty()) {
    XmlElement actions("actions");
    for (const auto& b : toast.buttons) {
      XmlElement a("action");
      a.attr("content", b.content).attr("arguments", b.arguments);
      actions.children.push_back(std::move(a));
    }
    root.children.push_back(std::move(actions));
  }
  std::string out;
  write_element(out, root);
  return out;
}

platform::DesktopNotification desktop_notification(Toast toast) {
  platform::DesktopNotification n;
  n.app_name = "tavimo-app";
  n.desktop_entry = platform::kShortcutDesktopId;
  n.summary = toast.title_text.value_or("");
  if (toast.line1) n.body = *toast.line1;
  // The newline goes in only if line1 left some text, so a lone line2 does not start with an empty
  // line.
  if (toast.line2) n.body += (n.body.empty() ? "" : "\n") + *toast.line2;
  if (!toast.images.empty()) n.image_path = toast.images.front().source;
  // The button's arguments serve as the action key, and that key comes back through on_action when
  // the button is chosen.
  for (const auto& b : toast.buttons) n.actions.emplace_back(b.arguments, b.content);
  if (!toast.sound) {
    n.sound = platform::DesktopNotification::Sound::Silent;
  } else if (toast.sound->kind != ToastSound::Kind::Default) {
    // Freedesktop sound theme names for the system's event sounds.
    n.sound = platform::DesktopNotification::Sound::Named;
    switch (toast.sound->kind) {
      case ToastSound::Kind::IM:
      case ToastSound::Kind::SMS: n.sound_name = "message-new-instant"; break;
      case ToastSound::Kind::Mail: n.sound_name = "message-new-email"; break;
      case ToastSound::Kind::Reminder: n.sound_name = "alarm-clock-elapsed"; break;
      // Just the two looping kinds get here. A name such as "Call3" selects the phone sound, and
      // the alarm names select the alarm sound.
      default:
        n.sound_name = looping_sound_name(toast.sound->looping).starts_with("Call") ? "phone-incoming-call"
                                                                                    : "alarm-clock-elapsed";
    }
  }
  if (toast.duration == ToastDuration::Long) n.expire_timeout_ms = 25000;
  n.critical = toast.scenario && *toast.scenario != ToastScenario::Default;
  if (toast.progress) {
    // NaN has to go before the clamp, which would let it through to lround, where the result is
    // unspecified. Infinity becomes 0 as well. A value of 0.256 gives 26 percent, and 1.5 gives
    // 100.
    float v = std::isfinite(toast.progress->value) ? toast.progress->value : 0.0f;
    n.progress_percent = static_cast<std::int32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 100.0f));
  }
  if (toast.activated_handler) {
    // "default" is the Freedesktop key for activating the notification itself. It is offered only
    // when there is a handler, and the callback turns it back into empty arguments.
    n.actions.insert(n.actions.begin(), {"default", ""});
    n.on_action = [handler = std::move(toast.activated_handler)](const std::string& key) {
      handler(ToastActivation{key == "default" ? std::string() : key});
    };
  }
  if (toast.dismissed_handler) n.on_closed = std::move(toast.dismissed_handler);
  return n;
}

std::expected<void, ToastError> Toast::show() && { return std::move(*this).show(platform::session_notifications()); }

std::expected<void, ToastError> Toast::show(platform::NotificationService& service) && {
  auto shown = service.show(desktop_notification(std::move(*this)));
  // Blocks the calling thread for at least 10 ms, whether or not the service accepted the
  // notification.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!shown) return std::unexpected(ToastError{shown.error()});
  return {};
}

}  // namespace tavimo::app

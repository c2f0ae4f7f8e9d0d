#pragma once
// The one-slot inbox through which start-up and the single-instance listener hand a link (or "show")
// to the application object; a newer text replaces one not yet taken.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavimo::app {

class LinkInbox {
public:
  void deliver(std::string text) {
    std::function<void()> repaint;
    {
      std::lock_guard lock(mutex_);
      slot_ = std::move(text);
      repaint = repaint_;
    }
    if (repaint) repaint();
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(slot_);
    slot_.reset();
    return out;
  }
  // Called after each delivery so a hidden or idle window notices it.
  void set_repaint(std::function<void()> repaint) {
    std::lock_guard lock(mutex_);
    repaint_ = std::move(repaint);
  }

private:
  std::mutex mutex_;
  std::optional<std::string> slot_;
  std::function<void()> repaint_;
};

}  // namespace tavimo::app

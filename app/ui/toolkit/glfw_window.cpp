// The GLFW window on X11: OpenGL 3.3 core through EGL, our own event glue (no ImGui backend).
#include <GLFW/glfw3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "app/ui/toolkit/window.hpp"
#include "core/overloaded.hpp"

namespace tavimo::ui {

// Key codes from GLFW are passed on without translation, so our constants must equal GLFW's; a
// mismatch in these samples stops the build.
static_assert(keys::Escape == GLFW_KEY_ESCAPE && keys::F12 == GLFW_KEY_F12 && keys::A == GLFW_KEY_A &&
              keys::LeftControl == GLFW_KEY_LEFT_CONTROL && keys::KeypadEnter == GLFW_KEY_KP_ENTER &&
              keys::Last == GLFW_KEY_LAST && keys::Home == GLFW_KEY_HOME);

namespace {

// GLFW is initialised once per process and never terminated: terminating unloads the GL driver, whose
// one-time allocations then show as leaks of unknown modules, and the display stays the same anyway.
std::mutex glfw_init_mutex;
// Guarded by glfw_init_mutex and set only once glfwInit has succeeded, so a failed start is tried
// again by the next open.
bool glfw_ready = false;

// Other bits, such as the lock keys, are dropped, so exact comparisons like the paste check are
// not disturbed by them.
Modifiers glfw_mods(int mods) {
  return Modifiers{(mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0, (mods & GLFW_MOD_ALT) != 0,
                   (mods & GLFW_MOD_SUPER) != 0};
}

// Encodes one code point as UTF-8: the lead byte holds the length marker and the top bits, and
// each following byte holds six more. U+20AC takes the three-byte branch and becomes E2 82 AC.
std::string utf8_of(unsigned codepoint) {
  std::string out;
  if (codepoint < 0x80) {
    out += static_cast<char>(codepoint);
  } else if (codepoint < 0x800) {
    out += static_cast<char>(0xC0 | (codepoint >> 6));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  } else if (codepoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codepoint >> 12));
    out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codepoint >> 18));
    out += static_cast<char>(0x80 | ((codepoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codepoint & 0x3F));
  }
  return out;
}

// Events keep window coordinates until taken, then become points.
struct PendingEvent {
  RawEvent event;
  // Set for pointer moves and button events, whose `pos` is filled in by take_events().
  bool has_position = false;
  double x = 0, y = 0;
};

// GLFW runs the callbacks inside the wait and poll calls; they append to pending_ or set redraw_,
// and take_events() empties both. The callbacks find the object through the window's user pointer,
// so it must stay at one address, which holding it by unique_ptr ensures. Apart from wake(), the
// event and window calls belong on the main thread, as GLFW requires.
class GlfwWindow final : public NativeWindow {
public:
  ~GlfwWindow() override {
    for (GLFWcursor* c : cursors_) {
      if (c) glfwDestroyCursor(c);
    }
    // Null when glfwCreateWindow failed and open() returned early.
    if (window_) glfwDestroyWindow(window_);
  }

  static std::expected<std::unique_ptr<NativeWindow>, std::string> open(const WindowOptions& options) {
    {
      std::lock_guard lock(glfw_init_mutex);
      if (!glfw_ready && !glfwInit()) {
        const char* why = nullptr;
        glfwGetError(&why);
        return std::unexpected(fmt::format("glfwInit: {}", why ? why : "unknown error"));
      }
      glfw_ready = true;
    }
    // The constructor is private, so make_unique cannot reach it. From here on, an early return
    // cleans up through the destructor.
    std::unique_ptr<GlfwWindow> self(new GlfwWindow());
    // Hints persist in GLFW between windows, so they are reset before ours are set.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_VISIBLE, options.visible ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.x11_class.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.x11_class.c_str());
    self->window_ = glfwCreateWindow(static_cast<int>(options.inner_size.x), static_cast<int>(options.inner_size.y),
                                     options.title.c_str(), nullptr, nullptr);
    if (!self->window_) {
      const char* why = nullptr;
      glfwGetError(&why);
      return std::unexpected(fmt::format("glfwCreateWindow: {}", why ? why : "unknown error"));
    }
    GLFWwindow* w = self->window_;
    // Must be set before the callbacks are installed, since they dereference it. Moving the
    // unique_ptr on return leaves the object where it is.
    glfwSetWindowUserPointer(w, self.get());
    // The swap interval and the glGetString calls below act on the current context, so this comes
    // first.
    glfwMakeContextCurrent(w);
    glfwSwapInterval(options.swap_interval);
    if (options.min_inner_size) {
      glfwSetWindowSizeLimits(w, static_cast<int>(options.min_inner_size->x), static_cast<int>(options.min_inner_size->y),
                              GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
    // GLFW reads width x height x 4 bytes (RGBA), so a buffer of another size is skipped rather
    // than read out of bounds. A 32x32 icon needs 4096 bytes. GLFW copies the pixels, so the
    // options need not outlive the call.
    if (options.icon && options.icon->pixels.size() == std::size_t{options.icon->width} * options.icon->height * 4) {
      GLFWimage image{static_cast<int>(options.icon->width), static_cast<int>(options.icon->height),
                      const_cast<unsigned char*>(options.icon->pixels.data())};
      glfwSetWindowIcon(w, 1, &image);
    }
    self->gpu_.major = glfwGetWindowAttrib(w, GLFW_CONTEXT_VERSION_MAJOR);
    self->gpu_.minor = glfwGetWindowAttrib(w, GLFW_CONTEXT_VERSION_MINOR);
    self->gpu_.core_profile = glfwGetWindowAttrib(w, GLFW_OPENGL_PROFILE) == GLFW_OPENGL_CORE_PROFILE;
    auto gl_text = [](GLenum name) {
      // Null when GL reports an error; the field is then left empty.
      const GLubyte* text = glGetString(name);
      return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
    };
    self->gpu_.version = gl_text(GL_VERSION);
    self->gpu_.renderer = gl_text(GL_RENDERER);
    self->install_callbacks();
    return std::unique_ptr<NativeWindow>(std::move(self));
  }

  void wait_events(std::optional<core::Duration> timeout) override {
    // No timeout sleeps until an event or wake(). A zero or negative one only polls, as GLFW
    // rejects negative timeouts.
    if (!timeout) {
      glfwWaitEvents();
    } else if (*timeout > core::Duration::zero()) {
      glfwWaitEventsTimeout(std::chrono::duration<double>(*timeout).count());
    } else {
      glfwPollEvents();
    }
  }
  void poll_events() override { glfwPollEvents(); }
  bool has_events() const override { return !pending_.empty() || redraw_; }

  std::vector<RawEvent> take_events(float pixels_per_point) override {
    int ww = 0, wh = 0, fw = 0, fh = 0;
    glfwGetWindowSize(window_, &ww, &wh);
    glfwGetFramebufferSize(window_, &fw, &fh);
    // Window coordinates to framebuffer pixels, then by pixels per point to points. A window 800
    // wide with a 1600 pixel framebuffer gives 2, and at 2 pixels per point the final scale is 1.
    // A zero width falls back to 1 to avoid dividing by zero.
    float to_px = ww > 0 ? static_cast<float>(fw) / static_cast<float>(ww) : 1.0f;
    float scale = to_px / (pixels_per_point > 0 ? pixels_per_point : 1.0f);
    std::vector<RawEvent> out;
    out.reserve(pending_.size());
    for (auto& p : pending_) {
      if (p.has_position) {
        Vec2 pos{static_cast<float>(p.x) * scale, static_cast<float>(p.y) * scale};
        if (auto m = std::get_if<PointerMovedEvent>(&p.event)) m->pos = pos;
        if (auto b = std::get_if<PointerButtonEvent>(&p.event)) b->pos = pos;
      }
      out.push_back(std::move(p.event));
    }
    pending_.clear();
    // Cleared with the queue, so one take answers both input and redraw requests, and has_events()
    // is false until something new arrives.
    redraw_ = false;
    return out;
  }

  // May be called from any thread: it ends a glfwWaitEvents that is blocking the main one.
  void wake() override { glfwPostEmptyEvent(); }

  ViewportInfo info(float pixels_per_point) override {
    ViewportInfo info;
    float inv = 1.0f / (pixels_per_point > 0 ? pixels_per_point : 1.0f);
    info.pixels_per_point = pixels_per_point;
    info.close_requested = glfwWindowShouldClose(window_) == GLFW_TRUE;
    info.focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) == GLFW_TRUE;
    info.visible = glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_TRUE;
    info.minimized = glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE;
    info.maximized = glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) == GLFW_TRUE;
    info.fullscreen = glfwGetWindowMonitor(window_) != nullptr;
    int x = 0, y = 0, w = 0, h = 0, l = 0, t = 0, r = 0, b = 0;
    // GLFW reports the position of the content area, without the frame. The outer rectangle is
    // that area grown by the frame's sides: content at x 100 with a left border of 5 starts at 95.
    glfwGetWindowPos(window_, &x, &y);
    glfwGetWindowSize(window_, &w, &h);
    glfwGetWindowFrameSize(window_, &l, &t, &r, &b);
    Rect inner = Rect::from_size({float(x), float(y)}, {float(w), float(h)});
    info.inner_rect = Rect{inner.min * inv, inner.max * inv};
    info.outer_rect = Rect{Vec2{float(x - l), float(y - t)} * inv, Vec2{float(x + w + r), float(y + h + b)} * inv};
    // With no primary monitor or video mode, monitor_size stays as ViewportInfo initialises it.
    if (GLFWmonitor* m = glfwGetPrimaryMonitor()) {
      if (const GLFWvidmode* mode = glfwGetVideoMode(m)) info.monitor_size = Vec2{float(mode->width), float(mode->height)} * inv;
    }
    return info;
  }

  float content_scale() override {
    float sx = 1, sy = 1;
    glfwGetWindowContentScale(window_, &sx, &sy);
    // Only the horizontal scale is used; a value that is not positive falls back to 1.
    return sx > 0 ? sx : 1.0f;
  }

  std::array<std::uint32_t, 2> framebuffer_size() override {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
  }

  void apply(const ViewportCommand& command, float pixels_per_point) override {
    float ppp = pixels_per_point > 0 ? pixels_per_point : 1.0f;
    // There is no catch-all case, so a new command type fails to compile until it is handled here.
    // Close and CancelClose do nothing at this level; the close flag is changed through
    // set_close_requested().
    std::visit(core::Overloaded{
                   [&](const viewport::Visible& c) { c.on ? glfwShowWindow(window_) : glfwHideWindow(window_); },
                   [&](const viewport::Minimized& c) { c.on ? glfwIconifyWindow(window_) : glfwRestoreWindow(window_); },
                   [&](const viewport::Maximized& c) { c.on ? glfwMaximizeWindow(window_) : glfwRestoreWindow(window_); },
                   [&](const viewport::Fullscreen& c) { set_fullscreen(c.on); },
                   [&](const viewport::InnerSize& c) {
                     // Points to whole pixels, rounded to nearest: 400.3 points at 1.5 is 600.45,
                     // so 600.
                     glfwSetWindowSize(window_, static_cast<int>(std::lround(c.size.x * ppp)),
                                       static_cast<int>(std::lround(c.size.y * ppp)));
                   },
                   [&](const viewport::OuterPosition& c) {
                     // The command places the outer corner but glfwSetWindowPos places the content
                     // area, so the left and top borders are added. Outer x 100 with a border of 5
                     // puts the content at 105, which matches what info() reports.
                     int l = 0, t = 0, r = 0, b = 0;
                     glfwGetWindowFrameSize(window_, &l, &t, &r, &b);
                     glfwSetWindowPos(window_, static_cast<int>(std::lround(c.position.x * ppp)) + l,
                                      static_cast<int>(std::lround(c.position.y * ppp)) + t);
                   },
                   [&](const viewport::Focus&) { glfwFocusWindow(window_); },
                   [&](const viewport::SetCursorGrab& c) { set_grab(c.grab); },
                   [&](const viewport::SetCursorIcon& c) { set_icon(c.icon); },
                   [](const viewport::Close&) {},
                   [](const viewport::CancelClose&) {},
               },
               command);
  }

  void set_close_requested(bool requested) override {
    // GLFW raises this flag itself when the user closes the window, and it stays up until cleared
    // here.
    glfwSetWindowShouldClose(window_, requested ? GLFW_TRUE : GLFW_FALSE);
  }

  std::string clipboard() override {
    // The string belongs to GLFW and may be replaced by a later clipboard call, so it is copied at
    // once. Null, for an empty or non-text clipboard, becomes an empty string.
    const char* text = glfwGetClipboardString(window_);
    return text ? std::string(text) : std::string();
  }
  void set_clipboard(const std::string& text) override { glfwSetClipboardString(window_, text.c_str()); }

  const GpuState* gpu() const override { return &gpu_; }
  void make_current() override { glfwMakeContextCurrent(window_); }
  void swap_buffers() override { glfwSwapBuffers(window_); }

private:
  GlfwWindow() = default;

  static GlfwWindow& of(GLFWwindow* w) { return *static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w)); }

  // For the scroll callback, which GLFW calls without modifier bits: they are rebuilt from the
  // last reported state of the left and right keys.
  Modifiers current_mods() const {
    auto down = [&](int k) { return glfwGetKey(window_, k) == GLFW_PRESS; };
    return Modifiers{down(GLFW_KEY_LEFT_CONTROL) || down(GLFW_KEY_RIGHT_CONTROL),
                     down(GLFW_KEY_LEFT_SHIFT) || down(GLFW_KEY_RIGHT_SHIFT),
                     down(GLFW_KEY_LEFT_ALT) || down(GLFW_KEY_RIGHT_ALT),
                     down(GLFW_KEY_LEFT_SUPER) || down(GLFW_KEY_RIGHT_SUPER)};
  }

  void install_callbacks() {
    glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int, int action, int mods) {
      // Keys GLFW has no name for share this one code and could not be told apart.
      if (key == GLFW_KEY_UNKNOWN) return;
      auto& self = of(w);
      // An auto-repeat counts as pressed too; the repeat flag passed below distinguishes it.
      bool pressed = action != GLFW_RELEASE;
      Modifiers m = glfw_mods(mods);
      // The clipboard is read only for exactly Ctrl+V, at the moment of the press, so the event
      // carries the text as it was then. Ctrl+Shift+V passes an empty string.
      bool paste = pressed && key == GLFW_KEY_V && m == kCtrl;
      self.pending_.push_back({key_to_event(key, key, pressed, action == GLFW_REPEAT, m,
                                            paste ? self.clipboard() : std::string())});
    });
    glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned codepoint) {
      of(w).pending_.push_back({TextEvent{utf8_of(codepoint)}});
    });
    glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) {
      auto& self = of(w);
      // While locked, GLFW reports a virtual position without bounds, so only differences are
      // sent: x 100 then 103.5 is a motion of 3.5. The first position after locking just sets the
      // baseline, which avoids a jump. These motions carry no position and so are not scaled to
      // points.
      if (self.grab_ == CursorGrab::Locked) {
        if (self.last_cursor_) {
          self.pending_.push_back({MouseMotionEvent{{static_cast<float>(x - self.last_cursor_->first),
                                                     static_cast<float>(y - self.last_cursor_->second)}}});
        }
        self.last_cursor_ = {x, y};
        return;
      }
      self.last_cursor_ = {x, y};
      self.pending_.push_back({PointerMovedEvent{}, true, x, y});
    });
    glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
      // Entering sends nothing: the next move event brings the position back.
      if (!entered) of(w).pending_.push_back({PointerGoneEvent{}});
    });
    glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int mods) {
      auto& self = of(w);
      // UiContext keeps state for five buttons, 0 to 4; further ones are dropped here.
      if (button < 0 || button > 4) return;
      double x = 0, y = 0;
      // GLFW's button callback gives no position, so the cursor is asked for it.
      glfwGetCursorPos(w, &x, &y);
      self.pending_.push_back({PointerButtonEvent{{}, button, action == GLFW_PRESS, glfw_mods(mods)}, true, x, y});
    });
    glfwSetScrollCallback(window_, [](GLFWwindow* w, double dx, double dy) {
      auto& self = of(w);
      self.pending_.push_back({WheelEvent{{static_cast<float>(dx), static_cast<float>(dy)}, WheelUnit::Line,
                                          self.current_mods()}});
    });
    glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
      of(w).pending_.push_back({FocusEvent{focused == GLFW_TRUE}});
    });
    // A resize or expose with nothing else to do still needs a frame.
    glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int, int) { of(w).redraw_ = true; });
    glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { of(w).redraw_ = true; });
    // A close request needs a frame to be seen (the application may turn it into a hide).
    glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) { of(w).redraw_ = true; });
  }

  void set_fullscreen(bool on) {
    GLFWmonitor* current = glfwGetWindowMonitor(window_);
    // Acts only on a real change. A repeated "on" would otherwise save the fullscreen geometry
    // over the windowed one, and leaving would have nothing to restore.
    if (on && !current) {
      GLFWmonitor* monitor = glfwGetPrimaryMonitor();
      const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
      if (!mode) return;
      // Must run before the switch, while the window still has its windowed position and size.
      glfwGetWindowPos(window_, &saved_[0], &saved_[1]);
      glfwGetWindowSize(window_, &saved_[2], &saved_[3]);
      glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
    } else if (!on && current) {
      glfwSetWindowMonitor(window_, nullptr, saved_[0], saved_[1], saved_[2], saved_[3], GLFW_DONT_CARE);
    }
  }

  void set_grab(CursorGrab grab) {
    grab_ = grab;
    // Forgets the old baseline, so the first movement in the new mode is not measured from a
    // position of the previous one.
    last_cursor_.reset();
    // GLFW 3.3 cannot confine the cursor without locking it: Confined behaves as None.
    if (grab == CursorGrab::Locked) {
      glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_DISABLED);
      // Raw motion takes effect only while the cursor is disabled, and not every system supports
      // it.
      if (glfwRawMouseMotionSupported()) glfwSetInputMode(window_, GLFW_RAW_MOUSE_MOTION, GLFW_TRUE);
    } else {
      if (glfwRawMouseMotionSupported()) glfwSetInputMode(window_, GLFW_RAW_MOUSE_MOTION, GLFW_FALSE);
      // Applies an icon choice of None made while the cursor was locked, which set_icon() only
      // remembered.
      glfwSetInputMode(window_, GLFW_CURSOR, hidden_ ? GLFW_CURSOR_HIDDEN : GLFW_CURSOR_NORMAL);
    }
  }

  void set_icon(CursorIcon icon) {
    hidden_ = icon == CursorIcon::None;
    // Changing the mode while locked would release the cursor, so then only hidden_ is updated.
    if (grab_ != CursorGrab::Locked) glfwSetInputMode(window_, GLFW_CURSOR, hidden_ ? GLFW_CURSOR_HIDDEN : GLFW_CURSOR_NORMAL);
    if (hidden_) return;
    int shape = GLFW_ARROW_CURSOR;
    switch (icon) {
      case CursorIcon::PointingHand: shape = GLFW_HAND_CURSOR; break;
      case CursorIcon::Text: shape = GLFW_IBEAM_CURSOR; break;
      case CursorIcon::Crosshair: shape = GLFW_CROSSHAIR_CURSOR; break;
      case CursorIcon::ResizeHorizontal: shape = GLFW_HRESIZE_CURSOR; break;
      case CursorIcon::ResizeVertical: shape = GLFW_VRESIZE_CURSOR; break;
      // GLFW 3.3 has no open or closed hand among its standard cursors: both show its hand.
      case CursorIcon::Grab:
      case CursorIcon::Grabbing: shape = GLFW_HAND_CURSOR; break;
      default: break;
    }
    int index = static_cast<int>(icon);
    // Created on first use and kept until the destructor. If creation fails, the null entry makes
    // GLFW show its default arrow, and the next call tries again.
    if (!cursors_[index]) cursors_[index] = glfwCreateStandardCursor(shape);
    glfwSetCursor(window_, cursors_[index]);
  }

  GLFWwindow* window_ = nullptr;
  GpuState gpu_;
  std::vector<PendingEvent> pending_;
  std::optional<std::pair<double, double>> last_cursor_;
  CursorGrab grab_ = CursorGrab::None;
  bool hidden_ = false;
  // Starts true so that has_events() asks for a first frame before any input.
  bool redraw_ = true;
  // Indexed by the CursorIcon value, so the array must grow when an icon's value reaches 9.
  std::array<GLFWcursor*, 9> cursors_{};
  // Windowed x, y, width and height, in that order, written on entering fullscreen and read on
  // leaving it.
  std::array<int, 4> saved_{};
};

}  // namespace

// On success the new window's GL context is current on the calling thread.
std::expected<std::unique_ptr<NativeWindow>, std::string> open_glfw_window(const WindowOptions& options) {
  return GlfwWindow::open(options);
}

}  // namespace tavimo::ui

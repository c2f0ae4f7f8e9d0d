/*
 * Captures a rectangle of the X11 root window into shared memory and hands it out as frames with
 * the pointer's position and shape. open connects on first use, maps the segment and subscribes to
 * damage, cursor and screen-change events; acquire drains those events to decide whether there is
 * something new. A frame must be released before the next acquire, and a screen change makes
 * acquire report AccessLost until an open succeeds. close ends the capture but keeps the
 * connection for the next open.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <fmt/format.h>
#include <mutex>

#include "platform/cursor_image.hpp"
#include "platform/display.hpp"
#include "platform/duplicator.hpp"

namespace tavimo::platform {
namespace {

constexpr const char* kDupNoDisplay = "sem servidor X";
constexpr const char* kDupNoExtension = "extensão do X11 ausente: {}";
constexpr const char* kDupOutsideScreen = "retângulo ({}, {}) {}x{} fora da tela {}x{}";
constexpr const char* kDupPixelFormat = "formato de tela não suportado ({} bits por pixel)";
constexpr const char* kDupShmFailed = "memória compartilhada do XShm: {}";
constexpr const char* kDupGrabFailed = "XShmGetImage falhou";
constexpr const char* kDupNotOpen = "duplicação não aberta";
constexpr const char* kDupFrameHeld = "quadro anterior não liberado";
constexpr const char* kDupNoFrame = "nenhum quadro adquirido";
constexpr const char* kDupNoShape = "XFixesGetCursorImage falhou";

class X11Duplicator final : public Duplicator {
public:
  X11Duplicator(const core::Clock& clock, std::string name) : clock_(clock), name_(std::move(name)) {}
  // close sends requests on the connection, so it has to run before XCloseDisplay.
  ~X11Duplicator() override {
    close();
    if (display_) XCloseDisplay(display_);
  }
  X11Duplicator(const X11Duplicator&) = delete;
  X11Duplicator& operator=(const X11Duplicator&) = delete;

  // A failure after the image exists goes through close, which undoes whatever part was already
  // built; open_ is set only at the end.
  std::expected<DuplicationMode, std::string> open(const DuplicationRect& rect, bool) override {
    close();
    if (auto connected = connect(); !connected) return std::unexpected(connected.error());
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display_, root, &attrs)) return std::unexpected(std::string(kDupNoDisplay));
    // The sums are 64-bit so that a large offset plus size cannot wrap past the check. On a
    // 1920-wide screen, x 1800 with width 200 gives 2000 and is refused, since the server rejects
    // a grab that reaches outside the root window.
    const std::int64_t right = std::int64_t{rect.x} + rect.width;
    const std::int64_t bottom = std::int64_t{rect.y} + rect.height;
    if (rect.width == 0 || rect.height == 0 || rect.x < 0 || rect.y < 0 || right > attrs.width ||
        bottom > attrs.height)
      return std::unexpected(
          fmt::format(kDupOutsideScreen, rect.x, rect.y, rect.width, rect.height, attrs.width, attrs.height));

    Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
    const int depth = DefaultDepth(display_, DefaultScreen(display_));
    image_ = XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_, rect.width,
                             rect.height);
    if (!image_) return std::unexpected(fmt::format(kDupShmFailed, "XShmCreateImage"));
    // The grabbed bytes are handed out unconverted as Bgra8, so only this layout fits: on a
    // little-endian machine the pixel 0x00112233 lies in memory as 33 22 11 00.
    if (image_->bits_per_pixel != 32 || image_->red_mask != 0xFF0000 || image_->green_mask != 0xFF00 ||
        image_->blue_mask != 0xFF) {
      // Read before close destroys image_.
      const int bpp = image_->bits_per_pixel;
      close();
      return std::unexpected(fmt::format(kDupPixelFormat, bpp));
    }
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * rect.height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      close();
      return std::unexpected(fmt::format(kDupShmFailed, "shmget"));
    }
    void* addr = shmat(shm_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      // A System V segment outlives the process until it is removed, and close only unmaps, so the
      // id is removed here.
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      shm_.shmid = -1;
      close();
      return std::unexpected(fmt::format(kDupShmFailed, "shmat"));
    }
    shm_.shmaddr = image_->data = static_cast<char*>(addr);
    shm_.readOnly = False;
    const bool attached = XShmAttach(display_, &shm_) != 0;
    // XShmAttach only queues a request. The server must have handled it before the id is marked
    // for removal, or the attach could find no segment.
    XSync(display_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (!attached) {
      close();
      return std::unexpected(fmt::format(kDupShmFailed, "XShmAttach"));
    }
    attached_ = true;

    damage_ = XDamageCreate(display_, root, XDamageReportRawRectangles);
    XFixesSelectCursorInput(display_, root, XFixesDisplayCursorNotifyMask);
    XRRSelectInput(display_, root, RRScreenChangeNotifyMask);
    XSync(display_, False);
    // Events from before this duplication belong to the previous one.
    XEvent discard;
    while (XPending(display_) > 0) XNextEvent(display_, &discard);

    rect_ = rect;
    open_ = true;
    lost_ = false;
    held_ = false;
    // With no grab yet, and first_acquire_ and shape_pending_ set, the first acquire returns a
    // full frame even on a still screen.
    grabbed_ = false;
    first_acquire_ = true;
    shape_pending_ = true;
    return DuplicationMode{rect.width, rect.height, DuplicationFormat::Bgra8};
  }

  // Returns a frame when the captured area or the pointer changed since the last call and a
  // timeout when neither did; it polls instead of waiting for a change.
  AcquireResult acquire() override {
    if (lost_) return AccessLost{};
    if (!open_) return std::string(kDupNotOpen);
    if (held_) return std::string(kDupFrameHeld);

    bool damaged = false;
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == damage_base_ + XDamageNotify) {
        const auto* d = reinterpret_cast<const XDamageNotifyEvent*>(&ev);
        if (intersects(d->area)) damaged = true;
      } else if (ev.type == fixes_base_ + XFixesCursorNotify) {
        shape_pending_ = true;
      } else if (ev.type == randr_base_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&ev);
        lost_ = true;
      }
    }
    // Passing 0 for both regions empties the accumulated damage as a whole.
    if (damage_) XDamageSubtract(display_, damage_, 0, 0);
    // Tested before the grab because after a resize rect_ may no longer fit inside the root
    // window.
    if (lost_) return AccessLost{};
    const std::int64_t now = ticks();
    if (damaged) last_damage_ = now;

    bool mouse = first_acquire_;
    std::uint32_t shape_size = 0;
    if (shape_pending_) {
      shape_pending_ = false;
      if (read_shape()) {
        mouse = true;
        shape_size = static_cast<std::uint32_t>(shape_.bytes.size());
      }
    }
    Window root_ret = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    const bool on_screen = XQueryPointer(display_, DefaultRootWindow(display_), &root_ret, &child, &root_x, &root_y,
                                         &win_x, &win_y, &mask) != 0;
    // XQueryPointer returns False while the pointer is on another screen, and that counts as a
    // pointer update.
    if (!on_screen || root_x != pointer_root_x_ || root_y != pointer_root_y_) mouse = true;
    pointer_root_x_ = root_x;
    pointer_root_y_ = root_y;
    first_acquire_ = false;

    if (!damaged && !mouse) return AcquireTimeout{};
    // A pointer-only update reuses the pixels already in the segment; the first frame needs a grab
    // regardless.
    if (damaged || !grabbed_) {
      if (!XShmGetImage(display_, DefaultRootWindow(display_), image_, rect_.x, rect_.y, AllPlanes))
        return std::string(kDupGrabFailed);
      grabbed_ = true;
    }

    DuplicatedFrame f;
    // Zero marks the part, picture or pointer, that did not change in this frame.
    f.last_present_time = damaged ? last_damage_ : 0;
    f.last_mouse_update_time = mouse ? now : 0;
    f.pointer_visible = on_screen && root_x >= rect_.x && root_y >= rect_.y &&
                        std::int64_t{root_x} < std::int64_t{rect_.x} + rect_.width &&
                        std::int64_t{root_y} < std::int64_t{rect_.y} + rect_.height;
    // This is the top-left corner of the cursor image relative to the capture: root x 500, rect x
    // 100 and hotspot 4 give 396.
    f.pointer_x = root_x - rect_.x - shape_.info.hot_x;
    f.pointer_y = root_y - rect_.y - shape_.info.hot_y;
    f.pointer_shape_size = shape_size;
    f.shape_version = shape_version_;
    f.width = rect_.width;
    f.height = rect_.height;
    f.stride = static_cast<std::size_t>(image_->bytes_per_line);
    f.format = DuplicationFormat::Bgra8;
    // The frame borrows the shared segment: a later acquire may overwrite these pixels, and close
    // unmaps them.
    f.pixels = {reinterpret_cast<const std::uint8_t*>(image_->data), f.stride * rect_.height};
    held_ = true;
    return f;
  }

  std::expected<PointerShape, std::string> pointer_shape() override {
    if (shape_.bytes.empty()) return std::unexpected(std::string(kDupNoShape));
    return shape_;
  }

  std::expected<void, std::string> release_frame() override {
    if (!held_) return std::unexpected(std::string(kDupNoFrame));
    held_ = false;
    return {};
  }

  // Works on a half-built capture and may be repeated, because resources are tested before they
  // are freed and reset afterwards. lost_ stays as it was.
  void close() override {
    if (display_ && damage_) XDamageDestroy(display_, damage_);
    damage_ = 0;
    if (display_ && attached_) XShmDetach(display_, &shm_);
    if (display_) XSync(display_, False);
    attached_ = false;
    if (image_) {
      // The pixels belong to the segment and shmdt releases them, so XDestroyImage must not see
      // the pointer.
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    shm_ = XShmSegmentInfo{};
    shm_.shmid = -1;
    open_ = false;
    held_ = false;
  }

private:
  std::expected<void, std::string> connect() {
    if (display_) return {};
    static std::once_flag handler_once;
    // Xlib's default handler exits the process on a protocol error, so the replacement goes in
    // before the connection is opened.
    std::call_once(handler_once, [] { install_x11_error_handler(); });
    display_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    if (!display_) return std::unexpected(std::string(kDupNoDisplay));
    int opcode = 0, error_base = 0, major = 0, minor = 0;
    Bool pixmaps = False;
    const char* missing = nullptr;
    if (!XShmQueryVersion(display_, &major, &minor, &pixmaps)) missing = "MIT-SHM";
    else if (!XDamageQueryExtension(display_, &damage_base_, &error_base)) missing = "DAMAGE";
    else if (!XFixesQueryExtension(display_, &fixes_base_, &error_base)) missing = "XFIXES";
    else if (!XRRQueryExtension(display_, &randr_base_, &error_base)) missing = "RANDR";
    (void)opcode;
    if (missing) {
      // Dropping the connection keeps a later open from taking the early return above with an
      // extension absent.
      XCloseDisplay(display_);
      display_ = nullptr;
      return std::unexpected(fmt::format(kDupNoExtension, missing));
    }
    return {};
  }

  // Ranges are half-open: a capture from x 100 with width 50 ends before 150, so an area starting
  // at 150 misses it.
  bool intersects(const XRectangle& a) const {
    const std::int64_t ax = a.x, ay = a.y;
    return ax < std::int64_t{rect_.x} + rect_.width && ax + a.width > rect_.x && ay < std::int64_t{rect_.y} + rect_.height &&
           ay + a.height > rect_.y;
  }

  bool read_shape() {
    XFixesCursorImage* img = XFixesGetCursorImage(display_);
    if (!img) return false;
    PointerShape s;
    s.info.type = kPointerColor;
    s.info.width = img->width;
    s.info.height = img->height;
    s.info.pitch = std::uint32_t{img->width} * 4;
    s.info.hot_x = img->xhot;
    s.info.hot_y = img->yhot;
    // XFixes stores one premultiplied ARGB pixel per unsigned long, which is 8 bytes on 64-bit
    // Linux, so the pixels are converted, not just copied. This must precede XFree, which releases
    // them with the image.
    s.bytes = unpremultiply_cursor_argb({img->pixels, std::size_t{img->width} * img->height}, img->width, img->height);
    XFree(img);
    if (s.bytes.empty()) return false;
    shape_ = std::move(s);
    ++shape_version_;
    return true;
  }

  std::int64_t ticks() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
  }

  const core::Clock& clock_;
  std::string name_;
  Display* display_ = nullptr;
  int damage_base_ = 0;
  int fixes_base_ = 0;
  int randr_base_ = 0;
  DuplicationRect rect_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  Damage damage_ = 0;
  bool open_ = false;
  bool lost_ = false;
  bool held_ = false;
  bool grabbed_ = false;
  bool first_acquire_ = true;
  bool shape_pending_ = true;
  std::int64_t last_damage_ = 0;
  int pointer_root_x_ = 0;
  int pointer_root_y_ = 0;
  PointerShape shape_;
  // Grows by one with each shape successfully read, so a caller can tell whether the shape it
  // holds is current.
  std::uint64_t shape_version_ = 0;
};

}  // namespace

// No connection is made here; a missing server shows up in open. An empty name selects the DISPLAY
// variable.
std::unique_ptr<Duplicator> make_x11_duplicator(const core::Clock& clock, std::string display_name) {
  return std::make_unique<X11Duplicator>(clock, std::move(display_name));
}

}  // namespace tavimo::platform

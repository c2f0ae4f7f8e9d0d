/*
 * Carries one window from creation to its final save. The constructor joins window, UI context,
 * application and painter; run then alternates run_frame with a wait whose length comes from the
 * repaint signal. Closing, whether by command, by the user or by a direct call, ends in close, and
 * closed_ stops further frames.
 */
#include "app/ui/toolkit/shell.hpp"

#include "core/log.hpp"

namespace tavimo::ui {

WindowShell::WindowShell(std::unique_ptr<NativeWindow> window, const core::Clock& clock,
                         settings::FrameworkStorage* storage, const AppCreator& creator, const PainterFactory& painter)
    : clock_(&clock),
      window_(std::move(window)),
      storage_(storage),
      ui_(std::make_unique<UiContext>(clock)),
      auto_save_(clock) {
  // The callbacks hold a bare pointer. Members are destroyed in reverse order, so window_ outlives
  // ui_, and the destructor clears the waker before either goes.
  NativeWindow* w = window_.get();
  ui_->repaint_signal()->set_waker([w] { w->wake(); });
  ui_->set_clipboard_reader([w] { return w->clipboard(); });
  CreationContext creation{*ui_, storage_, window_->gpu()};
  app_ = creator(creation);
  if (storage_ && app_->persist_ui_memory()) {
    if (auto text = storage_->get(kUiMemoryKey)) ui_->memory().load_persisted(*text);
    // Drops the changed mark that loading may have left, so the first frame does not write back
    // what was just read.
    ui_->memory().take_persisted_changed();
  }
  window_->make_current();
  if (painter) painter_ = painter(window_->gpu());
  // Covers both an empty factory and one that returned null, so run_frame can use painter_
  // unchecked.
  if (!painter_) painter_ = make_clear_painter();
}

WindowShell::~WindowShell() {
  // Workers may hold the repaint signal longer than the window lives.
  ui_->repaint_signal()->set_waker({});
}

void WindowShell::store_ui_memory() {
  if (!storage_ || !app_->persist_ui_memory()) return;
  if (ui_->memory().take_persisted_changed()) storage_->set(kUiMemoryKey, ui_->memory().persisted_text());
}

bool WindowShell::run_frame() {
  if (closed_) return false;
  window_->poll_events();
  // Pixels per point: a content scale of 2 with zoom 1.5 gives 3, so a framebuffer 1920 pixels
  // wide becomes a screen 640 points wide.
  float ppp = window_->content_scale() * ui_->zoom_factor();
  RawInput input;
  input.events = window_->take_events(ppp);
  ViewportInfo info = window_->info(ppp);
  input.focused = info.focused;
  input.pixels_per_point = ppp;
  input.framebuffer_size = window_->framebuffer_size();
  input.screen_rect = Rect::from_size({0, 0}, {input.framebuffer_size[0] / ppp, input.framebuffer_size[1] / ppp});

  // The hook must come before begin_frame, which takes the input by move.
  app_->raw_input_hook(*ui_, input);
  ui_->begin_frame(std::move(input), info);
  app_->update(*ui_);
  FrameOutput out = ui_->end_frame();
  if (const auto& copied = ui_->copied_text()) window_->set_clipboard(*copied);

  out.clear_color = app_->clear_color();
  window_->make_current();
  painter_->paint(out);
  window_->swap_buffers();

  last_commands_ = ui_->take_viewport_commands();
  // Close and cancel are only noted here, so their order in the list does not matter and the other
  // commands still reach the window. CancelClose answers the user's close request only; an
  // explicit Close in the same frame still closes.
  bool close_now = false, cancel_close = false;
  for (const auto& c : last_commands_) {
    if (std::holds_alternative<viewport::Close>(c)) close_now = true;
    else if (std::holds_alternative<viewport::CancelClose>(c)) cancel_close = true;
    else window_->apply(c, ppp);
  }
  if (info.close_requested) {
    if (cancel_close) window_->set_close_requested(false);
    else close_now = true;
  }

  // Comes before the tick so that changed UI memory is already in the storage the tick receives.
  store_ui_memory();
  if (storage_) auto_save_.tick(*storage_, app_->settings());
  if (close_now) {
    close();
    return false;
  }
  return true;
}

void WindowShell::close() {
  if (closed_) return;
  // Set before saving, so a repeated or nested call returns early and the exit hook runs once.
  closed_ = true;
  store_ui_memory();
  settings::close_window(storage_, app_->settings(), app_->exit_hook());
}

void WindowShell::run() {
  bool frame_due = true;
  while (!closed_) {
    if (frame_due) {
      if (!run_frame()) break;
    }
    auto deadline = ui_->repaint_signal()->deadline();
    auto now = clock_->now();
    if (deadline && *deadline <= now) {
      frame_due = true;
      continue;
    }
    // A deadline already reached was handled above, so the duration is positive; without a
    // deadline the wait has no time limit.
    window_->wait_events(deadline ? std::optional<core::Duration>(*deadline - now) : std::nullopt);
    // Read again because another thread may have asked for a repaint during the wait. If woken
    // before the deadline with no events, the loop skips the frame and waits for the remaining
    // time.
    auto after = ui_->repaint_signal()->deadline();
    frame_due = window_->has_events() || (after && *after <= clock_->now());
  }
}

int run_window(const WindowOptions& options, const AppCreator& creator, const PainterFactory& painter) {
  auto window = open_glfw_window(options);
  if (!window) {
    core::log::error("window could not be opened", {{"err", window.error()}});
    return 1;
  }
  std::optional<settings::FrameworkStorage> storage;
  if (auto folder = settings::storage_folder()) storage = settings::FrameworkStorage::open(*folder);
  // The shell keeps a plain pointer to the storage, which is declared first and so is destroyed
  // after it.
  WindowShell shell(std::move(*window), core::system_clock(), storage ? &*storage : nullptr, creator, painter);
  shell.run();
  return 0;
}

}  // namespace tavimo::ui

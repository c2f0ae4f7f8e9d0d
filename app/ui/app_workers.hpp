#pragma once
// The workers and probes of the real program for App::create.
#include <expected>
#include <memory>
#include <string>

#include "app/input/hotkeys.hpp"
#include "app/ui/app.hpp"

namespace tavimo::app {

// `gpu`: the painter's context (none without a renderer); `surround`: the worker start-up made (none: not
// started); `end_process` ends the program after a tray quit or a started installer.
AppWorkers production_workers(const renderer::GpuContext* gpu, std::unique_ptr<settings::SurroundWorker> surround,
                              PanelTable panels);

// The global hotkey manager over the session's command channel, behind the UI's port (slots 0-2).
std::expected<std::unique_ptr<HotkeyPort>, std::string> hotkey_port(session::LoopSender<session::SessionCommand> commands,
                                                                    const input::HotkeyFacilityMaker& make_facility);

// The log is written line by line; standard output is flushed, then the process ends with `code`.
[[noreturn]] void end_process_now(int code);

}  // namespace tavimo::app

#pragma once
// The workers and probes of the real program for App::create.
#include <memory>

#include "app/ui/app.hpp"

namespace tavimo::app {

// `gpu`: the painter's context (none without a renderer); `surround`: the worker start-up made (none: not
// started); `end_process` ends the program after a tray quit or a started installer.
AppWorkers production_workers(const renderer::GpuContext* gpu, std::unique_ptr<settings::SurroundWorker> surround,
                              PanelTable panels);

// The log is written line by line; standard output is flushed, then the process ends with `code`.
[[noreturn]] void end_process_now(int code);

}  // namespace tavimo::app

#pragma once
// Starting the program again after its window closed ("Reiniciar agora" once an update is installed).
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/worker.hpp"

namespace tavimo::app {

// A process-wide request, set by the UI before it closes the window and read after the window run.
void request_restart();
bool restart_requested();
void clear_restart_request();

// APPIMAGE when set and not empty (the image, not its mounted copy), else the running executable.
std::expected<std::filesystem::path, std::string> restart_target();

using ProgramSpawner = std::function<std::expected<int, std::string>(const std::filesystem::path&)>;

// Stops and joins the single-instance listener first, so that the new copy becomes the primary one,
// then starts `target`; a failure is logged with `err`. Answers whether a copy was started.
bool restart_program(core::WorkerThread& listener, const std::expected<std::filesystem::path, std::string>& target,
                     const ProgramSpawner& spawn);

}  // namespace tavimo::app

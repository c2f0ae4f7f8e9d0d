/*
 * Turns the self-update state into a plain row model, and turns the clicked button's intent into
 * an action. update_row_model does no drawing and touches no App, so a given status yields the
 * same row each time. The intent stored in the model's button comes back to apply_update_intent
 * after a click, where it becomes a check, an install request or an opened folder.
 */
#include "app/ui/transmit/update_row.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/clip_dir.hpp"
#include "app/ui/app.hpp"
#include "app/ui/transmit/texts.hpp"
#include "app/ui/transmit/triggers.hpp"
#include "core/log.hpp"
#include "core/overloaded.hpp"

namespace tavimo::ui::transmit {
namespace {

// The texts arrive as run-time string views, so fmt cannot check them at compile time. A
// placeholder that does not match its argument throws fmt::format_error when the row is built.
template <class... Args>
std::string row_format(std::string_view format, Args&&... args) {
  return fmt::format(fmt::runtime(format), std::forward<Args>(args)...);
}

std::string_view artifact_text(update::ArtifactKind kind) {
  switch (kind) {
    case update::ArtifactKind::Setup: return texts::kArtifactSetup;
    case update::ArtifactKind::AppOnly: return texts::kArtifactAppOnly;
    case update::ArtifactKind::AppImage: return texts::kArtifactAppImage;
  }
  // Reached just for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is left out.
  return texts::kArtifactSetup;
}

UpdateRowModel::Button check_button(std::string_view text) { return {std::string(text), false, update_intent::Check{}}; }

}  // namespace

UpdateRowModel update_row_model(const update::UpdateStatus& status) {
  namespace st = update::status;
  // Starts with no label, button or progress, and each state fills what it shows. Checking,
  // Downloading and Installing set no button, so the row offers no second command while work is
  // under way.
  UpdateRowModel m;
  std::visit(core::Overloaded{
                 [&](const st::Idle&) { m.button = check_button(texts::kCheckNow); },
                 [&](const st::UpToDate&) {
                   m.label = texts::kUpToDate;
                   m.button = check_button(texts::kCheckNow);
                 },
                 [&](const st::Checking&) { m.label = texts::kChecking; },
                 [&](const st::Available& a) {
                   // Decimal megabytes: 52,400,000 bytes are passed to the text as 52.4.
                   m.label = row_format(texts::kAvailableSize, static_cast<double>(a.update.size) / 1'000'000.0,
                                        artifact_text(a.update.kind));
                   m.button = UpdateRowModel::Button{row_format(texts::kUpdateTo, a.update.version), true,
                                                     update_intent::Install{}};
                 },
                 [&](const st::Downloading& d) {
                   // An unknown total of 0 is replaced by 1 to avoid dividing by zero: 0 bytes
                   // done gives 0, and one or more gives a full bar. Otherwise 30 of 120 bytes
                   // gives 0.25, passed to the text as 25. The clamp holds the bar at 1 if more
                   // arrives than was announced.
                   const double total = d.total == 0 ? 1.0 : static_cast<double>(d.total);
                   const float fraction = static_cast<float>(std::clamp(static_cast<double>(d.done) / total, 0.0, 1.0));
                   m.progress = fraction;
                   m.progress_text = row_format(texts::kProgressPercent, static_cast<double>(fraction) * 100.0);
                 },
                 [&](const st::Installing&) { m.label = texts::kInstalling; },
                 [&](const st::AppImageReady& r) {
                   m.label = row_format(texts::kDownloadedManual, r.version);
                   // The intent carries the path of the file itself; apply_update_intent derives
                   // the folder from it.
                   m.button = UpdateRowModel::Button{std::string(texts::kOpenFolder), false,
                                                     update_intent::OpenFolder{r.path}};
                 },
                 [&](const st::Installed& i) {
                   m.label = row_format(texts::kInstalled, i.version);
                   m.button = UpdateRowModel::Button{std::string(texts::kRestartNow), true, update_intent::Restart{}};
                 },
                 [&](const st::Failed& f) {
                   m.label = f.message;
                   m.button = check_button(texts::kTryAgain);
                 },
             },
             status);
  return m;
}

// Restart is accepted but does nothing here, because restart_now needs the UiContext that this
// function does not get. The caller must handle that intent first.
void apply_update_intent(app::App& app, const UpdateIntent& intent, const FolderOpener& open) {
  std::visit(core::Overloaded{
                 [&](const update_intent::Check&) { app.request_update_check(); },
                 [&](const update_intent::Install&) { request_update_install(app); },
                 [&](const update_intent::OpenFolder& o) {
                   // A bare file name has no folder to open, so the click is dropped.
                   if (!o.file.has_parent_path()) return;
                   if (auto err = open(o.file.parent_path()))
                     core::log::warn(texts::kUpdateFolderFailed, {{"err", *err}});
                 },
                 [&](const update_intent::Restart&) {},
             },
             intent);
}

void apply_update_intent(app::App& app, const UpdateIntent& intent) {
  // open_in_explorer reports success as a value, while FolderOpener reports it as an empty
  // optional, so the result is turned around here.
  apply_update_intent(app, intent, [](const std::filesystem::path& folder) -> std::optional<std::string> {
    if (auto r = app::open_in_explorer(folder); !r) return r.error();
    return std::nullopt;
  });
}

}  // namespace tavimo::ui::transmit

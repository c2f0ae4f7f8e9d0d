#pragma once
// The diagnostics document of one feed: {"metrics", "schema", "timestamp_unix_ms"}, compact, every object's
// members in ascending byte order of their keys.
#include <string>

#include "app/ui/room/feed_summary.hpp"
#include "core/clock.hpp"
#include "core/json_value.hpp"

namespace tavimo::app {
class App;
}
namespace tavimo::ui {
class UiContext;
}

namespace tavimo::ui::room {

// The send figures of the own transmission (nulls where no transmission runs), or the receive figures of a
// watched stream; null for a stream that is no longer watched.
core::JsonValue diagnostics_metrics(const session::SessionStatus& status, const FeedKey& key);
core::JsonValue diagnostics_document(const session::SessionStatus& status, const FeedKey& key, core::WallTime now);

// Compact text; every double through the shortest form with ".0" on whole values, non-finite as null.
std::string diagnostics_text(const core::JsonValue& document);

// Puts the feed's document on this frame's clipboard output and adds the toast "Diagnóstico copiado".
void copy_diagnostics_json(app::App& app, UiContext& ctx, const session::SessionStatus& status, const FeedKey& key);

}  // namespace tavimo::ui::room

#pragma once
// The decoder lines of the availability report ("--dry-run").
#include <string>
#include <string_view>
#include <vector>

namespace tavimo::decode {

// Whether a sink pad template of the factory lists the format "P010_10LE".
bool decoder_accepts_p010(std::string_view factory);
// "{name} · adaptador {luid} · {long name}" for the decoder and its per-adapter variants; none when
// the decoder reports no adapter LUID.
std::vector<std::string> decoder_adapter_lines(std::string_view factory);
// One "  {codec}: {name} ({kind}) · {depth}\n" line per codec that has a decoder here, each followed by
// its adapter lines.
std::string decoder_report_lines();

}  // namespace tavimo::decode

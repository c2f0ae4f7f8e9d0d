#pragma once
// The CPU reference of the colour pass in SDR mode for PQ BT.2020 frames, and the console command that
// runs it ("--tone-map-reference").
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace tavimo::decode {

// Every whole 8-byte pixel (R, G, B, A as little-endian u16 PQ codes, alpha ignored) to 8-bit sRGB RGBA with
// alpha 255, in order; 32-bit float arithmetic throughout.
std::vector<std::uint8_t> tone_map_reference(std::span<const std::uint8_t> rgba64, float peak_nits);

// The command with the arguments after the switch: prints its summary on `out`, every failure as one line
// on `err`.
void run_tone_map_reference(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace tavimo::decode

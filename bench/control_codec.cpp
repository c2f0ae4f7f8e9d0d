// Encode + decode of one control message, per message: into a reused buffer (encode_into) and into a new
// buffer (encode), for the small input kinds and a 4 KiB cursor image.
#include <benchmark/benchmark.h>

#include "protocol/control.hpp"

namespace {

using tavimo::protocol::ControlBytes;
using tavimo::protocol::ControlMessage;
using M = ControlMessage;

M mouse_move() { return M{M::MouseMove{1234, -7, 12}}; }
M key_down() { return M{M::KeyDown{1234, 0x1D, true}}; }
M cursor_shape_4k() { return M{M::CursorShape{9, 4, 4, 32, 32, std::vector<std::uint8_t>(4096, 0x5A)}}; }

void reused_buffer(benchmark::State& state, M (*make)()) {
  const M message = make();
  ControlBytes buffer;
  buffer.reserve(8192);
  for (auto _ : state) {
    buffer.clear();
    auto taken = message.encode_into(buffer);
    benchmark::DoNotOptimize(taken);
    auto decoded = M::decode(buffer);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}

void new_buffer(benchmark::State& state, M (*make)()) {
  const M message = make();
  for (auto _ : state) {
    auto encoded = message.encode();
    benchmark::DoNotOptimize(encoded);
    auto decoded = M::decode(encoded->bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(reused_buffer, mouse_move, mouse_move);
BENCHMARK_CAPTURE(new_buffer, mouse_move, mouse_move);
BENCHMARK_CAPTURE(reused_buffer, key_down, key_down);
BENCHMARK_CAPTURE(new_buffer, key_down, key_down);
BENCHMARK_CAPTURE(reused_buffer, cursor_shape_4k, cursor_shape_4k);
BENCHMARK_CAPTURE(new_buffer, cursor_shape_4k, cursor_shape_4k);

BENCHMARK_MAIN();

/*
 * Holds the one mode object of the process, created on first use.
 */
#include "app/decode/common/gpu_frames_mode.hpp"

namespace tavimo::decode {

GpuFramesMode& gpu_frames_mode() {
  static GpuFramesMode mode;
  return mode;
}

}  // namespace tavimo::decode

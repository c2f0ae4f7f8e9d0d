/*
 * Decides whether decoded frames may stay in GL textures and, per pipeline, copies GL samples into
 * a ring of shared textures. The selectors publish the decision through the mode's atomics, and
 * share_gl_contexts gives a pipeline the renderer's context before it starts. From then on
 * gpu_frame_from_sample builds the ring when a usable sample arrives and copies on the thread of
 * GStreamer's GL context. A failed ring or copy sets `gave_up`, after which that state yields no
 * more GPU frames.
 */
#include "app/decode/gpu_frames.hpp"

#include <gst/gl/egl/gstgldisplay_egl.h>
#include <gst/gl/gl.h>

#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "app/decode/texts.hpp"
#include "app/decode/texture_ring.hpp"
#include "core/env.hpp"
#include "core/log.hpp"

namespace tavimo::decode {
namespace {

// Runs a callable on a GStreamer GL context's thread and waits for it.
void run_on_gl_thread(GstGLContext* context, const std::function<void()>& work) {
  // The call blocks until the work has run, so the callable and whatever it captures by reference
  // may live on the caller's stack.
  gst_gl_context_thread_add(
      context, [](GstGLContext*, gpointer data) { (*static_cast<const std::function<void()>*>(data))(); },
      const_cast<std::function<void()>*>(&work));
}

// Element factory names of a launch fragment such as "glupload ! glcolorconvert".
std::vector<std::string> fragment_elements(std::string_view fragment) {
  std::vector<std::string> names;
  while (!fragment.empty()) {
    const auto bang = fragment.find('!');
    // For "glupload ! glcolorconvert" the '!' is at 9, so the part is "glupload " and is cut at
    // its blank; the rest, " glcolorconvert", loses its leading blank on the next round.
    // Properties after an element's name are dropped the same way.
    std::string_view part = fragment.substr(0, bang);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    part = part.substr(0, part.find(' '));
    if (!part.empty()) names.emplace_back(part);
    if (bang == std::string_view::npos) break;
    fragment.remove_prefix(bang + 1);
  }
  return names;
}

// Callers borrow both pointers; the references belong to the map in shared_gl_objects and are
// never released.
struct SharedGlObjects {
  GstGLDisplay* display = nullptr;
  GstGLContext* app_context = nullptr;
};

// One GStreamer display and wrapped context per renderer context, kept for the process.
SharedGlObjects shared_gl_objects(const GpuShare& share) {
  static std::mutex mutex;
  // Allocated and never deleted, so no static destructor takes the map down at process exit.
  static auto* made = new std::map<std::pair<void*, void*>, SharedGlObjects>();
  std::lock_guard lock(mutex);
  // A new key gets an entry with null pointers, and the null display marks it as still to be
  // filled; the lock keeps two threads from filling it twice.
  auto& objects = (*made)[{share.egl_display, share.egl_context}];
  if (!objects.display) {
    objects.display = GST_GL_DISPLAY(gst_gl_display_egl_new_with_egl_display(share.egl_display));
    objects.app_context = gst_gl_context_new_wrapped(objects.display, reinterpret_cast<guintptr>(share.egl_context),
                                                     GST_GL_PLATFORM_EGL, GST_GL_API_OPENGL3);
  }
  return objects;
}

}  // namespace

void select_gpu_frames_mode(const GpuShare* share, GpuFramesMode& mode,
                            const std::optional<std::string>& tavimo_gpu_frames) {
  bool on = false;
  std::string reason;
  // Only an exact "0" switches off here; an unset variable or another value falls through to the
  // checks of the renderer. The null test has to come before the branches that read `share`.
  if (tavimo_gpu_frames == std::optional<std::string>("0")) {
    reason = texts::kGpuFramesEnvOff;
  } else if (!share) {
    reason = texts::kGpuFramesNoRenderer;
  } else if (share->backend != GpuBackend::OpenGl) {
    reason = texts::kGpuFramesNotGl;
  } else if (auto refused = share_refusal(*share)) {
    reason = std::move(*refused);
  } else {
    on = true;
    reason = texts::kGpuFramesOn;
  }
  // Stored before `enabled`, so a thread that sees the new `enabled` through an acquire load also
  // sees this LUID.
  mode.adapter_luid.store(0, std::memory_order_release);
  mode.enabled.store(on, std::memory_order_release);
  // With no renderer 16-bit textures count as available, which keeps the warning for a renderer
  // that really lacks them.
  const bool sixteen = !share || share->sixteen_bit_textures;
  mode.sixteen_bit_textures.store(sixteen, std::memory_order_release);
  if (!sixteen) core::log::warn(texts::kGpuFramesNo16Bit);
  core::log::info(texts::kGpuFramesMode,
                  {{"on", on}, {"backend", share ? debug_text(share->backend) : "None"}, {"motivo", reason}});
}

void select_gpu_frames_mode(const GpuShare* share) {
  select_gpu_frames_mode(share, gpu_frames_mode(), core::env_value("TAVIMO_GPU_FRAMES"));
}

bool set_headless_gpu_frames(GpuFramesMode& mode, const std::optional<std::string>& tavimo_gpu_frames) {
  if (tavimo_gpu_frames != std::optional<std::string>("1")) return false;
  // The LUID goes in before `enabled`, the same order as in select_gpu_frames_mode.
  mode.adapter_luid.store(kAnyAdapterLuid, std::memory_order_release);
  mode.enabled.store(true, std::memory_order_release);
  core::log::info(texts::kHeadlessGpuFrames);
  return true;
}

bool gpu_row_available(const ReceiveElementProfile& profile) {
  static std::mutex mutex;
  static auto* known = new std::map<std::string, bool, std::less<>>();
  // Held through the factory lookups too, so two pipelines asking at once neither probe nor log
  // the same row twice.
  std::lock_guard lock(mutex);
  // The answer is kept per launch fragment for the life of the process; a plugin registered after
  // the first question is not noticed.
  if (auto it = known->find(profile.gpu_convert); it != known->end()) return it->second;
  std::string absent;
  for (const auto& name : fragment_elements(profile.gpu_convert)) {
    // A factory that is found comes with a reference, which is dropped at once because only its
    // existence matters.
    GstElementFactory* factory = gst_element_factory_find(name.c_str());
    if (factory) {
      gst_object_unref(factory);
    } else {
      absent += absent.empty() ? name : ", " + name;
    }
  }
  if (!absent.empty()) core::log::info(texts::kGpuRowAbsent, {{"elements", absent}});
  known->emplace(std::string(profile.gpu_convert), absent.empty());
  return absent.empty();
}

void share_gl_contexts(GstElement* pipeline, const GpuShare& share) {
  if (!pipeline || !share.egl_display || !share.egl_context) return;
  const SharedGlObjects objects = shared_gl_objects(share);
  // TRUE makes the context persistent, so the elements keep it even when they go back to the NULL
  // state.
  GstContext* display = gst_context_new(GST_GL_DISPLAY_CONTEXT_TYPE, TRUE);
  gst_context_set_gl_display(display, objects.display);
  gst_element_set_context(pipeline, display);
  gst_context_unref(display);
  // GStreamer's GL elements look for the context to share with under exactly this type name and
  // the field "context"; with another spelling they would create one that shares nothing with the
  // renderer.
  GstContext* app = gst_context_new("gst.gl.app_context", TRUE);
  gst_structure_set(gst_context_writable_structure(app), "context", GST_TYPE_GL_CONTEXT, objects.app_context,
                    nullptr);
  gst_element_set_context(pipeline, app);
  gst_context_unref(app);
}

std::optional<GpuFrame> gpu_frame_from_sample(GpuSourceState& state, GstBuffer* buffer, std::uint32_t width,
                                              std::uint32_t height, FramePixelFormat format) {
  // This tests whether a LUID is present, not its value: the 0 stored for a GL renderer still
  // means GPU frames are wanted.
  if (!state.ui_adapter_luid || state.gave_up || !buffer) return std::nullopt;
  // The copy takes a single source texture, so a buffer split over several memories, such as one
  // per plane, is turned down without giving up.
  if (gst_buffer_n_memory(buffer) != 1) return std::nullopt;
  GstMemory* memory = gst_buffer_peek_memory(buffer, 0);
  if (!gst_is_gl_memory(memory)) return std::nullopt;
  // Checked before the sample is mapped, so there is nothing to undo. Later calls stop at
  // `gave_up`, which keeps the warning to one per state.
  if (state.ring && state.ring->rejected.load()) {
    core::log::warn(texts::kGpuRingRejected);
    state.gave_up = true;
    return std::nullopt;
  }
  auto* gl_memory = reinterpret_cast<GstGLMemory*>(memory);
  GstGLContext* context = gl_memory->mem.context;
  if (!context || gst_gl_memory_get_texture_target(gl_memory) != GST_GL_TEXTURE_TARGET_2D) return std::nullopt;
  GstMapInfo map;
  if (!gst_memory_map(memory, &map, static_cast<GstMapFlags>(GST_MAP_READ | GST_MAP_GL))) return std::nullopt;
  // Mapped with GST_MAP_GL, the data points to the texture's id and not to pixels.
  const unsigned texture = map.data ? *reinterpret_cast<const guint*>(map.data) : 0;
  if (texture == 0) {
    gst_memory_unmap(memory, &map);
    return std::nullopt;
  }
  // Makes this context wait for the GL commands that filled the texture; without it the copy could
  // read an unfinished frame.
  if (GstGLSyncMeta* sync = gst_buffer_get_gl_sync_meta(buffer)) gst_gl_sync_meta_wait(sync, context);

  // A change of size or format needs a new ring: going from 1280x720 to 1920x1080 replaces it on
  // the first sample of the new size.
  if (!state.ring || state.ring->width != width || state.ring->height != height || state.ring->format != format) {
    // The ring keeps GStreamer's context (and its thread) until its textures are deleted there.
    std::shared_ptr<GstGLContext> owner(static_cast<GstGLContext*>(gst_object_ref(context)),
                                        [](GstGLContext* c) { gst_object_unref(c); });
    RingContextRunner runner = [owner](const std::function<void()>& work) { run_on_gl_thread(owner.get(), work); };
    std::expected<std::shared_ptr<SharedTextureRing>, std::string> made = std::unexpected(std::string());
    // Creating textures needs the context current, which holds only on its own thread. `made`
    // starts as an error because the result is assigned from inside the callable.
    run_on_gl_thread(context, [&] {
      made = SharedTextureRing::create(width, height, format, state.share_context, std::move(runner));
    });
    if (!made) {
      gst_memory_unmap(memory, &map);
      core::log::warn(texts::kGpuRingFailed, {{"err", made.error()}});
      // Without this each following sample would try to build the ring again and log the failure
      // again.
      state.gave_up = true;
      return std::nullopt;
    }
    core::log::info(texts::kGpuRingCreated, {{"width", width}, {"height", height}, {"format", debug_text(format)}});
    state.ring = std::move(*made);
  }

  std::expected<GpuFrame, std::string> frame = std::unexpected(std::string());
  // The sample stays mapped until the copy has returned, as the texture id comes from that
  // mapping; the unmap therefore follows on both outcomes.
  run_on_gl_thread(context, [&] {
    GlRingQueue queue;
    frame = state.ring->copy_in(queue, texture);
  });
  gst_memory_unmap(memory, &map);
  if (!frame) {
    core::log::warn(texts::kGpuCopyFailed, {{"err", frame.error()}});
    state.gave_up = true;
    return std::nullopt;
  }
  return std::move(*frame);
}

}  // namespace tavimo::decode

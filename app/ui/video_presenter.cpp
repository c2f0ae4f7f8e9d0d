/*
 * Brings the latest decoded frame of each stream into an OpenGL texture that the interface can
 * draw. present_stream_frame keeps one entry per stream key and does the upload or ring copy again
 * when the slot's frame count has changed. 8-bit frames go straight into the display texture;
 * 16-bit frames go into source16 first, which is then either bound for the HDR window or tone
 * mapped into the display texture. Texture ids and HDR bindings live in the shared renderer and
 * are changed under its lock. The GL calls need a current context.
 */
#include "app/ui/video_presenter.hpp"

// Must stand before the GL header, which declares its function prototypes only when this is
// defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

#include "app/decode/common/frame_slot.hpp"
#include "app/decode/common/latency_trace.hpp"
#include "app/headless.hpp"
#include "app/renderer/painter.hpp"
#include "app/telemetry_log.hpp"
#include "app/ui/app.hpp"
#include "app/ui/texts.hpp"
#include "core/log.hpp"

namespace tavimo::app {
namespace {

namespace log = core::log;
using decode::FramePixelFormat;

// Extensions are asked for one by one because core profiles no longer offer the single extension
// string. glGetStringi may return null on an error, hence the check before comparing.
bool presenter_khr_debug() {
  GLint count = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  for (GLint i = 0; i < count; ++i) {
    const auto* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
    if (name && std::strcmp(name, "GL_KHR_debug") == 0) return true;
  }
  return false;
}

// One level, no mipmaps, storage of `internal` at width x height.
OwnedGlTexture make_stream_gl_texture(GLenum internal, GLenum type, std::uint32_t width, std::uint32_t height,
                            const std::string& label, bool labels) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  // Limiting the levels to 0..0 makes the texture complete with its single image.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The null pointer reserves storage without filling it, so the content is undefined until the
  // first copy or upload.
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), static_cast<GLsizei>(width),
               static_cast<GLsizei>(height), 0, GL_RGBA, type, nullptr);
  // Labels need the debug extension, and the name must have been bound once before it counts as a
  // texture object.
  if (labels) glObjectLabel(GL_TEXTURE, name, static_cast<GLsizei>(label.size()), label.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return OwnedGlTexture(name);
}

// The frame's size against the GPU's limit and, for CPU frames, its bytes; the limit when refused.
bool frame_fits_gpu(const decode::DecodedFrame& frame, std::uint32_t limit) {
  if (frame.width == 0 || frame.height == 0 || frame.width > limit || frame.height > limit) return false;
  // fill_stream_texture dereferences the ring, so a GPU frame without one is refused here.
  if (frame.on_gpu()) return frame.gpu()->ring != nullptr;
  const auto* bytes = frame.cpu();
  // Computed in 64 bits so large dimensions cannot wrap. A 1920 x 1080 frame at 4 bytes per pixel
  // needs 8,294,400 bytes; a shorter buffer is refused, since the upload would read past its end.
  const std::uint64_t needed =
      std::uint64_t{frame.width} * std::uint64_t{frame.height} * decode::bytes_per_pixel(frame.format);
  return bytes && bytes->size() >= needed;
}

// Does nothing when no HDR stream has created the resources yet.
void remove_stream_binding(renderer::Renderer& renderer, std::uint64_t key) {
  if (auto* resources = renderer.callback_store().get<decode::VideoColorResources>())
    resources->bindings.erase(key);
}

void release_stream_entry(const renderer::GpuContext& gpu, StreamTextures& textures, std::uint64_t key) {
  auto it = textures.entries.find(key);
  if (it == textures.entries.end()) return;
  // The entry is moved out first so that its GL objects outlive the locked block: the renderer
  // drops the texture id and the binding before the textures behind them are deleted.
  StreamTexture entry = std::move(it->second);
  textures.entries.erase(it);
  {
    std::unique_lock lock(gpu.renderer->lock);
    gpu.renderer->renderer->free_texture(entry.texture_id);
    remove_stream_binding(*gpu.renderer->renderer, key);
  }
  // `entry` goes here: its import (the share of the ring), its textures and its binding.
}

// The display texture is 8-bit even for a 16-bit stream, and it is the one registered with the
// renderer. The returned id therefore stays the same from frame to frame until the size or format
// changes.
StreamTexture create_stream_entry(const renderer::GpuContext& gpu, std::uint64_t key, const decode::DecodedFrame& frame) {
  const bool labels = presenter_khr_debug();
  StreamTexture entry;
  const std::string label = fmt::format("stream-{}", key);
  entry.display_texture = make_stream_gl_texture(GL_RGBA8, GL_UNSIGNED_BYTE, frame.width, frame.height, label, labels);
  if (frame.format == FramePixelFormat::Rgba16)
    entry.source16 = make_stream_gl_texture(GL_RGBA16, GL_UNSIGNED_SHORT, frame.width, frame.height, label + "-16", labels);
  {
    std::unique_lock lock(gpu.renderer->lock);
    entry.texture_id =
        gpu.renderer->renderer->register_user_texture(entry.display_texture.name(), ui::TextureFilter::Linear);
  }
  entry.width = frame.width;
  entry.height = frame.height;
  entry.format = frame.format;
  return entry;
}

// Fills `destination` from the frame; true when new content reached it.
bool fill_stream_texture(const renderer::GpuContext& gpu, StreamTextures& textures, StreamTexture& entry, std::uint64_t key,
          std::uint64_t count, const decode::DecodedFrame& frame, unsigned destination) {
  if (const auto* gpu_frame = frame.gpu()) {
    // A ring is opened once and reused while frames keep coming from it; a frame from another ring
    // replaces the import. The old import is dropped even if opening fails, and the ring is then
    // marked as rejected.
    if (!entry.import || entry.import->ring != gpu_frame->ring) {
      auto opened = decode::open_ring(gpu.share, gpu_frame->ring);
      entry.import.reset();
      if (!opened) {
        log::warn(ui_texts::kRingImportFailed, {{"stream", key}, {"err", opened.error()}});
        gpu_frame->ring->rejected = true;
        return false;
      }
      log::info(ui_texts::kRingOpened, {{"stream", key}, {"width", frame.width}, {"height", frame.height}});
      entry.import = std::move(*opened);
    }
    // A failed copy leaves the entry in place, so the caller still returns its texture id, but the
    // frame counts as not shown.
    if (!decode::copy_gpu_frame(*entry.import, gpu.share, *gpu_frame, destination)) {
      log::trace(ui_texts::kGpuFrameReplaced, {{"stream", key}, {"count", count}});
      return false;
    }
    return true;
  }
  const bool sixteen = frame.format == FramePixelFormat::Rgba16;
  glBindTexture(GL_TEXTURE_2D, destination);
  // Rows are read as tightly packed, matching the size that frame_fits_gpu checked. That check
  // also guarantees that frame.cpu() is not null here.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(frame.width), static_cast<GLsizei>(frame.height),
                  GL_RGBA, sixteen ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE, frame.cpu()->data());
  glBindTexture(GL_TEXTURE_2D, 0);
  ++textures.texel_uploads;
  return true;
}

// The HDR window paints source16 itself: the renderer's resources get its binding once.
void bind_stream_for_hdr(const renderer::GpuContext& gpu, StreamTexture& entry, std::uint64_t key) {
  // Held for the whole function because the resources and their bindings belong to the shared
  // renderer.
  std::unique_lock lock(gpu.renderer->lock);
  auto& store = gpu.renderer->renderer->callback_store();
  auto* resources = store.get<decode::VideoColorResources>();
  // The first HDR stream creates the pass, and later streams add their bindings to the same
  // resources.
  if (!resources) {
    auto pass = decode::VideoColorPass::create();
    if (!pass) {
      log::warn(ui_texts::kColorPassFailed, {{"stream", key}, {"err", pass.error()}});
      return;
    }
    resources = &store.insert(decode::VideoColorResources{std::move(*pass), {}});
  }
  if (entry.hdr_bound) return;
  auto binding = decode::bind_texture(resources->pass, entry.source16.name());
  if (!binding) {
    log::warn(ui_texts::kColorPassFailed, {{"stream", key}, {"err", binding.error()}});
    return;
  }
  // The key ties the binding to the stream. release_stream_entry erases it again, and a recreated
  // entry starts unbound, so its new source16 gets a binding of its own.
  resources->bindings.insert_or_assign(key, std::move(*binding));
  entry.hdr_bound = true;
}

// Tone maps source16 into the display texture.
void render_stream_sdr(std::optional<decode::VideoColorPass>& sdr_video_pass, StreamTexture& entry, std::uint64_t key,
                const decode::VideoColorInputs& inputs) {
  // Made on first use and then kept by the caller for later frames and other streams. After a
  // failure it stays empty, so the next copied frame tries again.
  if (!sdr_video_pass) {
    auto pass = decode::VideoColorPass::create();
    if (!pass) {
      log::warn(ui_texts::kColorPassFailed, {{"stream", key}, {"err", pass.error()}});
      return;
    }
    sdr_video_pass = std::move(*pass);
  }
  if (auto bound = decode::ensure_binding(entry.sdr_binding, *sdr_video_pass, entry.source16.name()); !bound) {
    log::warn(ui_texts::kColorPassFailed, {{"stream", key}, {"err", bound.error()}});
    return;
  }
  if (auto drawn = decode::render_to(*sdr_video_pass, entry.display_texture.name(), *entry.sdr_binding, inputs);
      !drawn)
    log::warn(ui_texts::kColorPassFailed, {{"stream", key}, {"err", drawn.error()}});
}

}  // namespace

OwnedGlTexture& OwnedGlTexture::operator=(OwnedGlTexture&& other) noexcept {
  if (this != &other) {
    // Frees the texture held so far before taking over the other one, which is left at 0 and so
    // deletes nothing later. Without the self-check a self-move would delete its own texture.
    if (name_) glDeleteTextures(1, &name_);
    name_ = std::exchange(other.name_, 0);
  }
  return *this;
}

OwnedGlTexture::~OwnedGlTexture() {
  if (name_) glDeleteTextures(1, &name_);
}

std::optional<ui::TextureId> present_stream_frame(const renderer::GpuContext* gpu, StreamTextures& textures,
                                                  std::optional<decode::VideoColorPass>& sdr_video_pass,
                                                  const core::Clock& clock, std::uint64_t key,
                                                  const decode::FrameSlot& slot, decode::ReceiverLatencyTrace* trace,
                                                  const decode::VideoColorInputs& inputs) {
  if (!gpu || !gpu->renderer || !gpu->renderer->renderer) return std::nullopt;
  // Read before slot.latest(): a frame that lands between the two calls is filed under the older
  // count, so the next call sees a new count and reads the slot again.
  const std::uint64_t count = slot.decoded_frames();
  auto existing = textures.entries.find(key);
  // The usual path when the interface redraws faster than the stream decodes: no slot read and no
  // upload.
  if (existing != textures.entries.end() && existing->second.last_count == count) return existing->second.texture_id;
  // Looks the key up afresh, so a refused frame leaves the last good picture on screen, or gives
  // none if the stream never had one.
  const auto previous_id = [&]() -> std::optional<ui::TextureId> {
    auto it = textures.entries.find(key);
    if (it == textures.entries.end()) return std::nullopt;
    return it->second.texture_id;
  };

  ++textures.slot_reads;
  std::optional<decode::DecodedFrame> frame = slot.latest();
  if (!frame) return std::nullopt;

  // Sizes come from the remote stream: never make a texture the GPU refuses nor read past the buffer.
  const std::uint32_t limit = gpu->device.max_texture_dimension_2d;
  if (!frame_fits_gpu(*frame, limit)) {
    // The set remembers key, width and height, so a stream that keeps sending the same refused
    // size is logged once, not per frame.
    if (textures.refused_sizes.emplace(key, frame->width, frame->height).second)
      log::warn(ui_texts::kFrameSizeRefused,
                {{"stream", key}, {"width", frame->width}, {"height", frame->height}, {"limit", limit}});
    return previous_id();
  }

  // Logs counts 1, 101, 201 and so on. The level is tested first, so the mean brightness is not
  // computed when debug logging is off.
  if (count % 100 == 1 && log::enabled(log::Level::Debug)) {
    if (const auto* bytes = frame->cpu())
      log::debug(ui_texts::kFrameToGpu, {{"stream", key},
                                         {"count", count},
                                         {"width", frame->width},
                                         {"height", frame->height},
                                         {"gpu", false},
                                         {"brightness", mean_rgb_level(*bytes)}});
    else
      log::debug(ui_texts::kFrameToGpu,
                 {{"stream", key}, {"count", count}, {"width", frame->width}, {"height", frame->height}, {"gpu", true}});
  }

  // Storage is fixed at creation, so a new size or format needs a new entry and gives a new
  // texture id. The release invalidates `existing`, which is why the key is looked up again below.
  if (existing != textures.entries.end() &&
      (existing->second.width != frame->width || existing->second.height != frame->height ||
       existing->second.format != frame->format))
    release_stream_entry(*gpu, textures, key);
  auto it = textures.entries.find(key);
  if (it == textures.entries.end()) it = textures.entries.emplace(key, create_stream_entry(*gpu, key, *frame)).first;
  StreamTexture& entry = it->second;
  // source16 exists just for 16-bit frames; for the others the copy lands directly in the texture
  // the interface draws.
  const unsigned destination = entry.source16 ? entry.source16.name() : entry.display_texture.name();

  const bool copied = fill_stream_texture(*gpu, textures, entry, key, count, *frame, destination);

  if (frame->format == FramePixelFormat::Rgba16) {
    // The HDR window reads source16 itself, so binding does not depend on a fresh copy. Tone
    // mapping is skipped without one, as the display texture would get no new content.
    if (inputs.hdr_output)
      bind_stream_for_hdr(*gpu, entry, key);
    else if (copied)
      render_stream_sdr(sdr_video_pass, entry, key, inputs);
  }
  // Set even when the copy failed, so the same frame is not tried again; the next count brings the
  // next attempt.
  entry.last_count = count;

  // A frame that did not reach the texture, or that has no timestamp, leaves no latency stamp. The
  // stamp is made whether or not tracing is on; the setting decides just about writing the record.
  if (copied && trace && frame->pts) {
    auto record = trace->stamp_texture(*frame->pts, clock.now(), clock.wall_now());
    if (record && decode::latency_trace_enabled()) {
      const std::string json = decode::frame_rx_record(*record, key);
      if (textures.record_frame_rx)
        textures.record_frame_rx(json);
      else
        record_telemetry_text(json);
    }
  }
  return entry.texture_id;
}

void release_stream_texture(const renderer::GpuContext* gpu, StreamTextures& textures, std::uint64_t key) {
  // With no renderer there is no id or binding to give back, so dropping the entry is enough.
  if (!gpu || !gpu->renderer || !gpu->renderer->renderer) {
    textures.entries.erase(key);
    return;
  }
  release_stream_entry(*gpu, textures, key);
}

std::optional<ui::TextureId> App::present_stream_frame(std::uint64_t key, const decode::FrameSlot& slot,
                                                       decode::ReceiverLatencyTrace* trace,
                                                       const decode::VideoColorInputs& inputs) {
  // The app:: prefix selects the free function; the bare name would find this member instead.
  return app::present_stream_frame(gpu, stream_textures, sdr_video_pass, clock(), key, slot, trace, inputs);
}

void App::release_stream_texture(std::uint64_t key) { app::release_stream_texture(gpu, stream_textures, key); }

}  // namespace tavimo::app

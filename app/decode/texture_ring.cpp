/*
 * Keeps a ring of GL textures through which decoded frames pass from the decoder to the renderer
 * without going through the CPU. copy_in numbers each frame and writes it into the next slot;
 * claim copies it out if the slot still holds that number. Two fences per slot order the work on
 * the GPU: "ida" marks the end of the write and "volta" the end of the renderer's turn. Both
 * functions hold the ring's mutex while they use the slot numbers and fences.
 */
#include "app/decode/texture_ring.hpp"

// Must come before the include, or the header leaves out the function prototypes.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <fmt/format.h>

#include "app/decode/texts.hpp"

namespace tavimo::decode {
namespace {

GLsync as_gl(RingSync sync) { return static_cast<GLsync>(sync); }

// glGetError may hold several flags and clears one per call, hence the loop. It needs a current
// context.
void drain_gl_errors() {
  while (glGetError() != GL_NO_ERROR) {
  }
}

void delete_ring_objects(SharedTextureRing& ring) {
  for (auto& slot : ring.slots) {
    if (slot.texture) glDeleteTextures(1, &slot.texture);
    if (slot.ida) glDeleteSync(as_gl(slot.ida));
    if (slot.volta) glDeleteSync(as_gl(slot.volta));
    slot.texture = 0;
    slot.ida = slot.volta = nullptr;
  }
}

}  // namespace

unsigned ring_internal_format(FramePixelFormat format) {
  return format == FramePixelFormat::Rgba16 ? GL_RGBA16 : GL_RGBA8;
}

// The wait is queued for the GPU; the calling thread does not block.
void GlRingQueue::wait(RingSync sync) { glWaitSync(as_gl(sync), 0, GL_TIMEOUT_IGNORED); }

bool GlRingQueue::copy(unsigned from, unsigned to, std::uint32_t width, std::uint32_t height) {
  // Clears older errors, so the one read after the copy belongs to it.
  drain_gl_errors();
  glCopyImageSubData(from, GL_TEXTURE_2D, 0, 0, 0, 0, to, GL_TEXTURE_2D, 0, 0, 0, 0, static_cast<GLsizei>(width),
                     static_cast<GLsizei>(height), 1);
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR) last_error = error;
  return error == GL_NO_ERROR;
}

RingSync GlRingQueue::signal() {
  GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // Without the flush the fence could stay in this context's command buffer, and a wait in the
  // other context might never end.
  glFlush();
  return sync;
}

void GlRingQueue::release(RingSync sync) {
  if (sync) glDeleteSync(as_gl(sync));
}

SharedTextureRing::~SharedTextureRing() {
  if (release_gl) release_gl(*this);
}

std::expected<std::shared_ptr<SharedTextureRing>, std::string> SharedTextureRing::create(
    std::uint32_t width, std::uint32_t height, FramePixelFormat format, void* share_context,
    RingContextRunner runner) {
  GLint limit = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  // A limit still at 0 means the query failed, and is refused like an oversize.
  if (width == 0 || height == 0 || limit <= 0 || width > static_cast<std::uint32_t>(limit) ||
      height > static_cast<std::uint32_t>(limit))
    return std::unexpected(fmt::format(fmt::runtime(texts::kRingTooLarge), width, height, limit));
  auto ring = std::make_shared<SharedTextureRing>();
  ring->width = width;
  ring->height = height;
  ring->format = format;
  ring->share_context = share_context;
  // The ring comes in as a parameter; capturing its shared_ptr here would make it own itself and
  // never be destroyed.
  ring->release_gl = [runner = std::move(runner)](SharedTextureRing& r) {
    if (runner)
      runner([&r] { delete_ring_objects(r); });
    else
      delete_ring_objects(r);
  };
  drain_gl_errors();
  GLint bound = 0;
  // The caller's texture binding is saved here and restored on success and on error.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    auto& slot = ring->slots[i];
    glGenTextures(1, &slot.texture);
    glBindTexture(GL_TEXTURE_2D, slot.texture);
    // Level 0 only, so the texture is complete for copies and sampling.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(ring_internal_format(format)), static_cast<GLsizei>(width),
                 static_cast<GLsizei>(height), 0, GL_RGBA,
                 format == FramePixelFormat::Rgba16 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE, nullptr);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
      // Dropping the ring here runs its destructor, which hands the textures made so far to
      // release_gl.
      return std::unexpected(fmt::format(fmt::runtime(texts::kRingTexture), i, width, height, error));
    }
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  return ring;
}

std::expected<GpuFrame, std::string> SharedTextureRing::copy_in(RingQueue& queue, unsigned source_texture) {
  // The count advances only after a successful copy, so a failed call reuses its number and slot.
  // From a count of 0 the first frame is number 1, in slot 1 % kSlots; 0 is left to mean never
  // written.
  const std::uint64_t next = count + 1;
  const auto index = static_cast<std::uint32_t>(next % kSlots);
  RingSlot& slot = slots[index];
  {
    std::lock_guard lock(mutex);
    // The slot takes the new number before the copy, so a late claim of the old frame no longer
    // matches, even if this copy fails.
    const std::uint64_t old = slot.written.exchange(next);
    // The renderer claimed the frame about to be overwritten: its copy must be done first.
    const bool must_wait = old != 0 && slot.taken.load() == old;
    if (source_texture == 0) return std::unexpected(fmt::format(fmt::runtime(texts::kRingCopy), index, texts::kRingNoSource));
    if (must_wait && slot.volta) queue.wait(slot.volta);
    if (!queue.copy(source_texture, slot.texture, width, height))
      return std::unexpected(fmt::format(fmt::runtime(texts::kRingCopy), index, "glCopyImageSubData"));
    RingSync ida = queue.signal();
    // Deleting a fence that a queued wait still uses is allowed; GL frees it after the wait.
    if (slot.ida) queue.release(slot.ida);
    slot.ida = ida;
  }
  count = next;
  return GpuFrame{shared_from_this(), next, index};
}

bool SharedTextureRing::claim(RingQueue& queue, std::uint64_t seq, std::uint32_t index, unsigned destination) {
  if (index >= kSlots) return false;
  RingSlot& slot = slots[index];
  std::lock_guard lock(mutex);
  // Noted even when the frame is gone. If frame 5 is claimed in time, copy_in for frame 5 + kSlots
  // finds 5 in both fields and waits for "volta"; if claimed after that overwrite, the numbers
  // differ and nothing is copied.
  slot.taken.exchange(seq);
  bool copied = false;
  if (slot.written.load() == seq) {
    if (slot.ida) queue.wait(slot.ida);
    copied = queue.copy(slot.texture, destination, width, height);
  }
  // Also after no copy (or a failed one): a decoder about to overwrite this frame waits for it.
  RingSync volta = queue.signal();
  if (slot.volta) queue.release(slot.volta);
  slot.volta = volta;
  return copied;
}

}  // namespace tavimo::decode

/*
 * Saves the first decoded frames of a watched stream to a folder as raw RGBA files, with text
 * files describing them and PNG copies of the first few. A FrameDump exists only when the
 * environment variable names a usable folder. start_frame_dump is meant to be called repeatedly:
 * the first call with a frame slot launches the writer thread, and a later one reports the result.
 * The thread polls the slot, turns 16-bit frames into 8-bit ones on its own GL context, and hands
 * back its count through the shared atomic state.
 */
#include "app/decode/frame_dump.hpp"

// Has to come before the GL header, which declares the function prototypes only when this is
// defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <vector>

#include "app/decode/decode_texts.hpp"
#include "app/decode/gl_context.hpp"
#include "app/decode/video_color_pass.hpp"
#include "app/session/session_status.hpp"
#include "core/float_text.hpp"
#include "core/utf8.hpp"
#include "media/png_writer.hpp"

namespace tavimo::decode {
namespace fs = std::filesystem;

namespace {

void line(std::FILE* f, const std::string& text) {
  std::fputs((text + "\n").c_str(), f);
  // Flushed line by line so that messages appear at once even when the stream is a buffered file
  // or pipe.
  std::fflush(f);
}

// Returns the error text on failure and none on success, so a true result means the write failed.
std::optional<std::string> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::string(std::strerror(errno));
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int saved = errno;
  // Buffered bytes may reach the disk only at close, so a failed close counts as a failed write.
  // An earlier error keeps its own errno, saved before fclose could change it.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) return std::string(std::strerror(saved));
  return std::nullopt;
}

// The span only borrows the string, which must outlive it.
std::span<const std::uint8_t> text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The colour pass of 16-bit frames on a GL context of the writer's own; textures are made per frame size.
class DumpColourPass {
public:
  // The context comes first because the colour pass and the size query are GL calls that need one.
  // A failure at either step destroys what was built so far.
  static std::expected<std::unique_ptr<DumpColourPass>, std::string> create() {
    auto context = HeadlessGlContext::create();
    if (!context) return std::unexpected(context.error());
    std::unique_ptr<DumpColourPass> p(new DumpColourPass);
    p->context_ = std::move(*context);
    auto pass = VideoColorPass::create();
    if (!pass) return std::unexpected(pass.error());
    p->pass_.emplace(std::move(*pass));
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &p->max_size_);
    return p;
  }
  ~DumpColourPass() { release_textures(); }

  std::expected<std::vector<std::uint8_t>, std::string> run(const std::vector<std::uint8_t>& pixels, std::uint32_t w,
                                                            std::uint32_t h, const DumpColor& color) {
    // The size is the remote stream's: nothing is made for a frame the GL cannot hold.
    if (w == 0 || h == 0 || w > static_cast<std::uint32_t>(max_size_) || h > static_cast<std::uint32_t>(max_size_))
      return std::unexpected(std::string(texts::kDumpTextures));
    // Widened before multiplying, so the product is not computed in 32 bits. A 1920 x 1080 frame
    // needs 1920 * 1080 * 8 = 16588800 bytes.
    const std::size_t bytes16 = std::size_t{w} * h * 8;
    // GL receives only a pointer and reads the full picture from it, so a short buffer must be
    // refused before the upload.
    if (pixels.size() < bytes16) return std::unexpected(std::string(texts::kDumpShortFrame));
    // The textures have fixed storage, so a new size needs new ones. A missing binding covers the
    // first frame and a failed earlier attempt.
    if (w != width_ || h != height_ || !binding_) {
      if (auto made = make_textures(w, h); !made) return std::unexpected(made.error());
    }
    glBindTexture(GL_TEXTURE_2D, source_);
    // Alignment 1 and row length 0 tell GL that the rows are packed without padding, as
    // cpu_frame_pixels leaves them.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA,
                    GL_UNSIGNED_SHORT, pixels.data());
    // With HDR output off, the pass produces SDR for the 8-bit target. The primaries and transfer
    // codes are those set by dump_color.
    VideoColorInputs inputs{.source_rect = std::nullopt,
                            .peak_nits = color.peak_nits,
                            .bt2020 = color.primaries == 1,
                            .hdr_output = false,
                            .transfer = static_cast<std::uint8_t>(color.transfer)};
    if (auto r = render_to(*pass_, target_, *binding_, inputs); !r) return std::unexpected(r.error());
    // Pack alignment 1: rows come back as exactly w x 4 bytes, in the source's order.
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    GLint previous = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, pass_->framebuffer());
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    // Detached again so that the pass's framebuffer does not keep hold of a texture that
    // release_textures may delete; then the earlier binding is restored.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous));
    if (GLenum e = glGetError(); e != GL_NO_ERROR) return std::unexpected(fmt::format("glReadPixels: erro GL 0x{:04x}", e));
    return out;
  }

private:
  DumpColourPass() = default;

  std::expected<void, std::string> make_textures(std::uint32_t w, std::uint32_t h) {
    release_textures();
    // Clears errors left by earlier calls, so that the check below sees only those of the texture
    // creation.
    while (glGetError() != GL_NO_ERROR) {
    }
    auto make = [&](GLenum format) {
      GLuint t = 0;
      glGenTextures(1, &t);
      glBindTexture(GL_TEXTURE_2D, t);
      glTexStorage2D(GL_TEXTURE_2D, 1, format, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
      return t;
    };
    source_ = make(GL_RGBA16);  // "dump-src16"
    target_ = make(GL_RGBA8);   // "dump-dst8"
    if (glGetError() != GL_NO_ERROR) {
      release_textures();
      return std::unexpected(std::string(texts::kDumpTextures));
    }
    auto binding = bind_texture(*pass_, source_);
    if (!binding) {
      release_textures();
      return std::unexpected(binding.error());
    }
    binding_.emplace(std::move(*binding));
    // The size is recorded only once everything has succeeded.
    width_ = w;
    height_ = h;
    return {};
  }

  // The binding goes first because it was made on the source texture. Names and sizes are zeroed,
  // so a repeated call, as from the destructor after a failed make_textures, deletes nothing
  // twice.
  void release_textures() {
    binding_.reset();
    if (source_) glDeleteTextures(1, &source_);
    if (target_) glDeleteTextures(1, &target_);
    source_ = target_ = 0;
    width_ = height_ = 0;
  }

  // Declared first so that it is destroyed last, after every GL object made on it.
  std::unique_ptr<HeadlessGlContext> context_;
  std::optional<VideoColorPass> pass_;
  std::optional<VideoColorBinding> binding_;
  GLuint source_ = 0;
  GLuint target_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  GLint max_size_ = 0;
};

struct Picture {
  std::string name;
  std::uint32_t width, height;
  // Shared with the frame that was written rather than copied, and kept in memory until the PNG
  // files are made.
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// Sets the shared flag however the writer's body ends.
struct DoneGuard {
  std::shared_ptr<FrameDumpState> state;
  std::uint32_t written = 0;
  ~DoneGuard() {
    // The count is stored before the flag. A reader that sees done with an acquire load therefore
    // also sees the final count.
    state->written.store(written, std::memory_order_release);
    state->done.store(true, std::memory_order_release);
  }
};

}  // namespace

// The colour found in the decoded stream wins over the announced one unless it is unknown.
// Transfer becomes 1 for PQ, 2 for HLG and 0 for anything else; primaries become 1 for BT.2020 and
// 0 otherwise.
DumpColor dump_color(const DumpedStream& stream) {
  const protocol::ColorSpec& c = stream.received.is_unknown() ? stream.announced : stream.received;
  DumpColor d;
  d.transfer = c.transfer == protocol::ColorTransfer::Pq ? 1 : c.transfer == protocol::ColorTransfer::Hlg ? 2 : 0;
  d.primaries = c.primaries == protocol::ColorPrimaries::Bt2020 ? 1 : 0;
  d.peak_nits = stream_peak_nits(c);
  return d;
}

DumpedStream dumped_stream(const session::WatchedStream& watched) {
  return {watched.color_announced.value_or(protocol::ColorSpec{}), watched.color_decoded.value_or(protocol::ColorSpec{}),
          watched.frame_slot};
}

void start_frame_dump(FrameDump& dump, const session::WatchedStream& watched) {
  start_frame_dump(dump, dumped_stream(watched));
}

std::optional<FrameDump> frame_dump_from_value(const std::optional<std::string>& value, FrameDumpDeps deps) {
  // An unset, blank or non-UTF-8 value means no dump, without a message. Trimming serves only this
  // test; the folder is used exactly as given.
  if (!value || !core::is_valid_utf8(*value) || core::trim_white_space(*value).empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*value, ec);
  if (ec || !fs::is_directory(*value, ec)) {
    // The path can exist as something other than a folder without any error being set, so one is
    // supplied for the message.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    line(deps.err, fmt::format(fmt::runtime(texts::kDumpFolderFailed), texts::kDumpVar, *value, ec.message()));
    return std::nullopt;
  }
  // Uses deps.out, so it must come before deps is moved into the dump.
  line(deps.out, fmt::format(fmt::runtime(texts::kDumpStarted), kDumpFrameLimit, *value));
  FrameDump dump;
  dump.folder = *value;
  dump.deps = std::move(deps);
  return dump;
}

std::optional<FrameDump> frame_dump_from_env(FrameDumpDeps deps) {
  const char* raw = std::getenv(texts::kDumpVar);
  return frame_dump_from_value(raw ? std::optional<std::string>(raw) : std::nullopt, std::move(deps));
}

void start_frame_dump(FrameDump& dump, const DumpedStream& stream) {
  if (dump.started) {
    // Never waits for the thread: while it runs the call returns at once, and after the report has
    // been printed further calls do nothing.
    if (dump.reported || !dump.state->done.load(std::memory_order_acquire)) return;
    dump.reported = true;
    // The frames actually written: a stream that stopped early says so.
    line(dump.deps.out, fmt::format(fmt::runtime(texts::kDumpFinished),
                                    dump.state->written.load(std::memory_order_acquire), dump.folder));
    return;
  }
  // Leaves started false, so a later call can try again once the stream has a slot.
  if (!stream.slot) return;
  // Taken once at the start; the writer uses this colour for all its frames, even if the stream's
  // colour changes later.
  DumpColor color = dump_color(stream);
  std::string caps = fmt::format("anunciado={}\nrecebido={}\npico_nits={}\n", stream.announced.describe(),
                                 stream.received.describe(), core::float_text(color.peak_nits));
  (void)write_file(fs::path(dump.folder) / "caps.txt", text_bytes(caps));
  FrameDumpWriter writer{dump.folder, stream.slot, color, dump.deps};
  // Set before the thread is launched, so a failed launch is not tried again.
  dump.started = true;
  try {
    // The thread owns its copy of the settings and a share of the state. The jthread destructor
    // asks it to stop and then joins it.
    dump.writer = std::jthread([writer = std::move(writer), state = dump.state](std::stop_token stop) {
      DoneGuard guard{state};
      guard.written = frame_dump_writer(writer, stop);
    });
  } catch (const std::system_error&) {
    // No guard ran in this case, so the flag is set here; otherwise the dump would count as
    // running forever.
    dump.state->done.store(true, std::memory_order_release);
  }
}

// Returns the number of frames fully written. A GPU frame, a failed colour pass or a failed raw
// file returns early and skips the PNG stage, while the frame limit, the time limit and a stop
// request still reach it.
std::uint32_t frame_dump_writer(const FrameDumpWriter& w, std::stop_token stop) {
  const fs::path folder = w.folder;
  const FrameDumpDeps& deps = w.deps;
  const core::Instant start = deps.clock->now();
  std::uint32_t written = 0;
  std::uint64_t last_seen = 0;
  std::vector<std::string> lines;
  std::vector<Picture> pictures;
  std::unique_ptr<DumpColourPass> colour;

  while (written < kDumpFrameLimit && !stop.stop_requested()) {
    if (deps.clock->now() - start >= kDumpTimeLimit) break;
    std::uint64_t c = w.slot->decoded_frames();
    // Zero means nothing has been decoded yet, and an unchanged count means no new picture, so
    // both wait one poll interval.
    if (c == 0 || c == last_seen) {
      deps.sleep(kDumpPoll);
      continue;
    }
    // A count going from 5 to 8 means 8 - 5 - 1 = 2 frames were missed. Frames decoded before the
    // first one seen here are not reported.
    if (last_seen != 0 && c != last_seen + 1)
      line(deps.err, fmt::format(fmt::runtime(texts::kDumpSkipped), texts::kDumpVar, c - last_seen - 1, written));
    auto frame = w.slot->latest();
    if (!frame) {
      // Marks this count as handled, so the next turn sleeps instead of spinning on the same empty
      // slot.
      last_seen = c;
      continue;
    }
    if (frame->on_gpu()) {
      line(deps.err, fmt::format(fmt::runtime(texts::kDumpGpuFrame), texts::kDumpVar));
      return written;
    }
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    if (auto* cpu = std::get_if<CpuPixels>(&frame->pixels)) bytes = *cpu;
    // An empty vector stands in for missing pixels, so the pointer can be dereferenced below.
    if (!bytes) bytes = std::make_shared<const std::vector<std::uint8_t>>();
    if (frame->format == FramePixelFormat::Rgba16) {
      // Created on the first 16-bit frame and on this thread, where the context is used; a stream
      // of 8-bit frames needs no GL at all.
      if (!colour) {
        auto made = DumpColourPass::create();
        if (!made) {
          line(deps.err, fmt::format(fmt::runtime(texts::kDumpNoGpu), texts::kDumpVar, made.error()));
          return written;
        }
        colour = std::move(*made);
      }
      auto converted = colour->run(*bytes, frame->width, frame->height, w.color);
      if (!converted) {
        line(deps.err, fmt::format(fmt::runtime(texts::kDumpPassFailed), texts::kDumpVar, converted.error()));
        return written;
      }
      // From here on the bytes are 8-bit RGBA, while frame->format keeps the decoded format for
      // the index line.
      bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*converted));
    }
    std::string name = fmt::format("frame-{:02}", written);
    if (auto failed = write_file(folder / (name + ".rgba"), *bytes)) {
      line(deps.err, fmt::format(fmt::runtime(texts::kDumpFileFailed), texts::kDumpVar, name, "rgba", *failed));
      return written;
    }
    // Encoding waits until after the loop, where it can no longer make the writer miss frames. The
    // limit bounds how many pictures stay in memory.
    if (written < kDumpPictureLimit) pictures.push_back({name, frame->width, frame->height, bytes});
    lines.push_back(fmt::format("{:02} decodificado={} pts_ns={} {}x{} {}", written, c,
                                frame->pts ? std::to_string(*frame->pts) : std::string("-"), frame->width,
                                frame->height, debug_text(frame->format)));
    // The whole index is rewritten after each frame, so an early return still leaves it listing
    // the frames saved so far.
    std::string index;
    for (const auto& l : lines) index += l + "\n";
    (void)write_file(folder / "frames.txt", text_bytes(index));
    ++written;
    last_seen = c;
  }
  // A picture that fails is reported and the rest are still tried; the returned count does not
  // change, since it counts raw files.
  for (const auto& p : pictures) {
    if (auto r = media::write_png(folder / (p.name + ".png"), p.width, p.height, *p.bytes); !r)
      line(deps.err, fmt::format(fmt::runtime(texts::kDumpFileFailed), texts::kDumpVar, p.name, "png", r.error()));
  }
  return written;
}

}  // namespace tavimo::decode

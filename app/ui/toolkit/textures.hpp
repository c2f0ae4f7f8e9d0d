#pragma once
// Textures the UI draws with. Managed textures are registered by name, uploaded premultiplied, patchable,
// and freed when the last handle drops; every change since the last frame comes out as one delta that the
// painter applies before drawing. User textures (the renderer's own, e.g. video) share the id space.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavimo::ui {

// ImGui's ImTextureID as a tagged 64-bit value: bit 63 set for a managed texture, clear for a user one;
// 0 is no texture.
class TextureId {
public:
  constexpr TextureId() = default;
  static constexpr TextureId managed(std::uint64_t n) { return TextureId((n & ~kManagedBit) | kManagedBit); }
  static constexpr TextureId user(std::uint64_t n) { return TextureId(n & ~kManagedBit); }
  static constexpr TextureId from_bits(std::uint64_t bits) { return TextureId(bits); }

  constexpr bool is_managed() const { return (bits_ & kManagedBit) != 0; }
  constexpr std::uint64_t index() const { return bits_ & ~kManagedBit; }
  constexpr std::uint64_t bits() const { return bits_; }
  explicit constexpr operator bool() const { return bits_ != 0; }
  friend constexpr bool operator==(TextureId, TextureId) = default;

  // ImTextureID is void*.
  void* to_imgui() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(bits_)); }
  static TextureId from_imgui(void* id) { return TextureId(reinterpret_cast<std::uintptr_t>(id)); }

private:
  static constexpr std::uint64_t kManagedBit = 1ull << 63;
  explicit constexpr TextureId(std::uint64_t bits) : bits_(bits) {}
  std::uint64_t bits_ = 0;
};

enum class TextureFilter : std::uint8_t { Linear, Nearest };
enum class TextureWrap : std::uint8_t { ClampToEdge, Repeat, MirroredRepeat };

struct TextureOptions {
  TextureFilter magnification = TextureFilter::Linear;
  TextureFilter minification = TextureFilter::Linear;
  TextureWrap wrap = TextureWrap::ClampToEdge;
  bool mipmaps = false;
  friend bool operator==(const TextureOptions&, const TextureOptions&) = default;
};

// RGBA8 rows from the top, width × 4 bytes each.
struct ImageRgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Straight alpha in, premultiplied out (rounded).
ImageRgba premultiply(ImageRgba image);

struct TextureAddition {
  TextureId id;
  std::string name;
  ImageRgba image;  // premultiplied
  TextureOptions options;
};
struct TexturePatch {
  TextureId id;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  ImageRgba image;  // premultiplied, lies inside the texture
};
// Applied in this order: additions, patches, removals.
struct TexturesDelta {
  std::vector<TextureAddition> additions;
  std::vector<TexturePatch> patches;
  std::vector<TextureId> removals;
  bool empty() const { return additions.empty() && patches.empty() && removals.empty(); }
};

class TextureManagerState;

// A managed texture; copies share it and the last one to drop frees it (a removal in the next delta).
class TextureHandle {
public:
  TextureHandle() = default;
  TextureId id() const { return owner_ ? owner_->id : TextureId{}; }
  std::uint32_t width() const { return owner_ ? owner_->width : 0; }
  std::uint32_t height() const { return owner_ ? owner_->height : 0; }
  explicit operator bool() const { return owner_ != nullptr; }

private:
  friend class TextureManager;
  struct Owner {
    std::weak_ptr<TextureManagerState> manager;
    TextureId id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ~Owner();
  };
  explicit TextureHandle(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

// Any thread may load or drop; the UI thread takes the delta once per frame.
class TextureManager {
public:
  TextureManager();
  virtual ~TextureManager() = default;
  TextureManager(const TextureManager&) = delete;
  TextureManager& operator=(const TextureManager&) = delete;

  // `image` has straight alpha. A malformed image (size not width × height × 4) gives no handle.
  virtual TextureHandle load(std::string name, ImageRgba image, TextureOptions options = {});
  // Replaces a region of a live texture; false when the handle is empty or the region lies outside.
  virtual bool patch(const TextureHandle& handle, std::uint32_t x, std::uint32_t y, ImageRgba image);
  // Names of the live managed textures, by id.
  std::vector<std::pair<TextureId, std::string>> live() const;

  TexturesDelta take_delta();

protected:
  std::shared_ptr<TextureManagerState> state_;
};

}  // namespace tavimo::ui

#pragma once
// The local Discord client's IPC channel: Unix sockets "discord-ipc-0" to "discord-ipc-9" in the runtime
// folder, frames of a little-endian opcode and length followed by that many bytes of JSON.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::platform {

enum class IpcOpcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

struct IpcFrame {
  std::uint32_t opcode = 0;
  std::string json;
};

// Frames longer than this are refused as garbage.
inline constexpr std::uint32_t kMaxIpcFrame = 64 * 1024;

std::string encode_ipc_frame(std::uint32_t opcode, std::string_view json);

struct IpcError {
  enum class Kind { NotRunning, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

// What the presence worker needs of a Discord client.
class DiscordClient {
public:
  virtual ~DiscordClient() = default;
  // Opens the channel and performs the handshake with the application id.
  virtual std::expected<void, IpcError> connect() = 0;
  // SET_ACTIVITY with the activity object (JSON text), or with none to clear it.
  virtual std::expected<void, std::string> set_activity(const std::optional<std::string>& activity_json) = 0;
  // One frame from Discord (a reply).
  virtual std::expected<IpcFrame, std::string> read_frame() = 0;
  virtual void close() = 0;
};

class IpcDiscordClient final : public DiscordClient {
public:
  IpcDiscordClient(std::filesystem::path folder, std::string client_id);
  ~IpcDiscordClient() override;
  IpcDiscordClient(const IpcDiscordClient&) = delete;
  IpcDiscordClient& operator=(const IpcDiscordClient&) = delete;

  std::expected<void, IpcError> connect() override;
  std::expected<void, std::string> set_activity(const std::optional<std::string>& activity_json) override;
  std::expected<IpcFrame, std::string> read_frame() override;
  void close() override;

private:
  std::expected<void, std::string> write_frame(IpcOpcode op, std::string_view json);

  std::filesystem::path folder_;
  std::string client_id_;
  int fd_ = -1;
  std::uint64_t nonce_ = 0;
};

}  // namespace tavimo::platform

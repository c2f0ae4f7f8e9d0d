/*
 * Talks to a local Discord client over a Unix stream socket, where each message is an 8-byte
 * header (opcode, then length) followed by JSON. connect() finds a listening socket, sends the
 * handshake and waits for the answer; after that set_activity() writes commands and read_frame()
 * fetches replies, answering pings on the way. They share fd_, which is -1 while there is no
 * connection, so that writes and reads then fail at once.
 */
#include "platform/discord_ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/json_writer.hpp"

namespace tavimo::platform {
namespace fs = std::filesystem;

namespace {

// A reply slower than this counts as a lost connection, so the worker never hangs on a stuck peer.
constexpr int kReadTimeoutMs = 5000;

std::string errno_text(int e) { return std::strerror(e); }

// Shifting gives little-endian order on any host: 258 becomes the bytes 02 01 00 00.
void put_u32le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32le(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Fills the whole buffer or fails. A stream socket may deliver fewer bytes than asked for, so got
// advances until len is reached; a len of 0 succeeds without touching the socket.
std::expected<void, std::string> read_exact(int fd, unsigned char* buf, std::size_t len,
                                            std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < len) {
    // Worked out again on each pass, so neither a signal nor a peer sending byte by byte can
    // stretch the wait. Less than a whole millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("no reply from Discord"));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errno_text(errno));
    if (r == 0) return std::unexpected(std::string("no reply from Discord"));
    ssize_t n = ::recv(fd, buf + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    // A read of zero bytes means the peer closed its end in an orderly way.
    if (n == 0) return std::unexpected(std::string("connection closed by Discord"));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Opcode 1 with "{}" gives 01 00 00 00, 02 00 00 00 and then the two characters. The length counts
// the JSON bytes only, not the header.
std::string encode_ipc_frame(std::uint32_t opcode, std::string_view json) {
  std::string out;
  out.reserve(8 + json.size());
  put_u32le(out, opcode);
  put_u32le(out, static_cast<std::uint32_t>(json.size()));
  out.append(json);
  return out;
}

IpcDiscordClient::IpcDiscordClient(fs::path folder, std::string client_id)
    : folder_(std::move(folder)), client_id_(std::move(client_id)) {}

IpcDiscordClient::~IpcDiscordClient() { close(); }

// Can be called repeatedly: resetting fd_ keeps a descriptor number the system may have reused
// from being closed a second time.
void IpcDiscordClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, IpcError> IpcDiscordClient::connect() {
  // Drops an earlier connection, so that connect() also serves to reconnect.
  close();
  std::string last_error = "no socket";
  // Tries the names ending in 0 to 9 and stops at the first that accepts. If none does, the caller
  // gets NotRunning with the reason of the last attempt, as opposed to Failed for trouble on our
  // side or in the handshake.
  for (int i = 0; i <= 9 && fd_ < 0; ++i) {
    fs::path path = folder_ / ("discord-ipc-" + std::to_string(i));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, because the copy below includes the terminating null.
    if (path.native().size() >= sizeof addr.sun_path)
      return std::unexpected(IpcError{IpcError::Kind::Failed, "socket path too long"});
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(IpcError{IpcError::Kind::Failed, errno_text(errno)});
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
    } else {
      // Taken before the close, which may overwrite errno.
      last_error = errno_text(errno);
      ::close(fd);
    }
  }
  if (fd_ < 0) return std::unexpected(IpcError{IpcError::Kind::NotRunning, last_error});

  core::JsonWriter w;
  w.begin_object().key("v").integer(1).key("client_id").string(client_id_).end_object();
  // From here each failure closes the socket, so no half-finished handshake leaves fd_ looking
  // connected.
  if (auto r = write_frame(IpcOpcode::Handshake, w.str()); !r) {
    close();
    return std::unexpected(IpcError{IpcError::Kind::Failed, r.error()});
  }
  auto ready = read_frame();
  if (!ready) {
    close();
    return std::unexpected(IpcError{IpcError::Kind::Failed, ready.error()});
  }
  // Only the opcode decides whether the handshake was accepted; the JSON is not parsed, just
  // quoted in the error.
  if (ready->opcode != static_cast<std::uint32_t>(IpcOpcode::Frame)) {
    close();
    return std::unexpected(IpcError{IpcError::Kind::Failed, "handshake refused: " + ready->json});
  }
  return {};
}

// Loops because send may accept only part of the frame, and the peer would misread the next header
// if the rest were missing.
std::expected<void, std::string> IpcDiscordClient::write_frame(IpcOpcode op, std::string_view json) {
  if (fd_ < 0) return std::unexpected(std::string("not connected"));
  std::string frame = encode_ipc_frame(static_cast<std::uint32_t>(op), json);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL: a closed peer is an error here, not a SIGPIPE for the whole program.
    ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

// The activity is inserted as it stands, so it must already be valid JSON; with no value the key
// is left out. Each call uses a new nonce, starting a step above the stored one. The reply is not
// read here but is left for read_frame().
std::expected<void, std::string> IpcDiscordClient::set_activity(const std::optional<std::string>& activity_json) {
  core::JsonWriter w;
  w.begin_object().key("cmd").string("SET_ACTIVITY").key("args").begin_object();
  w.key("pid").integer(static_cast<long>(::getpid()));
  if (activity_json) w.key("activity").raw(*activity_json);
  w.end_object().key("nonce").string(std::to_string(++nonce_)).end_object();
  return write_frame(IpcOpcode::Frame, w.str());
}

std::expected<IpcFrame, std::string> IpcDiscordClient::read_frame() {
  if (fd_ < 0) return std::unexpected(std::string("not connected"));
  // One deadline covers the whole loop, so a run of pings cannot keep the caller waiting longer
  // than a single reply may take.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  while (true) {
    unsigned char header[8];
    if (auto r = read_exact(fd_, header, sizeof header, deadline); !r) return std::unexpected(r.error());
    IpcFrame frame;
    frame.opcode = get_u32le(header);
    std::uint32_t len = get_u32le(header + 4);
    // Checked before the resize, so a bad length cannot trigger a huge allocation.
    if (len > kMaxIpcFrame) {
      close();  // the stream is out of step; the next send notices and reconnects
      return std::unexpected("frame too long: " + std::to_string(len));
    }
    frame.json.resize(len);
    if (auto r = read_exact(fd_, reinterpret_cast<unsigned char*>(frame.json.data()), len, deadline); !r)
      return std::unexpected(r.error());
    // A ping is answered with its own payload and the loop goes on to the next frame, so callers
    // never see one.
    if (frame.opcode != static_cast<std::uint32_t>(IpcOpcode::Ping)) return frame;
    if (auto r = write_frame(IpcOpcode::Pong, frame.json); !r) return std::unexpected(r.error());
  }
}

}  // namespace tavimo::platform

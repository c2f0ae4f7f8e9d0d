/*
 * Runs IpcDiscordClient against a real Unix socket whose far end is a scripted thread. A
 * ScriptedServer binds and listens in its constructor, then accepts one connection and hands it to
 * a script that reads the client's frames with read_frame and answers with write_raw. Script and
 * test body block on each other, so the client calls must follow the order the script expects. The
 * first test checks the bare frame layout, the others a whole conversation and a failed connect.
 */
#include "platform/discord_ipc.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "tests/support/temp_dir.hpp"

using namespace tavimo;
namespace fs = std::filesystem;

namespace {

struct Frame {
  std::uint32_t op = 0;
  std::string json;
};

// MSG_WAITALL makes recv wait for the full count, so a short count means the peer closed or an
// error occurred. The bytes 01 00 00 00 02 00 00 00 give op 1 and a payload of 2 bytes.
bool read_frame(int fd, Frame& f) {
  unsigned char h[8];
  if (::recv(fd, h, 8, MSG_WAITALL) != 8) return false;
  // The top byte is cast before its shift because a value of 0x80 or more shifted by 24 does not
  // fit in an int.
  f.op = h[0] | h[1] << 8 | h[2] << 16 | std::uint32_t(h[3]) << 24;
  std::uint32_t len = h[4] | h[5] << 8 | h[6] << 16 | std::uint32_t(h[7]) << 24;
  f.json.assign(len, '\0');
  return len == 0 || ::recv(fd, f.json.data(), len, MSG_WAITALL) == static_cast<ssize_t>(len);
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the whole test process.
void write_raw(int fd, const std::string& bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// One connection on `path`, handled by `script`.
struct ScriptedServer {
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  std::thread thread;
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns, even if accept has not run yet.
  ScriptedServer(const fs::path& path, std::function<void(int)> script) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(listen_fd, 1);
    thread = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  // The join comes before the close so that accept never runs on a closed descriptor. It waits for
  // the script to end, so a test that never connects would hang here.
  ~ScriptedServer() {
    thread.join();
    ::close(listen_fd);
  }
};

}  // namespace

TEST(DiscordIpc, FramesAreLittleEndianOpcodeAndLength) {
  // The length 10 is passed explicitly because the literal contains zero bytes, at the first of
  // which a plain C string would end.
  EXPECT_EQ(platform::encode_ipc_frame(1, "{}"), std::string("\x01\x00\x00\x00\x02\x00\x00\x00{}", 10));
  EXPECT_EQ(platform::encode_ipc_frame(0x04030201, "").substr(0, 4), "\x01\x02\x03\x04");
}

TEST(DiscordIpc, PingsAreAnsweredAndGarbageEndsTheConnection) {
  test::TempDir dir;
  // Declared before the server because the script writes to it from the server's thread, which is
  // joined only when the server is destroyed.
  Frame pong;
  ScriptedServer server(dir.path() / "discord-ipc-5", [&](int fd) {
    Frame f;
    ASSERT_TRUE(read_frame(fd, f));
    write_raw(fd, platform::encode_ipc_frame(1, R"({"evt":"READY"})"));
    ASSERT_TRUE(read_frame(fd, f));
    write_raw(fd, platform::encode_ipc_frame(3, "ping-1"));
    ASSERT_TRUE(read_frame(fd, pong));
    write_raw(fd, platform::encode_ipc_frame(1, R"({"evt":null})"));
    ASSERT_TRUE(read_frame(fd, f));
    // The length bytes FF FF FF 7F read as 0x7FFFFFFF, or 2147483647.
    write_raw(fd, std::string("\x01\x00\x00\x00\xff\xff\xff\x7f", 8));  // a length no reply has
  });
  platform::IpcDiscordClient client(dir.path(), "99");
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.set_activity(R"({"details":"x"})"));
  // The script holds back this reply until it has received the pong, so read_frame has to answer
  // the ping on its own and go on reading, or both sides would wait forever.
  auto reply = client.read_frame();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->json, R"({"evt":null})");
  ASSERT_TRUE(client.set_activity(std::nullopt));
  auto garbage = client.read_frame();
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().find("too long"), std::string::npos);
  EXPECT_FALSE(client.set_activity(std::nullopt)) << "out of step: the connection is closed, the next send fails";
  EXPECT_EQ(pong.op, 4u);
  EXPECT_EQ(pong.json, "ping-1");
}

TEST(DiscordIpc, RefusedHandshakeIsAFailureNotAbsence) {
  test::TempDir dir;
  platform::IpcDiscordClient client(dir.path(), "99");
  // The directory holds no socket yet, which must be reported differently from a server that
  // answers and refuses.
  auto absent = client.connect();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, platform::IpcError::Kind::NotRunning);

  ScriptedServer server(dir.path() / "discord-ipc-0", [](int fd) {
    Frame f;
    ASSERT_TRUE(read_frame(fd, f));
    EXPECT_EQ(f.op, 0u);
    EXPECT_EQ(f.json, R"({"v":1,"client_id":"99"})");
    write_raw(fd, platform::encode_ipc_frame(2, R"({"code":4000,"message":"Invalid Client ID"})"));
  });
  auto refused = client.connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::IpcError::Kind::Failed);
  EXPECT_NE(refused.error().message.find("Invalid Client ID"), std::string::npos);
}

#include "app/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.hpp"

using namespace tavimo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sends one raw request to the socket and returns the reply.
std::string raw_request(const fs::path& sock, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  (void)!write(fd, bytes.data(), bytes.size());
  std::string reply;
  char buf[64];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
  close(fd);
  return reply;
}

std::optional<std::string> wait_take(app::LinkInbox& inbox) {
  for (int i = 0; i < 200; ++i) {
    if (auto t = inbox.take()) return t;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

}  // namespace

TEST(SingleInstance, NameFromRuntimeDir) {
  EXPECT_EQ(app::single_instance_name(std::nullopt), "tavimo-app.sock");
  EXPECT_EQ(app::single_instance_name(std::string()), "tavimo-app.sock");
  EXPECT_EQ(app::single_instance_name(std::string("\xff")), "tavimo-app.sock");
  // FNV-1a-64 of "a" is af63dc4c8601ec8c.
  EXPECT_EQ(app::single_instance_name(std::string("a")), "tavimo-app.sock.af63dc4c8601ec8c");
  std::string name = app::single_instance_name(std::string("/run/user/1000"));
  EXPECT_EQ(name.size(), std::string("tavimo-app.sock.").size() + 16);
}

TEST(SingleInstance, ListenerTrimsDeliversAndAnswersOk) {
  test::TempDir dir;
  fs::path sock = dir.path() / "s.sock";
  auto inbox = std::make_shared<app::LinkInbox>();
  auto first = app::acquire_single_instance(std::nullopt, inbox, sock);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<app::Primary>(*first));

  EXPECT_EQ(raw_request(sock, "   \n"), "ok\n");
  EXPECT_EQ(raw_request(sock, "  tavimo://join?room=a \r\n"), "ok\n");
  EXPECT_EQ(wait_take(*inbox), "tavimo://join?room=a");
  EXPECT_EQ(inbox->take(), std::nullopt) << "the blank line delivered nothing";

  // An endless line is refused to its sender and dropped, and the listener goes on; the 8 KiB limit holds
  // also when the line feed arrives in the read that crosses it.
  const std::string refusal = "recusado: link maior que 8192 bytes\n";
  EXPECT_EQ(raw_request(sock, std::string(20000, 'x')), refusal);
  EXPECT_EQ(raw_request(sock, std::string(8193, 'x') + "\n"), refusal);
  EXPECT_EQ(inbox->take(), std::nullopt);
  EXPECT_EQ(raw_request(sock, std::string(8192, 'y') + "\n"), "ok\n");
  EXPECT_EQ(wait_take(*inbox), std::string(8192, 'y'));
  auto second = app::acquire_single_instance(std::nullopt, inbox, sock);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<app::HandedOver>(*second));
  EXPECT_EQ(wait_take(*inbox), "show");
}

TEST(SingleInstance, SecondProcessHandsOverItsLink) {
  test::TempDir dir;
  auto inbox = std::make_shared<app::LinkInbox>();
  std::string name = app::single_instance_name(dir.path().string());
  auto primary = app::acquire_single_instance(std::nullopt, inbox, dir.path() / name);
  ASSERT_TRUE(primary) << primary.error();
  std::string link = "tavimo://join?server=10.0.0.7&room=r";
  std::string cmd = "env XDG_RUNTIME_DIR=" + dir.path().string() + " HOME=" + dir.path().string() +
                    " XDG_DATA_HOME=" + (dir.path() / "data").string() + " XDG_CONFIG_HOME=" +
                    (dir.path() / "config").string() + " NO_COLOR=1 " TAVIMO_APP_BINARY " '" + link + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(wait_take(*inbox), link);
  cmd = "env XDG_RUNTIME_DIR=" + dir.path().string() + " HOME=" + dir.path().string() + " XDG_DATA_HOME=" +
        (dir.path() / "data").string() + " XDG_CONFIG_HOME=" + (dir.path() / "config").string() +
        " NO_COLOR=1 " TAVIMO_APP_BINARY " >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(wait_take(*inbox), "show");
}

TEST(SingleInstance, LinkOverTheLimitIsReportedNotDelivered) {
  test::TempDir dir;
  fs::path sock = dir.path() / "s.sock";
  auto inbox = std::make_shared<app::LinkInbox>();
  auto primary = app::acquire_single_instance(std::nullopt, inbox, sock);
  ASSERT_TRUE(primary) << primary.error();
  std::string at_limit = "tavimo://join?room=" + std::string(8192 - 19, 'a');
  auto second = app::acquire_single_instance(at_limit, inbox, sock);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<app::HandedOver>(*second));
  EXPECT_EQ(wait_take(*inbox), at_limit);

  auto over = app::acquire_single_instance(at_limit + "a", inbox, sock);
  ASSERT_TRUE(over) << over.error();
  ASSERT_TRUE(std::holds_alternative<app::NotDelivered>(*over));
  EXPECT_EQ(std::get<app::NotDelivered>(*over).reason, "link maior que 8192 bytes");
  EXPECT_EQ(inbox->take(), std::nullopt);

  // The second process says so, and exits with a failure instead of "entregue".
  test::TempDir run_dir;
  std::string name = app::single_instance_name(run_dir.path().string());
  auto running = app::acquire_single_instance(std::nullopt, inbox, run_dir.path() / name);
  ASSERT_TRUE(running) << running.error();
  fs::path out = dir.path() / "out.txt";
  std::string cmd = "env XDG_RUNTIME_DIR=" + run_dir.path().string() + " HOME=" + dir.path().string() +
                    " XDG_DATA_HOME=" + (dir.path() / "data").string() + " XDG_CONFIG_HOME=" +
                    (dir.path() / "config").string() + " NO_COLOR=1 " TAVIMO_APP_BINARY " '" + at_limit + "a' >" +
                    out.string() + " 2>&1";
  int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("app já aberto: link não entregue a ele err=\"link maior que 8192 bytes\""), std::string::npos)
      << text;
  EXPECT_EQ(text.find("entregue a ele\n"), std::string::npos) << text;
  EXPECT_EQ(inbox->take(), std::nullopt);
}

TEST(SingleInstance, ARefusalReplyIsNotAHandOff) {
  test::TempDir dir;
  fs::path sock = dir.path() / "s.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  std::thread peer([&] {
    for (const char* reply : {"recusado: ocupado\x1b[2J\n", "talvez\n"}) {
      int c = accept(listener, nullptr, nullptr);
      char buf[256];
      (void)!read(c, buf, sizeof buf);
      (void)!write(c, reply, std::strlen(reply));
      close(c);
    }
  });
  auto inbox = std::make_shared<app::LinkInbox>();
  auto refused = app::acquire_single_instance(std::string("tavimo://join?room=r"), inbox, sock);
  auto other = app::acquire_single_instance(std::string("tavimo://join?room=r"), inbox, sock);
  peer.join();
  close(listener);
  ASSERT_TRUE(refused) << refused.error();
  ASSERT_TRUE(std::holds_alternative<app::NotDelivered>(*refused));
  EXPECT_EQ(std::get<app::NotDelivered>(*refused).reason, "ocupado\xEF\xBF\xBD[2J");
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(std::holds_alternative<app::HandedOver>(*other)) << "any other reply still counts as taken";
}

TEST(SingleInstance, AnotherUsersRequestIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test::TempDir dir;
  fs::path sock = dir.path() / "s.sock";
  auto inbox = std::make_shared<app::LinkInbox>();
  auto primary = app::acquire_single_instance(std::nullopt, inbox, sock);
  ASSERT_TRUE(primary) << primary.error();
  // Let the other user reach the socket, so only the credential check stands in the way.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  fs::permissions(sock, fs::perms::all, fs::perm_options::replace);
  int reply[2];
  ASSERT_EQ(pipe(reply), 0);
  // Everything the child needs is made before the fork: it only makes system calls.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  const char request[] = "tavimo://join?room=intruso\n";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(reply[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    // The owner may have refused and closed already: no SIGPIPE for writing into that.
    (void)!send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buf[64];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) (void)!write(reply[1], buf, static_cast<std::size_t>(n));
    _exit(0);
  }
  close(reply[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(reply[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(reply[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "") << "no reply to another user";
  EXPECT_EQ(raw_request(sock, "tavimo://join?room=dono\n"), "ok\n") << "the owner is still served";
  EXPECT_EQ(wait_take(*inbox), "tavimo://join?room=dono") << "nothing of the other user's request arrived";
}

TEST(SingleInstance, StaleSocketFileIsTakenOver) {
  test::TempDir dir;
  fs::path sock = dir.path() / "s.sock";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);  // the file stays, nobody listens
  }
  auto inbox = std::make_shared<app::LinkInbox>();
  auto r = app::acquire_single_instance(std::nullopt, inbox, sock);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::holds_alternative<app::Primary>(*r));
}

TEST(InviteLink, Examples) {
  EXPECT_EQ(app::build_invite_link("ws://10.0.0.5:8080/", "sala-1", std::nullopt),
            "tavimo://join?server=ws%3A%2F%2F10.0.0.5%3A8080&room=sala-1");
  EXPECT_EQ(app::build_invite_link("wss://10.0.0.7///", "r", std::nullopt), "tavimo://join?server=10.0.0.7&room=r");
  EXPECT_EQ(app::build_invite_link("http://h:80", "r", std::string()), "tavimo://join?server=ws%3A%2F%2Fh%3A80&room=r");
  EXPECT_EQ(app::build_invite_link("h", "sala é", std::string("v3.a_b~")),
            "tavimo://join?server=h&room=sala%20%C3%A9&token=v3.a_b~");
}

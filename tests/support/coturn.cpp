/*
 * Runs a TURN server as a child process for as long as the object lives. The constructor picks
 * ports and starts the program without waiting for it, so a test calls wait_ready before it relies
 * on answers. The state checks and the destructor work through the child's process id, and the log
 * is read from the object's own folder.
 */
#include "tests/support/coturn.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace tavimo::testing {

namespace {

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port() {
  // Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The
  // socket is closed again, so the port is not reserved; 0 means failure.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

Coturn::Coturn() {
  port_ = free_udp_port();
  std::mt19937 random(std::random_device{}());
  // Starts at a multiple of ten from 40000 to 59990 and spans ten ports, so two servers have
  // either the same relay range or ranges that do not overlap.
  const int min_port = 40000 + static_cast<int>(random() % 2000) * 10;
  const std::string dir = dir_.path().string();
  std::vector<std::string> args = {"turnserver",
                                   "-n",
                                   "--lt-cred-mech",
                                   "--user",
                                   "u:p",
                                   "--realm",
                                   "r",
                                   "--listening-ip",
                                   "127.0.0.1",
                                   "--relay-ip",
                                   "127.0.0.1",
                                   "--listening-port",
                                   std::to_string(port_),
                                   "--min-port",
                                   std::to_string(min_port),
                                   "--max-port",
                                   std::to_string(min_port + 9),
                                   "--allow-loopback-peers",
                                   "--no-tls",
                                   "--no-dtls",
                                   "--no-tcp",
                                   "--no-cli",
                                   "--db",
                                   dir + "/turndb",
                                   "--pidfile",
                                   dir + "/turnserver.pid",
                                   "--log-file",
                                   dir + "/turn.log",
                                   "--simple-log",
                                   "--no-stdout-log",
                                   "--verbose"};
  // The pointers lead into args, which must stay unchanged until execvp has used them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    execvp(argv[0], argv.data());
    // Reached only if the program could not be started. _exit skips the exit handlers and stream
    // buffers copied from the test process.
    _exit(127);
  }
}

Coturn::~Coturn() {
  using namespace std::chrono_literals;
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows about five seconds (50 times 100 ms) for a normal end before SIGKILL; waiting also
  // reaps the child.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(100ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// waitpid gives 0 only while the child has not ended. The test of pid_ comes first because a
// failed fork leaves -1, which waitpid would take as any child.
bool Coturn::running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

bool Coturn::wait_ready(const std::function<bool()>& answered) const {
  // There is no pause between tries, so the pace depends on how long answered takes. A server that
  // has ended stops the loop early.
  for (int i = 0; i < 10 && running(); ++i)
    if (answered()) return true;
  return false;
}

std::string Coturn::log_text() const {
  std::ostringstream out;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // Matches by start and extension, so a log name with something added in between is found too,
    // while turndb and turnserver.pid are left out.
    if (!entry.path().filename().string().starts_with("turn")) continue;
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path());
    out << in.rdbuf();
  }
  return out.str();
}

}  // namespace tavimo::testing

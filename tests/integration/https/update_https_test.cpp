/*
 * Runs the update path against a local HTTPS server: the artifact download, the worker that
 * answers check and install commands, and the console flow. UpdateFixture gives a test its own
 * directory, a server and a client configuration that trusts that server's CA; a test registers
 * routes, calls the code, then looks at the files, statuses or text left behind. Two worker tests
 * go without the fixture because they need a peer that does not answer. The console tests set
 * environment variables and call env_forget_for_tests after each group of changes, before the next
 * run reads them.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "app/update/download.hpp"
#include "app/update/manifest.hpp"
#include "app/update/update_cli.hpp"
#include "app/update/worker.hpp"
#include "core/env.hpp"
#include "tests/integration/https/https_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/file_text.hpp"

using namespace tavimo;
using namespace tavimo::update;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each digest byte becomes two lowercase hex digits, 64 characters in all; the third byte of buf
// holds the terminator that snprintf writes.
std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  char buf[3];
  for (unsigned char c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string manifest_json(const std::string& version, const std::string& url, const std::string& sha,
                          std::uint64_t size) {
  return R"({"version":")" + version + R"(","runtime":"rt","setup":{"url":")" + url + R"(","sha256":")" + sha +
         R"(","size":)" + std::to_string(size) + R"(},"update":{"url":")" + url + R"(","sha256":")" + sha +
         R"(","size":)" + std::to_string(size) + "}}";
}

using tavimo::testing::slurp;

struct UpdateFixture : ::testing::Test {
  // The order of these members matters: server writes its CA into dir, and http takes the CA path
  // from server. Destruction runs the other way, so the server goes before its directory.
  test::TempDir dir;
  test::HttpsServer server{dir.path()};
  HttpConfig http{.ca_file = server.ca_file()};
  fs::path updates = dir.path() / "updates";
  // 50,000 bytes plus 3, so 50,003; the size messages expected below contain that number.
  const std::string payload = std::string(50'000, 'u') + "end";

  HttpClient client() { return *HttpClient::create(http); }
  // An empty sha or an absent size stands for the payload's real value, so a test overrides just
  // the field it wants to be wrong.
  Artifact artifact(const std::string& path, std::string sha = {}, std::optional<std::uint64_t> size = {}) {
    return Artifact{server.url(path), sha.empty() ? sha256_hex(payload) : sha, size.value_or(payload.size())};
  }
  // The download's temporary name is the installer name with ".part" added, in the same directory.
  bool part_exists() { return fs::exists(updates / (std::string(kInstallerName) + ".part")); }
};

}  // namespace

TEST_F(UpdateFixture, DownloadVerifiesAndReplaces) {
  // The path ends in a slash, so the URL offers no file name and the result must still be called
  // kInstallerName.
  server.route("/files/", {200, payload});
  fs::create_directories(updates);
  // An installer already in place must be replaced by the new one, not block the download.
  std::ofstream(updates / kInstallerName) << "old installer";
  std::vector<std::uint64_t> seen;
  std::string upper = sha256_hex(payload);
  // toupper is undefined for negative values, hence the cast to unsigned char first. The digest is
  // then passed in upper case with a newline at its end, and the comparison must accept both.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto path = download_artifact(client(), artifact("/files/", upper + "\n"), updates,
                                [&](std::uint64_t done, std::uint64_t total) {
                                  EXPECT_EQ(total, payload.size());
                                  seen.push_back(done);
                                });
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, updates / kInstallerName) << "the URL's last segment names no file";
  EXPECT_EQ(slurp(*path), payload);
  EXPECT_FALSE(part_exists());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), payload.size());
  struct stat st;
  ASSERT_EQ(stat(updates.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. The directory was made with whatever the
  // umask allowed, so 0700 shows that the download narrowed it to the owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdateFixture, DownloadFailuresLeaveNoPartialFile) {
  server.route("/f", {200, payload});
  // Each row breaks one thing: a path with no route, a size one byte too small, one too large, and
  // a wrong digest. The text is compared by its start, as the rest of the HTTP message is not
  // fixed here.
  struct Row {
    Artifact a;
    const char* message_start;
  } rows[] = {
      {artifact("/missing"), "http: "},
      {artifact("/f", {}, payload.size() - 1), "tamanho diferente do manifesto (50003 de 50002 bytes)"},
      {artifact("/f", {}, payload.size() + 1), "tamanho diferente do manifesto (50003 de 50004 bytes)"},
      {artifact("/f", std::string(64, '0')), "sha256 diferente do manifesto"},
  };
  fs::create_directories(updates);
  // replace sets the mode to exactly 0700 instead of adding to what the umask left.
  fs::permissions(updates, fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& r : rows) {
    // Written again for each row, so every failure has to clear away an older partial file as well
    // as its own.
    std::ofstream(updates / (std::string(kInstallerName) + ".part")) << "left by an earlier run";
    auto result = download_artifact(client(), r.a, updates, nullptr);
    ASSERT_FALSE(result);
    // rfind with position 0 can match only at the start, so this is a starts-with check.
    EXPECT_EQ(result.error().message().rfind(r.message_start, 0), 0u) << result.error().message();
    EXPECT_FALSE(part_exists());
    EXPECT_FALSE(fs::exists(updates / kInstallerName));
  }
}

TEST_F(UpdateFixture, HttpsOnlyRedirectsAndTrust) {
  server.route("/f", {200, payload});
  server.route("/to-https", {302, "", {{"Location", server.url("/f")}}});
  // This target differs from the accepted one above only in its scheme, so the scheme is what
  // decides.
  server.route("/to-http", {302, "", {{"Location", "http://127.0.0.1:" + std::to_string(server.port()) + "/f"}}});
  EXPECT_TRUE(download_artifact(client(), artifact("/to-https"), updates, nullptr));
  auto to_http = download_artifact(client(), artifact("/to-http"), updates, nullptr);
  ASSERT_FALSE(to_http);
  EXPECT_EQ(to_http.error().kind, UpdateError::Kind::Http);
  auto plain = download_artifact(client(), Artifact{"http://127.0.0.1:1/f", "x", 1}, updates, nullptr);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, UpdateError::Kind::Http);

  fs::path other = dir.path() / "other-ca.pem";
  test::write_unrelated_ca(other);
  // The same server and path that served the earlier download now fail, because this client trusts
  // a different CA.
  auto stranger = *HttpClient::create(HttpConfig{.ca_file = other});
  auto refused = download_artifact(stranger, artifact("/f"), updates, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UpdateError::Kind::Http);
}

TEST_F(UpdateFixture, PlantedLinkAtThePartPathIsNotFollowed) {
  server.route("/f", {200, payload});
  fs::create_directories(updates);
  fs::permissions(updates, fs::perms::owner_all, fs::perm_options::replace);
  fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep me";
  // Opening the partial path for writing through this link would truncate the victim. The download
  // must still succeed, so the link has to be replaced and not just refused.
  fs::create_symlink(victim, updates / (std::string(kInstallerName) + ".part"));
  auto path = download_artifact(client(), artifact("/f"), updates, nullptr);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_EQ(slurp(*path), payload);

  fs::path linked = dir.path() / "linked-updates";
  // A link may be made before its target exists. The target is created on the next line, so the
  // refusal below cannot come from a dangling link.
  fs::create_symlink(dir.path() / "elsewhere", linked);
  fs::create_directories(dir.path() / "elsewhere");
  auto refused = download_artifact(client(), artifact("/f"), linked, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UpdateError::Kind::Io);
}

namespace {

// Collects statuses on the worker's thread while the test reads them on its own, hence the mutex.
// The function from publish() holds a pointer to this object, so the recorder must outlive the
// worker.
struct Recorder {
  std::mutex mutex;
  std::vector<UpdateStatus> seen;
  Publish publish() {
    return [this](UpdateStatus s) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(s));
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while the worker goes on
  // publishing.
  std::vector<std::size_t> kinds() {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> out;
    for (auto& s : seen) out.push_back(s.index());
    return out;
  }
};

// Positions of the alternatives in UpdateStatus, as index() reports them. Reordering that variant
// would break the checks below without a compile error.
constexpr std::size_t kChecking = 1, kUpToDate = 2, kAvailable = 3, kDownloading = 4, kInstalling = 5, kFailed = 8;

}  // namespace

TEST_F(UpdateFixture, WorkerSequences) {
  server.route("/f", {200, payload});
  // The running version is 0.8.5, as the console test shows, so 0.9.0 counts as newer.
  server.route("/latest.json", {200, manifest_json("0.9.0", server.url("/f"), sha256_hex(payload), payload.size())});
  std::vector<fs::path> launched;
  WorkerDeps deps;
  deps.http = http;
  deps.config = UpdateConfig{server.url("/latest.json"), updates};
  deps.installed_runtime = [] { return std::nullopt; };
  // Notes the path and reports success without running anything, so the number of launches can be
  // checked.
  deps.launch = [&](const fs::path& p) -> std::expected<void, std::string> {
    launched.push_back(p);
    return {};
  };
  Recorder rec;
  auto [tx, rx] = core::make_channel<UpdateCommand>(4);
  // The thread owns the receiver, and mutable lets it be passed on as non-const. deps and rec are
  // captured by reference, so the thread must be joined before they go out of scope.
  std::thread worker([&, rx = std::move(rx)]() mutable { update_worker_task(rx, deps, rec.publish()); });
  // Sends one command and waits up to 500 times 10 ms, about 5 s, for a new status that is neither
  // Checking nor Downloading. FAIL leaves only this lambda; the test body goes on.
  auto run = [&](UpdateCommand c) {
    // Counted before the send: a fast worker could otherwise publish its final status first, and
    // the loop would wait for one more that never comes.
    std::size_t before = rec.kinds().size();
    ASSERT_TRUE(tx.try_send(c));
    for (int i = 0; i < 500; ++i) {
      auto k = rec.kinds();
      if (k.size() > before && (k.back() != kChecking && k.back() != kDownloading)) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no final status";
  };

  run(UpdateCommand::Install);  // nothing known yet
  EXPECT_EQ(rec.kinds(), (std::vector<std::size_t>{kFailed}));
  run(UpdateCommand::Check);
  run(UpdateCommand::Install);
  auto k = rec.kinds();
  ASSERT_GE(k.size(), 5u);
  // The number of Downloading statuses depends on how the data arrives, so only the first four
  // entries and the last one are compared.
  EXPECT_EQ((std::vector<std::size_t>(k.begin(), k.begin() + 4)),
            (std::vector<std::size_t>{kFailed, kChecking, kAvailable, kDownloading}));
  EXPECT_EQ(std::get<status::Downloading>(rec.seen[3]).done, 0u);
  EXPECT_EQ(k.back(), kInstalling);
  ASSERT_EQ(launched.size(), 1u);

  server.route("/latest.json", {500, "down"});
  run(UpdateCommand::Check);  // a failed check keeps the known release
  EXPECT_EQ(rec.kinds().back(), kFailed);
  run(UpdateCommand::Install);
  EXPECT_EQ(rec.kinds().back(), kInstalling);
  EXPECT_EQ(launched.size(), 2u);

  // The same version as the running one, so nothing is downloaded and the digest "x" and size 1
  // are not put to use.
  server.route("/latest.json", {200, manifest_json("0.8.5", server.url("/f"), "x", 1)});
  run(UpdateCommand::Check);  // up to date now: the release is forgotten
  EXPECT_EQ(rec.kinds().back(), kUpToDate);
  run(UpdateCommand::Install);
  EXPECT_EQ(std::get<status::Failed>(rec.seen.back()).message, "nenhuma atualização disponível");
  // Dropping the sender is the only stop signal the worker gets here, so it has to come before the
  // join.
  tx.reset();
  worker.join();
}

TEST(UpdateWorker, ItsManifestLimitEndsAStalledExchange) {
  // A server that takes the connection and never says a word.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes TCP connections for a listening socket even though accept is never
  // called, so the client connects and then waits for a TLS reply that does not come.
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof addr;
  // The bind used port 0, which lets the kernel choose; this reads back the port for the URL.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  WorkerDeps deps;
  deps.config = UpdateConfig{"https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json", "/nonexistent"};
  deps.installed_runtime = [] { return std::nullopt; };
  deps.manifest_limit = 1s;
  auto handle = spawn_update_worker({}, deps);
  ASSERT_TRUE(handle.commands.try_send(UpdateCommand::Check));
  // The join waits for the queued check to finish, so the status read afterwards is the final one.
  handle.close_and_join();
  ::close(silent);
  auto last = handle.status->get();
  ASSERT_TRUE(std::holds_alternative<status::Failed>(last));
  EXPECT_EQ(std::get<status::Failed>(last).message.rfind("http: ", 0), 0u) << std::get<status::Failed>(last).message;
}

TEST(UpdateWorker, FifthWaitingCommandIsRefused) {
  // Shared with the detached worker, which may still call back after the test body ends.
  struct Gate {
    std::latch release{1};
    std::atomic<bool> busy{false};
  };
  auto gate = std::make_shared<Gate>();
  WorkerDeps deps;
  deps.config = UpdateConfig{"https://127.0.0.1:1/none", "/nonexistent"};
  deps.installed_runtime = [] { return std::nullopt; };
  deps.launch = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
  auto handle = spawn_update_worker([gate] {
    // exchange returns the old value, so the first call sees false and waits while later ones see
    // true and pass. A latch stays open once it reaches zero, so one count_down is enough.
    if (!gate->busy.exchange(true)) gate->release.wait();  // the first publish holds the worker
  }, deps);
  ASSERT_TRUE(handle.commands.try_send(UpdateCommand::Check));
  // Once busy is set, the worker has taken the first command out of the queue and all four places
  // are free. Without this wait that command might still hold a place, and the fourth send below
  // could be refused.
  for (int i = 0; i < 500 && !gate->busy; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(gate->busy);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(handle.commands.try_send(UpdateCommand::Check)) << i;
  auto fifth = handle.commands.try_send(UpdateCommand::Check);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().reason, core::SendFailure::Full);
  gate->release.count_down();
  // The queued checks still run after the queue closes; the thread (and its TLS state) is gone after the join.
  handle.close_and_join();
  // One check in progress plus four waiting make five, and each publishes twice: 5 times 2 is 10.
  EXPECT_EQ(handle.status->version(), 10u) << "Checking and Failed for each of the five checks";
  EXPECT_TRUE(std::holds_alternative<status::Failed>(handle.status->get()));
}

namespace {

// A stream must be flushed and repositioned between writing and reading; the rewind also makes the
// text start at the first byte written.
std::string capture(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

}  // namespace

TEST_F(UpdateFixture, ConsoleUpdateRunsTheVerifiedInstaller) {
  fs::path record = dir.path() / "installer-args.txt";
  // Written aside and renamed, so the test never reads a half-written record.
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp' && mv '" +
                       record.string() + ".tmp' '" + record.string() + "'\n";
  server.route("/setup.sh", {200, script});
  server.route("/latest.json",
               {200, manifest_json("0.9.1", server.url("/setup.sh"), sha256_hex(script), script.size())});
  fs::path data = dir.path() / "data";
  // Moves the application's data under the test directory, so the installer and its log land there
  // and not in the user's home.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("TAVIMO_UPDATE_URL", server.url("/latest.json").c_str(), 1);
  core::env_forget_for_tests();

  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // true asks for the installation too; the later calls pass false and only check.
  EXPECT_EQ(run_update_cli(true, out, err, http), 0);
  std::string installer = (data / "tavimo-app/updates" / kInstallerName).string();
  // The size shows as 0.0 MB because the script is only a few hundred bytes long.
  EXPECT_EQ(capture(out), "atual: 0.8.5\nmanifesto: " + server.url("/latest.json") +
                              "\nruntime instalado: desconhecido (zip ou build de desenvolvimento)\n"
                              "publicado: 0.9.1 (runtime rt)\ndisponível: 0.9.1 (instalador completo, 0.0 MB)\n"
                              "baixando… 100 %\ninstalador: " + installer +
                              "\ninstalando em segundo plano; o app reabre ao terminar\n");
  EXPECT_EQ(capture(err), "");
  // The installer runs in the background after the call has returned, so its record is awaited for
  // up to 5 s.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  std::string args = slurp(record);
  // The log's name is compared only up to "update-"; what follows is left open.
  std::string log_prefix = "/LOG=" + (data / "tavimo-app/logs/update-").string();
  EXPECT_EQ(args.rfind("/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/NOCANCEL\n/RELAUNCH=1\n" + log_prefix, 0), 0u)
      << args;

  server.route("/latest.json", {404, "gone"});
  std::FILE* out2 = std::tmpfile();
  std::FILE* err2 = std::tmpfile();
  EXPECT_EQ(run_update_cli(false, out2, err2, http), 1);
  EXPECT_EQ(capture(err2).rfind("erro: http: ", 0), 0u);

  setenv("TAVIMO_UPDATE_URL", ("http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json").c_str(), 1);
  core::env_forget_for_tests();
  std::FILE* out3 = std::tmpfile();
  std::FILE* err3 = std::tmpfile();
  EXPECT_EQ(run_update_cli(false, out3, err3, http), 1) << "an http override is refused";
  EXPECT_EQ(capture(err3).rfind("erro: http: ", 0), 0u);
  // The environment belongs to the whole process, so later tests would otherwise inherit a URL
  // whose server is gone.
  unsetenv("TAVIMO_UPDATE_URL");
  unsetenv("XDG_DATA_HOME");
  core::env_forget_for_tests();
  for (auto* f : {out, err, out2, err2, out3, err3}) std::fclose(f);
}

TEST_F(UpdateFixture, ConsoleFlowPrintsRemoteTextsWithoutControlsAndHidesCredentials) {
  // A manifest whose texts try to clear the screen and fake an error line.
  std::string manifest = manifest_json("0.9.1\\u001b[2J\\rerro: falso", server.url("/setup.sh"), sha256_hex("x"), 1);
  // 14 is the length of "runtime":"rt" with its quotes: 9 for the key, 1 for the colon, 4 for the
  // value.
  manifest.replace(manifest.find(R"("runtime":"rt")"), 14, R"("runtime":"rt\u001b]0;t\u0007\nerro: y")");
  server.route("/latest.json", {200, manifest});
  std::string url = server.url("/latest.json");
  url.insert(url.find("://") + 3, "ana:segredo@");
  setenv("TAVIMO_UPDATE_URL", url.c_str(), 1);
  core::env_forget_for_tests();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(run_update_cli(false, out, err, http), 0);
  std::string text = capture(out);
  std::string masked = server.url("/latest.json");
  masked.insert(masked.find("://") + 3, "***@");
  // U+FFFD in UTF-8; one is expected in place of each control character.
  const std::string rep = "\xEF\xBF\xBD";
  EXPECT_NE(text.find("\nmanifesto: " + masked + "\n"), std::string::npos) << text;
  // ESC and CR in the version give one mark each; in the runtime, ESC gives one, and BEL followed
  // by the newline gives the two in a row.
  EXPECT_NE(text.find("\npublicado: 0.9.1" + rep + "[2J" + rep + "erro: falso (runtime rt" + rep + "]0;t" + rep + rep +
                      "erro: y)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("segredo"), std::string::npos);
  EXPECT_EQ(text.find_first_of("\x1b\r\x07"), std::string::npos);
  EXPECT_EQ(text.find("\nerro"), std::string::npos) << "no line of the manifest's making";
  unsetenv("TAVIMO_UPDATE_URL");
  core::env_forget_for_tests();
  std::fclose(out);
  std::fclose(err);
}

#include "platform/pulse_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <system_error>
#include <vector>

#include "platform/pulse_client.hpp"
#include "platform/unique_fd.hpp"

namespace tavimo::platform {
namespace {

constexpr std::chrono::milliseconds kTreeCaptureTick{10};

struct TreeStream {
  std::unique_ptr<PulseRecordStream> stream;
  bool surround = false;
  std::vector<float> pending;  // stereo
};

UniqueFd watch_fd(const TreeCaptureOptions& o) {
  if (o.pidfd >= 0) return UniqueFd(fcntl(o.pidfd, F_DUPFD_CLOEXEC, 0));
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(o.pid), 0)));
}

bool process_ended(const UniqueFd& fd, std::chrono::milliseconds wait) {
  pollfd p{fd.fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

class TreeCaptureRun {
public:
  TreeCaptureRun(TreeCaptureOptions options, TreeCaptureBlocks blocks, std::shared_ptr<std::atomic<bool>> stop)
      : o_(std::move(options)), blocks_(std::move(blocks)), stop_(std::move(stop)) {}

  // None on a clean end (stop flag, or the block consumer refusing).
  std::optional<TreeCaptureEnd> run() {
    UniqueFd process = watch_fd(o_);
    if (process.fd < 0) return TreeCaptureEnd{TreeCaptureEnd::Kind::ProcessEnded, {}};
    auto connection = PulseConnection::connect(o_.client_name, o_.call_timeout);
    if (!connection) return fail(connection.error());
    pulse_ = std::move(*connection);
    while (!stop_->load()) {
      if (process_ended(process, kTreeCaptureTick)) return TreeCaptureEnd{TreeCaptureEnd::Kind::ProcessEnded, {}};
      const PulseChanges changes = pulse_->changes();
      if (!scanned_ || changes.sink_inputs != seen_.sink_inputs || changes.sinks != seen_.sinks || rescan_) {
        seen_ = changes;
        if (auto ok = scan(); !ok) return fail(ok.error());
      }
      if (!deliver()) return std::nullopt;
    }
    return std::nullopt;
  }

private:
  static TreeCaptureEnd fail(std::string text) { return {TreeCaptureEnd::Kind::Failed, std::move(text)}; }

  std::expected<void, std::string> scan() {
    scanned_ = true;
    rescan_ = false;
    auto inputs = pulse_->sink_inputs();
    if (!inputs) return std::unexpected(inputs.error());
    std::optional<std::uint32_t> sink;
    if (!o_.sink.empty()) {
      auto sinks = pulse_->sinks();
      if (!sinks) return std::unexpected(sinks.error());
      for (const auto& s : *sinks)
        if (s.name == o_.sink) sink = s.index;
    }
    std::map<std::uint32_t, bool> wanted;  // index -> recorded in 7.1
    for (const auto& i : *inputs) {
      if (!i.pid || !in_process_tree(*i.pid, o_.pid, o_.parent_of)) continue;
      if (!o_.sink.empty() && (!sink || i.sink != *sink)) continue;
      wanted[i.index] = static_cast<bool>(o_.fold);
    }
    std::erase_if(streams_, [&](const auto& s) { return !wanted.contains(s.first); });
    std::erase_if(unready_, [&](const auto& s) { return !wanted.contains(s.first); });
    for (const auto& [index, surround] : wanted) {
      if (streams_.contains(index)) continue;
      PulseRecordOptions r;
      r.sink_input = index;
      r.surround_7_1 = surround;
      r.stream_name = "tavimo-app capture";
      auto stream = pulse_->record(r);
      if (!stream) {
        if (!pulse_->connected()) return std::unexpected(stream.error());
        // Gone meanwhile, or slow to start: the next tick looks again, for at most `ready_wait`.
        const auto now = std::chrono::steady_clock::now();
        const auto since = unready_.try_emplace(index, now).first->second;
        if (o_.ready_wait.count() > 0 && now - since >= o_.ready_wait) return std::unexpected(o_.ready_text);
        rescan_ = true;
        continue;
      }
      unready_.erase(index);
      streams_.emplace(index, TreeStream{std::move(*stream), surround, {}});
    }
    return {};
  }

  // Sums what every stream has into one block of the longest stream's length.
  bool deliver() {
    std::size_t frames = 0;
    for (auto it = streams_.begin(); it != streams_.end();) {
      auto more = it->second.stream->take_samples();
      if (it->second.surround) {
        o_.fold(more, folded_);
        it->second.pending.insert(it->second.pending.end(), folded_.begin(), folded_.end());
      } else {
        it->second.pending.insert(it->second.pending.end(), more.begin(), more.end());
      }
      if (it->second.stream->failure() && it->second.pending.empty()) {
        it = streams_.erase(it);
        rescan_ = true;
        continue;
      }
      frames = std::max(frames, it->second.pending.size() / channels_);
      ++it;
    }
    if (frames == 0) return true;
    block_.assign(frames * channels_, 0.0f);
    for (auto& [index, s] : streams_) {
      const std::size_t n = std::min(frames, s.pending.size() / channels_) * channels_;
      for (std::size_t i = 0; i < n; ++i) block_[i] += s.pending[i];
      s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return blocks_(block_);
  }

  TreeCaptureOptions o_;
  TreeCaptureBlocks blocks_;
  std::shared_ptr<std::atomic<bool>> stop_;
  static constexpr std::size_t channels_ = 2;
  std::vector<float> folded_;
  std::unique_ptr<PulseConnection> pulse_;
  std::map<std::uint32_t, TreeStream> streams_;
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> unready_;  // streams that did not start yet
  std::vector<float> block_;
  PulseChanges seen_;
  bool scanned_ = false;
  bool rescan_ = false;
};

}  // namespace

bool in_process_tree(std::uint32_t pid, std::uint32_t target, const ParentLookup& parent_of) {
  for (int i = 0; i <= 64; ++i) {
    if (pid == target) return true;
    if (pid <= 1 || !parent_of) return false;
    auto parent = parent_of(pid);
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

std::expected<std::unique_ptr<PulseTreeCapture>, std::string> PulseTreeCapture::start(TreeCaptureOptions options,
                                                                                      TreeCaptureBlocks blocks) {
  std::unique_ptr<PulseTreeCapture> capture(new PulseTreeCapture());
  auto [sender, receiver] = core::make_channel<TreeCaptureEnd>(1);
  capture->ends_ = std::move(receiver);
  try {
    capture->thread_ = std::thread([run = std::make_shared<TreeCaptureRun>(std::move(options), std::move(blocks), capture->stop_),
                                    sender = std::move(sender)]() mutable {
      if (auto end = run->run()) (void)sender.try_send(std::move(*end));
      run.reset();  // streams, connection and the consumer go before the channel closes
      sender.reset();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return capture;
}

PulseTreeCapture::~PulseTreeCapture() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tavimo::platform

#pragma once
// A mixer stage without GStreamer: records what the thread asked of it.
#include <atomic>
#include <memory>
#include <vector>

#include "app/audio_mixer/mixer.hpp"

namespace tavimo::audio_mixer::test {

// The fields are atomic because the mixer's thread writes them while the test reads them.
struct StageRecord {
  std::atomic<int> reconciles{0};
  std::atomic<int> polls{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> destroyed{false};
};

class FakeStage final : public MixerStage {
public:
  explicit FakeStage(std::shared_ptr<StageRecord> record) : record_(std::move(record)) {}
  ~FakeStage() override { record_->destroyed = true; }
  void reconcile(const MixerRequest&, std::span<const AudioApp>, core::Instant) override { ++record_->reconciles; }
  void poll_bus() override { ++record_->polls; }
  MixerLevels levels() const override { return levels_; }
  void stop() override { record_->stopped = true; }
  void routes_sent(SurroundRoutes) override {}
  MixerLevels levels_;

private:
  std::shared_ptr<StageRecord> record_;
};

// The lambda holds its own share of the record, so the flags stay readable after the stage is
// destroyed.
inline MixerBuilder fake_builder(std::shared_ptr<StageRecord> record) {
  return [record](MixerBuild) -> std::expected<std::unique_ptr<MixerStage>, std::string> {
    return std::make_unique<FakeStage>(record);
  };
}

}  // namespace tavimo::audio_mixer::test

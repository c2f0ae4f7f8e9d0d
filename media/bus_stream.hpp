#pragma once
// A pipeline's bus messages moved off the bus by a synchronous handler into the reader's own queue, so
// neither the posting thread nor the reader touches the bus's wake-up descriptor.
#include <functional>
#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;

namespace tavimo::media {

class BusStream {
public:
  // `wake` runs on the posting thread after each message; empty: the reader polls.
  BusStream(GstElement* pipeline, std::function<void()> wake);
  ~BusStream();
  BusStream(const BusStream&) = delete;
  BusStream& operator=(const BusStream&) = delete;

  bool attached() const { return state_ != nullptr; }
  // The oldest message (the caller owns the reference), or none.
  GstMessage* try_receive();

  struct State;

private:
  std::shared_ptr<State> state_;
  void* weak_bus_ = nullptr;  // GWeakRef: the stream never keeps the bus alive
};

}  // namespace tavimo::media

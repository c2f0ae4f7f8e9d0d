/*
 * Queues a GStreamer pipeline's bus messages for a reader that fetches them with try_receive().
 * The constructor installs forward_message() as the bus's sync handler, which pushes each posted
 * message into the shared State and then calls wake. The handler owns its own shared_ptr to State,
 * so the queue outlives the stream if the handler is still installed.
 */
#include "media/bus_stream.hpp"

#include <gst/gst.h>

#include <deque>
#include <mutex>

namespace tavimo::media {

struct BusStream::State {
  std::mutex mutex;
  std::deque<GstMessage*> messages;
  std::function<void()> wake;
  // Messages nobody fetched still hold the reference the queue took over.
  ~State() {
    for (GstMessage* m : messages) gst_message_unref(m);
  }
  void push(GstMessage* message) {
    {
      std::lock_guard lock(mutex);
      messages.push_back(message);
    }
    // Called after the lock is released, so wake may itself call try_receive() without
    // deadlocking.
    if (wake) wake();
  }
};

namespace {

GstBusSyncReply forward_message(GstBus*, GstMessage* message, gpointer data) {
  // A handler that drops a message owns it: the queue takes the posted reference.
  (*static_cast<std::shared_ptr<BusStream::State>*>(data))->push(message);
  return GST_BUS_DROP;
}

void delete_state(gpointer data) { delete static_cast<std::shared_ptr<BusStream::State>*>(data); }

}  // namespace

BusStream::BusStream(GstElement* pipeline, std::function<void()> wake) {
  GstBus* bus = gst_element_get_bus(pipeline);
  if (bus == nullptr) return;
  state_ = std::make_shared<State>();
  state_->wake = std::move(wake);
  {
    // Held while the handler goes in and the waiting messages move over, so the order is kept.
    std::lock_guard lock(state_->mutex);
    gst_bus_set_sync_handler(bus, forward_message, new std::shared_ptr<State>(state_), delete_state);
    while (GstMessage* message = gst_bus_pop(bus)) state_->messages.push_back(message);
  }
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, bus);
  weak_bus_ = weak;
  gst_object_unref(bus);
}

BusStream::~BusStream() {
  if (weak_bus_ == nullptr) return;
  auto* weak = static_cast<GWeakRef*>(weak_bus_);
  // Yields a strong reference, or null once the bus is gone. Removing the handler also frees its
  // shared_ptr through delete_state().
  if (auto* bus = static_cast<GstBus*>(g_weak_ref_get(weak))) {
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }
  g_weak_ref_clear(weak);
  delete weak;
}

GstMessage* BusStream::try_receive() {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->mutex);
  if (state_->messages.empty()) return nullptr;
  GstMessage* message = state_->messages.front();
  state_->messages.pop_front();
  return message;
}

}  // namespace tavimo::media

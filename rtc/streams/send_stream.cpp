/*
 * Reports the queued byte total and, unless the queue is empty, its front entry's queuing time.
 */
#include "rtc/streams/send_stream.hpp"

namespace tavimo::rtc {

SendQueueState SendStream::send_queue_state() const {
  SendQueueState s;
  s.queued_bytes = queued_bytes_;
  if (!queue_.empty()) s.oldest = queue_.front().queued_at;
  return s;
}

}  // namespace tavimo::rtc

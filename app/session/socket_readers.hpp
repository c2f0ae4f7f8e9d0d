#pragma once
// The tasks that receive on a peer's UDP sockets and hand every datagram, tagged with its leg, to the
// room loop's datagram queue.
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/session/loop_queue.hpp"
#include "app/session/state_names.hpp"
#include "client/peer/udp_socket.hpp"
#include "rtc/net/address.hpp"

namespace tavimo::session {

inline constexpr std::size_t kDatagramQueue = 1024;
// Large enough for any UDP datagram the peers exchange (a smaller buffer would cut them silently).
inline constexpr std::size_t kReaderBufferBytes = 65536;
// A reader takes what waits with one recvmmsg of up to 32 datagrams (each up to a jumbo frame; a longer
// one is cut and dropped) before it waits for the socket again; that wait reads up to kReaderBufferBytes.
inline constexpr std::size_t kReaderBatch = 32;
inline constexpr std::size_t kReaderSlotBytes = 9216;

struct Datagram {
  Leg leg;
  std::vector<std::uint8_t> bytes;  // exactly what was received; may be empty
  rtc::SocketAddress from;
};

using DatagramQueue = SharedLoopQueue<Datagram>;

// Hands up to `most` of the waiting datagrams to `route`, in order; how many it took.
template <class Route>
std::size_t take_datagram_batch(LoopQueue<Datagram>& datagrams, std::size_t most, Route&& route) {
  std::size_t taken = 0;
  for (; taken < most; ++taken) {
    auto d = datagrams.try_pop();
    if (!d) break;
    route(std::move(*d));
  }
  return taken;
}

// The reader tasks of one peer, in socket order. Dropping the set (or abort) ends them at their next wait.
class SocketReaders {
public:
  SocketReaders() = default;
  SocketReaders(SocketReaders&&) noexcept = default;
  SocketReaders& operator=(SocketReaders&& other) noexcept {
    if (this != &other) {
      abort();
      signals_ = std::move(other.signals_);
    }
    return *this;
  }
  ~SocketReaders() { abort(); }

  void abort() {
    for (auto& s : signals_) s->emit(boost::asio::cancellation_type::terminal);
    signals_.clear();
  }
  std::size_t size() const { return signals_.size(); }
  void add(std::shared_ptr<boost::asio::cancellation_signal> signal) { signals_.push_back(std::move(signal)); }

private:
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals_;
};

// One reader per socket on the calling thread's event loop (the session thread).
SocketReaders spawn_socket_readers(const boost::asio::any_io_executor& executor,
                                   std::vector<client::UdpSocketHandle> sockets, Leg leg, DatagramQueue datagrams);

}  // namespace tavimo::session

#pragma once
// The datagrams waiting on a UDP socket, read with one recvmmsg into fixed slots.
#include <boost/asio/ip/udp.hpp>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavimo::client {

class UdpBatch {
public:
  UdpBatch(std::size_t count, std::size_t slot_bytes);
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // Reads what waits, up to `count` datagrams, without blocking; 0 when nothing waits (or on an error, which
  // the next blocking read reports).
  std::size_t read(int fd);
  // The i-th datagram of the last read: its bytes, whether it was longer than a slot (so cut), its sender.
  std::span<const std::uint8_t> bytes(std::size_t i) const;
  bool truncated(std::size_t i) const { return (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  boost::asio::ip::udp::endpoint sender(std::size_t i) const;

private:
  std::size_t slot_bytes_;
  std::vector<std::uint8_t> slots_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_storage> from_;
};

}  // namespace tavimo::client

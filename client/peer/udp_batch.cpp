/*
 * Receives a burst of datagrams with one system call into memory laid out once by the constructor.
 * The message headers point into the slot, vector and address arrays, so none of these may be
 * resized afterwards. Each read overwrites the previous one, and spans from bytes() show the new
 * content from then on.
 */
#include "client/peer/udp_batch.hpp"

#include <cstring>

namespace tavimo::client {

UdpBatch::UdpBatch(std::size_t count, std::size_t slot_bytes)
    : slot_bytes_(slot_bytes), slots_(count * slot_bytes), messages_(count), vectors_(count), from_(count) {
  for (std::size_t i = 0; i < count; ++i) {
    // With 1500-byte slots, datagram 2 starts at byte 3000.
    vectors_[i] = {slots_.data() + i * slot_bytes, slot_bytes};
    messages_[i].msg_hdr.msg_iov = &vectors_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    messages_[i].msg_hdr.msg_name = &from_[i];
  }
}

std::size_t UdpBatch::read(int fd) {
  // The kernel writes the lengths and flags back: only those are set again.
  for (auto& m : messages_) {
    // An input as well as an output: left at the length of a previous IPv4 sender, it would cut a
    // later IPv6 address short.
    m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    m.msg_hdr.msg_flags = 0;
    m.msg_len = 0;
  }
  const int n = ::recvmmsg(fd, messages_.data(), static_cast<unsigned>(messages_.size()), MSG_DONTWAIT, nullptr);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::span<const std::uint8_t> UdpBatch::bytes(std::size_t i) const {
  return {slots_.data() + i * slot_bytes_, messages_[i].msg_len};
}

boost::asio::ip::udp::endpoint UdpBatch::sender(std::size_t i) const {
  boost::asio::ip::udp::endpoint endpoint;
  const socklen_t length = messages_[i].msg_hdr.msg_namelen;
  if (length <= endpoint.capacity()) {
    std::memcpy(endpoint.data(), &from_[i], length);
    endpoint.resize(length);
  }
  return endpoint;
}

}  // namespace tavimo::client

/*
 * Sends datagrams between two real loopback sockets and checks what UdpBatch::read collects from
 * the receiver. One read takes the datagrams that already wait, up to the number of slots, and the
 * slots are then examined by index for bytes, sender and truncation. A later read fills the same
 * slots again from index 0.
 */
#include "client/peer/udp_batch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>
#include <vector>

namespace tavimo::client {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class UdpBatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    receiver.open(udp::v4());
    receiver.bind({asio::ip::address_v4::loopback(), 0});
    sender.open(udp::v4());
    sender.bind({asio::ip::address_v4::loopback(), 0});
  }
  void send(const std::string& text) { sender.send_to(asio::buffer(text), receiver.local_endpoint()); }

  // Must stay above the sockets: members are built in declaration order and destroyed in reverse,
  // and both sockets need a live context.
  asio::io_context io;
  udp::socket receiver{io};
  udp::socket sender{io};
};

TEST_F(UdpBatchTest, ReadsWhatWaitsWithItsSenderAndMarksWhatASlotCuts) {
  // Four slots of eight bytes: the 17 characters of "longer than eight" keep their first eight,
  // "longer t", and set the cut mark.
  UdpBatch batch(4, 8);
  EXPECT_EQ(batch.read(receiver.native_handle()), 0u) << "nothing waits: no block";
  send("one");
  send("longer than eight");
  send("three");
  ASSERT_EQ(batch.read(receiver.native_handle()), 3u);
  EXPECT_EQ(std::string(batch.bytes(0).begin(), batch.bytes(0).end()), "one");
  EXPECT_FALSE(batch.truncated(0));
  EXPECT_TRUE(batch.truncated(1));
  EXPECT_EQ(std::string(batch.bytes(1).begin(), batch.bytes(1).end()), "longer t");
  EXPECT_EQ(std::string(batch.bytes(2).begin(), batch.bytes(2).end()), "three");
  EXPECT_FALSE(batch.truncated(2));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(batch.sender(i), sender.local_endpoint());
  // A second read starts over: the cut mark and lengths are those of the new datagrams.
  send("four and more");
  send("5");
  ASSERT_EQ(batch.read(receiver.native_handle()), 2u);
  EXPECT_TRUE(batch.truncated(0));
  EXPECT_FALSE(batch.truncated(1));
  EXPECT_EQ(batch.bytes(1).size(), 1u);
}

TEST_F(UdpBatchTest, ABatchTakesAtMostItsCount) {
  UdpBatch batch(2, 16);
  for (const char* text : {"a", "b", "c"}) send(text);
  EXPECT_EQ(batch.read(receiver.native_handle()), 2u);
  // The third datagram stayed queued in the socket when the two slots were full, so the second
  // read finds it in slot 0.
  ASSERT_EQ(batch.read(receiver.native_handle()), 1u);
  EXPECT_EQ(batch.bytes(0)[0], 'c');
}

}  // namespace
}  // namespace tavimo::client

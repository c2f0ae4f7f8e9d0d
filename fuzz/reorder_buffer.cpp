// Bytes drive a reorder buffer: packets of one or two SSRCs around a moving sequence number, short
// packets, clock steps and releases. Only pushed packets come out, each once and never copied.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "app/decode/common/reorder_buffer.hpp"
#include "app/decode/common/rtp_packet.hpp"

using tavimo::decode::ReorderBuffer;
using tavimo::decode::RtpBytes;

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool more() const { return pos < size; }
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  ReorderBuffer buffer((in.byte() & 1) != 0);
  tavimo::core::Instant now{std::chrono::seconds{1}};
  std::uint16_t seq = static_cast<std::uint16_t>(in.byte() << 8 | in.byte());
  std::set<const std::uint8_t*> inside;  // data pointers of packets pushed and not yet out
  std::vector<RtpBytes> out;
  std::size_t pushes = 0;
  tavimo::core::Instant latest = now;  // the clock may step back; the final release must pass every arrival

  auto take = [&](const RtpBytes& sent_short) {
    for (const RtpBytes& p : out) {
      if (p.size() < 4) {
        check(p == sent_short);
        continue;
      }
      check(inside.erase(p.data()) == 1);
    }
  };
  // A pushed packet is held, given out, or dropped (late or a duplicate); nothing else disappears.
  auto push = [&](RtpBytes p) {
    const std::size_t held_before = buffer.held_count();
    const std::uint8_t* id = p.data();
    const bool tracked = p.size() >= 4;
    const RtpBytes short_copy = tracked ? RtpBytes{} : p;
    if (tracked) inside.insert(id);
    buffer.push(std::move(p), now, out);
    const std::size_t given = out.size();
    take(short_copy);
    if (!tracked) {
      check(given == 1 && buffer.held_count() == held_before);
    } else if (held_before + 1 != buffer.held_count() + given) {
      check(held_before == buffer.held_count() + given);
      check(inside.erase(id) == 1);
    }
    out.clear();
    ++pushes;
  };

  while (in.more() && pushes < 20000) {
    const std::uint8_t op = in.byte();
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {  // a packet near the current number
        seq = static_cast<std::uint16_t>(seq + static_cast<std::int8_t>(in.byte()));
        const std::uint32_t ssrc = (op & 0x80) ? 0xBBBB : 0xAAAA;
        const std::uint8_t payload[] = {op, 0};
        push(tavimo::decode::build_rtp_packet(96, false, seq, 0, ssrc, payload));
        break;
      }
      case 3: {  // a far jump, repeated packets of a run
        seq = static_cast<std::uint16_t>(seq + (in.byte() << 8 | in.byte()));
        const std::uint8_t count = in.byte() & 0x3F;
        for (std::uint8_t i = 0; i < count; ++i) {
          push(tavimo::decode::build_rtp_packet(96, false, static_cast<std::uint16_t>(seq + i * 2), 0, 0xAAAA, {}));
        }
        break;
      }
      case 4: {  // a short or headerless packet of raw bytes
        RtpBytes p(in.byte() % 14);
        for (auto& b : p) b = in.byte();
        push(std::move(p));
        break;
      }
      case 5:
        now += std::chrono::milliseconds{in.byte()};
        break;
      case 6:  // long steps, and short ones back: arrivals need not come in clock order
        if (op & 0x80) {
          now -= std::chrono::milliseconds{in.byte() % 16};
        } else {
          now += std::chrono::milliseconds{in.byte() * 10};
        }
        break;
      case 7:
        buffer.release(now, out);
        take({});
        out.clear();
        break;
    }
    if (now > latest) latest = now;
    check(buffer.held_count() <= ReorderBuffer::kMaxHeld + 1);
    check(buffer.held_count() == inside.size());
    check(buffer.next_deadline().has_value() == (buffer.held_count() > 0));
  }
  buffer.release(latest + std::chrono::seconds{1}, out);
  take({});
  check(inside.empty());
  return 0;
}

/*
 * Checks a sorted ring of key and slot pairs against std::map. The first test applies the same
 * pseudo-random inserts and erases to both, compares lookups along the way and the whole content
 * now and then. The second pins down lookups below, between and above a few known keys, and on an
 * empty ring.
 */
#include "app/decode/common/key_ring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>

namespace tavimo::decode::detail {
namespace {

// The ring must hold what an ordered map holds after any run of inserts and erases.
void expect_same(const KeyRing& ring, const std::map<std::uint64_t, std::uint32_t>& model) {
  // ASSERT leaves this helper on a size mismatch, so the loop does not index past the end of the
  // ring.
  ASSERT_EQ(ring.size(), model.size());
  std::size_t i = 0;
  for (const auto& [key, slot] : model) {
    EXPECT_EQ(ring[i].key, key) << i;
    EXPECT_EQ(ring[i].slot, slot) << i;
    ++i;
  }
}

TEST(KeyRing, FollowsAnOrderedMapThroughWrapsAndGrowth) {
  struct Case {
    const char* name;
    std::uint64_t key_range;  // small ranges hit duplicates and inner positions often
    int ends_bias;            // percent of operations at either end
  } cases[] = {{"mostly in order", 1u << 30, 90}, {"random", 1u << 30, 0}, {"crowded", 64, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed seed repeats the same operations on each run, so a failing step can be reproduced.
    std::mt19937_64 rng(7);
    KeyRing ring(16);
    std::map<std::uint64_t, std::uint32_t> model;
    std::uint64_t next = 1000;
    for (std::uint32_t step = 0; step < 20000; ++step) {
      bool at_end = static_cast<int>(rng() % 100) < c.ends_bias;
      // 52 inserts to 48 erases per hundred steps let the content grow slowly, by up to about 800
      // entries over 20000 steps.
      if (rng() % 100 < 52 || model.empty()) {
        std::uint64_t key = at_end ? (next += 1 + rng() % 5) : rng() % c.key_range;
        auto [index, added] = ring.insert(key, step);
        // try_emplace leaves the value of an existing key alone, the same rule the ring must
        // follow for its slot.
        auto [it, model_added] = model.try_emplace(key, step);
        ASSERT_EQ(added, model_added);
        EXPECT_EQ(ring[index].key, key);
        EXPECT_EQ(ring[index].slot, it->second) << "a key already held keeps its slot";
      } else {
        std::size_t index = at_end ? (rng() % 2 ? 0 : ring.size() - 1) : rng() % ring.size();
        // The model goes first, because the key is read from the ring entry that the next line
        // removes.
        model.erase(ring[index].key);
        ring.erase(index);
      }
      // Lookups of held and missing keys, near either end and inside.
      if (!model.empty()) {
        // Gives a held key less one, itself, or plus one. For key 0 less one the unsigned value
        // wraps to the maximum, a probe past the end.
        std::uint64_t probe = ring[rng() % ring.size()].key + rng() % 3 - 1;
        auto found = ring.find(probe);
        auto it = model.find(probe);
        ASSERT_EQ(found.has_value(), it != model.end()) << probe;
        if (found) {
          EXPECT_EQ(ring[*found].slot, it->second);
        }
        EXPECT_EQ(ring.lower_bound(probe), static_cast<std::size_t>(std::distance(model.begin(), model.lower_bound(probe))));
      }
      // The full comparison is linear in the size, so it runs only at 21 of the 20000 steps.
      if (step % 997 == 0) expect_same(ring, model);
    }
    expect_same(ring, model);
  }
}

TEST(KeyRing, LookupsAtTheEdges) {
  KeyRing ring;
  EXPECT_EQ(ring.lower_bound(5), 0u);
  EXPECT_FALSE(ring.find(5));
  // Inserted out of order, so the indexes checked below also show the sorting.
  for (std::uint64_t k : {30, 10, 20}) ring.insert(k, static_cast<std::uint32_t>(k));
  EXPECT_EQ(ring.lower_bound(0), 0u);
  EXPECT_EQ(ring.lower_bound(10), 0u);
  EXPECT_EQ(ring.lower_bound(11), 1u);
  EXPECT_EQ(ring.lower_bound(30), 2u);
  EXPECT_EQ(ring.lower_bound(31), 3u) << "past the largest key";
  EXPECT_EQ(ring.find(20), 1u);
  EXPECT_FALSE(ring.find(25));
  EXPECT_EQ(ring.front().key, 10u);
  EXPECT_EQ(ring.back().key, 30u);
}

}  // namespace
}  // namespace tavimo::decode::detail

/*
 * Replays open and close events against a pair of channel slots and compares each slot's id and
 * open flag at the end. Slot 0 answers to the label "control" and slot 1 to "control-lossy". Ids
 * arrive either up front through assign, as from an offer, or from the first open event with a
 * matching label. A separate test covers lookups by id and by slot.
 */
#include "client/peer/data_channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavimo::client {
namespace {

struct Event {
  bool open;  // else close
  std::uint16_t id;
  // Left empty for a close, which is matched by id alone.
  std::string label;
};

struct ChannelCase {
  std::string name;
  bool offered;  // ids 1 ("control") and 3 ("control-lossy") assigned by an offer
  std::vector<Event> events;
  ChannelSlot slot0, slot1;
};

// Labels match by exact case, so "Control" is ignored. A slot keeps the id it has: after 4 opens
// as "control", 8 with the same label changes nothing. An id held by one slot is not given to the
// other. Closing clears the open flag but keeps the id, which lets the channel reopen.
const std::vector<ChannelCase> kChannelCases = {
    {"nothing", false, {}, {}, {}},
    {"offered_not_open", true, {}, {1, false}, {3, false}},
    {"offered_then_opened", true, {{true, 1, "control"}, {true, 3, "control-lossy"}}, {1, true}, {3, true}},
    {"answerer_learns_ids_from_open", false, {{true, 4, "control"}, {true, 6, "control-lossy"}}, {4, true}, {6, true}},
    {"other_labels_change_nothing", false, {{true, 2, "chat"}, {true, 5, "Control"}}, {}, {}},
    {"other_label_for_a_known_id_changes_nothing", true, {{true, 1, "files"}}, {1, false}, {3, false}},
    {"second_open_of_a_taken_label_keeps_the_first", false,
     {{true, 4, "control"}, {true, 8, "control"}}, {4, true}, {}},
    {"slot_one_id_never_moves_to_slot_zero", false,
     {{true, 6, "control-lossy"}, {true, 6, "control"}}, {}, {6, true}},
    {"slot_zero_id_is_not_copied_to_slot_one", false,
     {{true, 4, "control"}, {true, 4, "control-lossy"}}, {4, true}, {}},
    {"close_then_reopen", true,
     {{true, 1, "control"}, {true, 3, "control-lossy"}, {false, 1, ""}, {true, 1, "control"}}, {1, true}, {3, true}},
    {"close_marks_only_that_id", true,
     {{true, 1, "control"}, {true, 3, "control-lossy"}, {false, 3, ""}, {false, 9, ""}}, {1, true}, {3, false}},
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class DataChannelsTable : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(DataChannelsTable, Slots) {
  const auto& c = GetParam();
  DataChannels channels;
  // Runs before the events, and gives the slots ids without marking them open.
  if (c.offered) channels.assign(1, 3);
  for (const auto& e : c.events) {
    if (e.open) channels.on_open(e.id, e.label);
    else channels.on_close(e.id);
  }
  EXPECT_EQ(channels.slots[0], c.slot0);
  EXPECT_EQ(channels.slots[1], c.slot1);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(DataChannels, DataChannelsTable, ::testing::ValuesIn(kChannelCases),
                         [](const auto& info) { return info.param.name; });

// The kind follows from the assigned id even before the channel opens, whereas open_id needs the
// open event too.
TEST(PeerDataChannels, KindAndOpenId) {
  DataChannels channels;
  channels.assign(1, 3);
  EXPECT_EQ(channels.kind(1), ChannelKind::Control);
  EXPECT_EQ(channels.kind(3), ChannelKind::ControlLossy);
  EXPECT_EQ(channels.kind(2), ChannelKind::Other);
  // Slot 1 before its open event is not writable.
  channels.on_open(1, "control");
  EXPECT_EQ(channels.open_id(0), std::optional<std::uint16_t>(1));
  EXPECT_EQ(channels.open_id(1), std::nullopt);
  // A slot number past the last one gives nothing.
  EXPECT_EQ(channels.open_id(2), std::nullopt);
}

}  // namespace
}  // namespace tavimo::client

/*
 * Checks the lookups into one shared key table: by scan code and E0 flag, by X keycode, by code
 * name, by evdev number and by virtual key. Fixed samples pin single rows, and a walk over the
 * whole table shows that lookups lead back to the row they came from. Lookups return pointers into
 * the table, with null for no match.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "platform/key_table.hpp"

namespace tavimo::platform {
namespace {

TEST(KeyTable, ScanCodesToXKeycodes) {
  struct Case {
    std::uint16_t scan;
    bool e0;
    std::uint8_t keycode;
    std::string_view code;
  };
  // The flag is part of the lookup: scan 0x1D is ControlLeft (37) without it and ControlRight
  // (105) with it. 0xE11D is Pause either way, and scan 0x46 with the flag finds a row that has a
  // keycode but an empty code.
  for (const Case& c : {Case{0x1E, false, 38, "KeyA"}, Case{0x1D, true, 105, "ControlRight"},
                        Case{0x1D, false, 37, "ControlLeft"}, Case{0x48, true, 111, "ArrowUp"},
                        Case{0x48, false, 80, "Numpad8"}, Case{0x45, false, 77, "NumLock"},
                        Case{0x44, false, 76, "F10"}, Case{0x76, false, 202, "F24"}, Case{0x46, false, 78, "ScrollLock"},
                        Case{0x46, true, 127, ""}, Case{0xE11D, false, 127, "Pause"}, Case{0xE11D, true, 127, "Pause"},
                        Case{0x38, true, 108, "AltRight"}, Case{0x5B, true, 133, "MetaLeft"}}) {
    const KeyRow* row = key_by_scan(c.scan, c.e0);
    ASSERT_NE(row, nullptr) << std::hex << c.scan << ' ' << c.e0;
    EXPECT_EQ(x_keycode(*row), c.keycode) << std::hex << c.scan;
    EXPECT_EQ(row->code, c.code) << std::hex << c.scan;
  }
  EXPECT_EQ(key_by_scan(0x1E, true), nullptr);
  EXPECT_EQ(key_by_scan(0x7F, false), nullptr);
  EXPECT_EQ(key_by_x_keycode(3), nullptr);
}

TEST(KeyTable, EveryRowIsFoundAgainByItsOwnKeys) {
  std::set<std::pair<std::uint16_t, bool>> scans;
  std::set<std::string_view> codes;
  for (const KeyRow& row : key_table()) {
    // insert reports false in second for a duplicate, so two rows sharing a scan code and flag
    // fail here.
    EXPECT_TRUE(scans.insert({row.scan, row.e0}).second) << row.code;
    // Comparing addresses, not contents, proves that the lookup returns this very row.
    EXPECT_EQ(key_by_scan(row.scan, row.e0), &row) << row.code;
    // Rows without a code cannot be found by name, since key_by_code gives null for an empty
    // string, and several of them would count as duplicates.
    if (row.code.empty()) continue;
    EXPECT_TRUE(codes.insert(row.code).second) << row.code;
    EXPECT_EQ(key_by_code(row.code), &row);
    EXPECT_EQ(key_by_evdev(row.evdev), &row) << row.code;
  }
}

TEST(KeyTable, CodesAndVirtualKeys) {
  // Names match without regard to case, as both spellings must give the same row.
  EXPECT_EQ(key_by_code("f10"), key_by_code("F10"));
  EXPECT_EQ(key_by_code("KEYA")->scan, 0x1E);
  EXPECT_EQ(key_by_code(""), nullptr);
  EXPECT_EQ(key_by_code("Foo"), nullptr);
  EXPECT_EQ(key_by_virtual_key(0x79)->scan, 0x44);               // VK_F10
  EXPECT_EQ(key_by_virtual_key(0x41)->scan, 0x1E);               // 'A'
  EXPECT_EQ(key_by_virtual_key(0x0D)->code, "Enter");            // the main Enter before the keypad's
  EXPECT_EQ(key_by_virtual_key(0x03)->scan, 0x46);               // VK_CANCEL: Ctrl+Break
  EXPECT_TRUE(key_by_virtual_key(0x03)->e0);
  EXPECT_EQ(key_by_virtual_key(0xFF), nullptr);
}

}  // namespace
}  // namespace tavimo::platform

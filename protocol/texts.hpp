/*
 * Keeps fixed texts as string_view constants over static storage, so a view can be held for as
 * long as the program runs, while an API that returns std::string has to copy, as
 * RoomIdError::message does.
 */
#pragma once
// Texts of the wire protocol shown to users or written into logs.
#include <string_view>

namespace tavimo::protocol::texts {

// The 64 and the character set are written out by hand, so they must change together with
// kRoomIdMaxLength and the loop in validate_room_id.
inline constexpr std::string_view kRoomIdError = "room_id must be 1..=64 chars of [A-Za-z0-9_-]";

// ColorSpec::describe
inline constexpr std::string_view kColorNotGiven = "não informado";
inline constexpr std::string_view kColorSeparator = " · ";
inline constexpr std::string_view kTransferUnknown = "transferência ?";
inline constexpr std::string_view kTransferSdr = "SDR";
inline constexpr std::string_view kTransferPq = "HDR10";
inline constexpr std::string_view kTransferHlg = "HLG";
inline constexpr std::string_view kTransferLinear = "linear";
inline constexpr std::string_view kPrimariesUnknown = "primárias ?";
inline constexpr std::string_view kPrimariesBt709 = "BT.709";
inline constexpr std::string_view kPrimariesBt2020 = "BT.2020";
inline constexpr std::string_view kDepthUnknown = "profundidade ?";
inline constexpr std::string_view kDepthEight = "8 bits";
inline constexpr std::string_view kDepthTen = "10 bits";

// Debug texts
inline constexpr std::string_view kMasked = "***";

}  // namespace tavimo::protocol::texts

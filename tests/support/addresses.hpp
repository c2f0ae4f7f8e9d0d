#pragma once
// Addresses from their text form, for tests that write them literally.
#include <string_view>

#include "rtc/net/address.hpp"

namespace tavimo::test {

inline rtc::IpAddress ip(std::string_view text) { return *rtc::IpAddress::parse(text); }
inline rtc::SocketAddress addr(std::string_view text) { return *rtc::SocketAddress::parse(text); }

}  // namespace tavimo::test

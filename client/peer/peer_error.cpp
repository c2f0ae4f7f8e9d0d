/*
 * Renders a PeerError by its kind; the last return covers a value outside the enumerators.
 */
#include "client/peer/peer_error.hpp"

namespace tavimo::client {

std::string PeerError::to_string() const {
  switch (kind) {
    case Kind::Io: return "io: " + io.message();
    case Kind::Rtc: return "rtc: " + text;
    case Kind::Unexpected: return text;
  }
  return text;
}

}  // namespace tavimo::client

/*
 * Converts SDP setup values between text and enum, picks the answer to an offered value, and
 * resolves the two sides' values to the local DTLS role.
 */
#include "rtc/dtls/setup_role.hpp"

namespace tavimo::rtc {

// The match is exact and case-sensitive; any other text, such as holdconn, gives nullopt.
std::optional<SetupRole> parse_setup_role(std::string_view text) {
  if (text == "actpass") return SetupRole::ActPass;
  if (text == "active") return SetupRole::Active;
  if (text == "passive") return SetupRole::Passive;
  return std::nullopt;
}

const char* to_string(SetupRole role) {
  switch (role) {
    case SetupRole::ActPass: return "actpass";
    case SetupRole::Active: return "active";
    case SetupRole::Passive: return "passive";
  }
  return "actpass";
}

SetupRole answer_setup(SetupRole offered) {
  return offered == SetupRole::Active ? SetupRole::Passive : SetupRole::Active;
}

std::expected<DtlsRole, std::string> dtls_role(SetupRole local, SetupRole remote) {
  if (local == SetupRole::ActPass && remote == SetupRole::ActPass) {
    return std::unexpected("both sides offered setup actpass");
  }
  if (local == remote) return std::unexpected(std::string("both sides chose setup ") + to_string(local));
  if (local == SetupRole::Active) return DtlsRole::Client;
  if (local == SetupRole::Passive) return DtlsRole::Server;
  // Here local is actpass and remote is not, since equal values were refused above. A remote
  // active makes this side the server.
  return remote == SetupRole::Active ? DtlsRole::Server : DtlsRole::Client;
}

}  // namespace tavimo::rtc

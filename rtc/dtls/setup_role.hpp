#pragma once
// Which side of the DTLS handshake a connection takes, from the SDP setup attributes (RFC 8842).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavimo::rtc {

enum class SetupRole { ActPass, Active, Passive };
enum class DtlsRole { Client, Server };

std::optional<SetupRole> parse_setup_role(std::string_view text);
const char* to_string(SetupRole role);

// The setup an answerer puts in its answer to an offer's setup: actpass and passive are met with
// active, active with passive.
SetupRole answer_setup(SetupRole offered);

// The local DTLS role once both sides' setup values are known. Active is the client, passive the
// server; an actpass side takes the opposite of the other's choice. actpass on both sides, or the
// same choice on both, cannot be resolved.
std::expected<DtlsRole, std::string> dtls_role(SetupRole local, SetupRole remote);

}  // namespace tavimo::rtc

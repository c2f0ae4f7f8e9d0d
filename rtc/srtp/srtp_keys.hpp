#pragma once
// The SRTP protection profiles DTLS-SRTP negotiates (RFC 5764, RFC 7714) and the keys it exports.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavimo::rtc {

enum class SrtpProfile {
  AeadAes128Gcm,    // SRTP_AEAD_AES_128_GCM, 0x0007
  Aes128CmSha1_80,  // SRTP_AES128_CM_SHA1_80, 0x0001
};

std::optional<SrtpProfile> srtp_profile_from_id(std::uint16_t id);
std::uint16_t srtp_profile_id(SrtpProfile profile);
const char* to_string(SrtpProfile profile);
std::size_t srtp_key_length(SrtpProfile profile);
std::size_t srtp_salt_length(SrtpProfile profile);

// Keys in the direction they are used: local protects what this side sends, remote unprotects what it
// receives.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
  std::vector<std::uint8_t> local_key, local_salt;
  std::vector<std::uint8_t> remote_key, remote_salt;
};

// Splits exported keying material (client key, server key, client salt, server salt) for one side.
std::optional<SrtpKeys> split_srtp_keying_material(SrtpProfile profile, const std::vector<std::uint8_t>& material,
                                                   bool is_client);

}  // namespace tavimo::rtc

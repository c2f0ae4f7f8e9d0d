/*
 * Maps the two supported SRTP profiles to their wire ids, names and key sizes, and cuts exported
 * DTLS keying material into local and remote keys. The split takes its offsets from the length
 * functions, so those must agree with the chosen profile.
 */
#include "rtc/srtp/srtp_keys.hpp"

namespace tavimo::rtc {

std::optional<SrtpProfile> srtp_profile_from_id(std::uint16_t id) {
  if (id == 0x0007) return SrtpProfile::AeadAes128Gcm;
  if (id == 0x0001) return SrtpProfile::Aes128CmSha1_80;
  return std::nullopt;
}

std::uint16_t srtp_profile_id(SrtpProfile profile) {
  // Whatever is not GCM is treated as the SHA1 profile, here and in the functions below, so a new
  // enumerator needs a branch in each.
  return profile == SrtpProfile::AeadAes128Gcm ? 0x0007 : 0x0001;
}

const char* to_string(SrtpProfile profile) {
  return profile == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}

std::size_t srtp_key_length(SrtpProfile) { return 16; }

std::size_t srtp_salt_length(SrtpProfile profile) { return profile == SrtpProfile::AeadAes128Gcm ? 12 : 14; }

std::optional<SrtpKeys> split_srtp_keying_material(SrtpProfile profile, const std::vector<std::uint8_t>& material,
                                                   bool is_client) {
  const std::size_t k = srtp_key_length(profile), s = srtp_salt_length(profile);
  // The size must match exactly: 2 * (16 + 12) = 56 bytes for GCM, 2 * (16 + 14) = 60 for the
  // other profile.
  if (material.size() != 2 * (k + s)) return std::nullopt;
  auto part = [&](std::size_t off, std::size_t len) {
    return std::vector<std::uint8_t>(material.begin() + static_cast<std::ptrdiff_t>(off),
                                     material.begin() + static_cast<std::ptrdiff_t>(off + len));
  };
  auto client_key = part(0, k), server_key = part(k, k);
  // Both keys precede both salts. With GCM the salts start at 32 and 44.
  auto client_salt = part(2 * k, s), server_salt = part(2 * k + s, s);
  SrtpKeys keys;
  keys.profile = profile;
  // Both ends export the same bytes, so the role alone decides which half protects what this side
  // sends.
  if (is_client) {
    keys.local_key = std::move(client_key);
    keys.local_salt = std::move(client_salt);
    keys.remote_key = std::move(server_key);
    keys.remote_salt = std::move(server_salt);
  } else {
    keys.local_key = std::move(server_key);
    keys.local_salt = std::move(server_salt);
    keys.remote_key = std::move(client_key);
    keys.remote_salt = std::move(client_salt);
  }
  return keys;
}

}  // namespace tavimo::rtc

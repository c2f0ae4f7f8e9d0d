/*
 * Makes the self-signed certificate and converts fingerprints between SDP text, digest bytes and
 * certificate hashes. Parsing and hashing both store the hash name in lower case and look it up in
 * one table, so their results can be compared with a plain ==. Generation ends by hashing the
 * signed certificate, and that fingerprint is kept beside it. Failures come back as text, extended
 * with OpenSSL's own message where it has one.
 */
#include "rtc/dtls/certificate.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tavimo::rtc {

namespace {

// Null for a name outside the table. The callers treat that differently: parse_fingerprint skips
// its length check, while fingerprint_of fails.
const EVP_MD* digest_by_sdp_name(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "sha-256") return EVP_sha256();
  if (lower == "sha-1") return EVP_sha1();
  if (lower == "sha-384") return EVP_sha384();
  if (lower == "sha-512") return EVP_sha512();
  if (lower == "sha-224") return EVP_sha224();
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reports the oldest queued error and discards the rest, so that a later failure is not described
// by this one's leftovers.
std::string openssl_error(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

}  // namespace

std::expected<Fingerprint, std::string> parse_fingerprint(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && (is_space(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  auto sp = text.find_first_of(" \t");
  if (sp == std::string_view::npos) return std::unexpected("fingerprint without a hash name");
  Fingerprint fp;
  fp.algorithm.assign(text.substr(0, sp));
  std::ranges::transform(fp.algorithm, fp.algorithm.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view hex = text.substr(sp);
  while (!hex.empty() && is_space(hex.front())) hex.remove_prefix(1);
  // Pairs of hex digits separated by single colons.
  std::size_t i = 0;
  // For "AB:CD", i = 0 yields 0xAB, the colon is at 2, i = 3 yields 0xCD, and i = 5 equals the
  // size and ends the loop. "AB:" also reaches its end, but just after a colon, and is refused.
  while (i < hex.size()) {
    if (i + 2 > hex.size()) return std::unexpected("fingerprint: odd number of hex digits");
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("fingerprint: not a hex digit");
    fp.digest.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    i += 2;
    if (i == hex.size()) break;
    if (hex[i] != ':') return std::unexpected("fingerprint: expected ':'");
    ++i;
    if (i == hex.size()) return std::unexpected("fingerprint: trailing ':'");
  }
  if (fp.digest.empty()) return std::unexpected("fingerprint without digest");
  // A digest under an unknown hash name is kept unchecked, so one unfamiliar entry does not fail
  // the parse; fingerprint_of refuses that name later, so it can't match a certificate. A known
  // name must have the exact length, 32 bytes for sha-256.
  if (const EVP_MD* md = digest_by_sdp_name(fp.algorithm);
      md != nullptr && fp.digest.size() != static_cast<std::size_t>(EVP_MD_get_size(md))) {
    return std::unexpected("fingerprint: wrong digest length for " + fp.algorithm);
  }
  return fp;
}

std::string fingerprint_hex(std::span<const std::uint8_t> digest) {
  std::string out;
  out.reserve(digest.size() * 3);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{:02X}", digest[i]);
  }
  return out;
}

std::string format_fingerprint(const Fingerprint& fp) { return fp.algorithm + " " + fingerprint_hex(fp.digest); }

std::expected<Fingerprint, std::string> fingerprint_of(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = digest_by_sdp_name(algorithm);
  if (md == nullptr) return std::unexpected(fmt::format("unsupported fingerprint hash {}", algorithm));
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, buf, &len) != 1) return std::unexpected(openssl_error("X509_digest"));
  Fingerprint fp;
  fp.algorithm = std::string(algorithm);
  std::ranges::transform(fp.algorithm, fp.algorithm.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  fp.digest.assign(buf, buf + len);
  return fp;
}

// Both functions accept null, which matters when generate() gives up before the key or the
// certificate exists.
DtlsCertificate::~DtlsCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::expected<std::shared_ptr<const DtlsCertificate>, std::string> DtlsCertificate::generate() {
  // The pointer owns the object from the start, so every early return below frees whatever has
  // been made so far.
  std::shared_ptr<DtlsCertificate> out(new DtlsCertificate());
  out->key_ = EVP_EC_gen("P-256");
  if (out->key_ == nullptr) return std::unexpected(openssl_error("EC key generation"));
  out->cert_ = X509_new();
  if (out->cert_ == nullptr) return std::unexpected(openssl_error("X509_new"));
  X509* x = out->cert_;
  // The field counts from zero: 2 means X.509 version 3.
  X509_set_version(x, 2);
  // A random positive 64-bit serial.
  BIGNUM* serial = BN_new();
  // 63 random bits leave the top bit of eight bytes clear, so the number stays positive in DER
  // without an extra leading byte.
  if (serial == nullptr || BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) == nullptr) {
    BN_free(serial);
    return std::unexpected(openssl_error("certificate serial"));
  }
  BN_free(serial);
  // Offsets are seconds from now. Starting a day back lets a peer whose clock runs behind still
  // find the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400L);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavimo"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_set_pubkey(x, out->key_) != 1) return std::unexpected(openssl_error("X509_set_pubkey"));
  // Signing has to follow all the setters, since the signature covers their fields; the
  // fingerprint has to follow signing, since it hashes the signature too.
  if (X509_sign(x, out->key_, EVP_sha256()) == 0) return std::unexpected(openssl_error("X509_sign"));
  auto fp = fingerprint_of(x, "sha-256");
  if (!fp) return std::unexpected(fp.error());
  out->fingerprint_ = std::move(*fp);
  return out;
}

}  // namespace tavimo::rtc

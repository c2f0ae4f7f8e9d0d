#pragma once
// The DTLS identity of a connection: a self-signed ECDSA P-256 certificate made at run time and the
// fingerprints that SDP carries ("sha-256 AB:CD:...").
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tavimo::rtc {

struct Fingerprint {
  std::string algorithm;              // lower case: "sha-256", "sha-1", "sha-384", "sha-512"
  std::vector<std::uint8_t> digest;

  bool operator==(const Fingerprint&) const = default;
};

// "sha-256 AB:CD:..." (the value of an a=fingerprint line). Never throws.
std::expected<Fingerprint, std::string> parse_fingerprint(std::string_view text);
std::string format_fingerprint(const Fingerprint& fp);
// The hex part alone, upper case with colons.
std::string fingerprint_hex(std::span<const std::uint8_t> digest);

// Digest of a DER certificate under an SDP hash name; fails for an unknown name.
std::expected<Fingerprint, std::string> fingerprint_of(X509* cert, std::string_view algorithm);

class DtlsCertificate {
public:
  // A fresh P-256 key and a self-signed certificate valid from a day ago for 30 days.
  static std::expected<std::shared_ptr<const DtlsCertificate>, std::string> generate();

  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  X509* x509() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  // The SHA-256 fingerprint for the local SDP.
  const Fingerprint& fingerprint() const { return fingerprint_; }

private:
  DtlsCertificate() = default;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  Fingerprint fingerprint_;
};

}  // namespace tavimo::rtc

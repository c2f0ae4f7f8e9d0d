/*
 * Builds short-lived X.509 certificates in memory with OpenSSL and writes them as PEM files. One
 * routine makes both kinds: without a signer the certificate is self-signed, otherwise it takes
 * its issuer name from the signer. Keys and certificates are raw OpenSSL objects that the two
 * public functions free after writing.
 */
#include "tests/support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace tavimo::test {
namespace {

EVP_PKEY* make_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// `signer_key` must be the private key belonging to `signer`, or to `x` itself when `signer` is
// null. The caller frees the result.
X509* make_cert(EVP_PKEY* key, EVP_PKEY* signer_key, X509* signer, const char* cn, bool ca) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  static long serial = 1;
  // Incremented per certificate, so serials differ within a process, as certificates from one
  // issuer must.
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  // Valid from an hour ago, which tolerates small clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Needs the subject filled in first, since a self-signed certificate copies its own name as
  // issuer.
  X509_set_issuer_name(x, signer ? X509_get_subject_name(signer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, signer ? signer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    // Clients match the host against these entries, so a test server reached by another name or
    // address would be refused.
    add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add(NID_ext_key_usage, "serverAuth");
  }
  // Comes last because the signature covers all the fields and extensions set above.
  X509_sign(x, signer_key, EVP_sha256());
  return x;
}

FILE* open_for_writing(const std::filesystem::path& file) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("test certificates: cannot write " + file.string());
  return f;
}

void write_pem(const std::filesystem::path& file, X509* cert) {
  FILE* f = open_for_writing(file);
  PEM_write_X509(f, cert);
  std::fclose(f);
}

void write_key(const std::filesystem::path& file, EVP_PKEY* key) {
  FILE* f = open_for_writing(file);
  // With no cipher the key is written unencrypted, so loading it needs no passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  EVP_PKEY* ca_key = make_key();
  X509* ca = make_cert(ca_key, ca_key, nullptr, "tavimo test CA", true);
  EVP_PKEY* key = make_key();
  X509* cert = make_cert(key, ca_key, ca, "127.0.0.1", false);
  write_pem(out.ca_file, ca);
  write_pem(out.certificate_file, cert);
  write_key(out.key_file, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

void write_unrelated_ca(const std::filesystem::path& file) {
  // A fresh key pair means this CA cannot verify certificates signed by the other one.
  EVP_PKEY* key = make_key();
  X509* ca = make_cert(key, key, nullptr, "unrelated test CA", true);
  write_pem(file, ca);
  X509_free(ca);
  EVP_PKEY_free(key);
}

}  // namespace tavimo::test

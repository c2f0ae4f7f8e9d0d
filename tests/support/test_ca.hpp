#pragma once
// Certificates made at test time: a CA and a server certificate it signed for localhost and 127.0.0.1.
// Clients of a test trust the CA through its file (SSL_CERT_FILE); nothing is installed anywhere.
#include <filesystem>

namespace tavimo::test {

struct TestCertificates {
  std::filesystem::path ca_file;           // the CA certificate, PEM
  std::filesystem::path certificate_file;  // the server certificate, PEM
  std::filesystem::path key_file;          // the server's private key, PEM
};

// Writes ca.pem, server.pem and server-key.pem into `dir`.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// A second CA, unrelated to any server, for the "another CA is refused" case.
void write_unrelated_ca(const std::filesystem::path& file);

}  // namespace tavimo::test

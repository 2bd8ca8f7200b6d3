#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The server's own CA and the certificate it issues for the server's names.
namespace murvek::test {

struct TlsIdentity {
  std::shared_ptr<void> ssl_ctx;  // SSL_CTX presenting the server certificate
  std::filesystem::path ca_file;  // PEM of the issuing CA, for clients to trust
};

// A CA and a server certificate for `dns_names` and `ip_addresses` (subjectAltName). With
// `keep_dir` they live there and are reused while they are valid and cover the names; without it
// both are fresh and short-lived and the CA's PEM is written into `scratch_dir`.
// Throws std::runtime_error.
TlsIdentity make_tls_identity(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses,
                              const std::filesystem::path& keep_dir,
                              const std::filesystem::path& scratch_dir);

}  // namespace murvek::test

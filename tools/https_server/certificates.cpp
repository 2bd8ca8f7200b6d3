/*
 * Builds the TLS side of the server: a CA, a server certificate signed by it, and an SSL_CTX that
 * presents that certificate. make_tls_identity first tries to load a kept pair from keep_dir, then
 * creates whatever is absent or no longer usable, CA first because the server certificate needs
 * its key. Certificates go through new_cert for the common fields, then add_ext for extensions,
 * and are signed last. Null smart pointers carry the state between the steps: a null certificate
 * means it has to be made.
 */
#include "https_server/certificates.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>

namespace murvek::test {

namespace fs = std::filesystem;

namespace {

// ERR_get_error takes the oldest entry off this thread's OpenSSL error queue, so the message names
// the first error queued there.
[[noreturn]] void throw_ssl(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(what + ": " + buf);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The nodb variant tells the extension parser that there is no configuration database, so values
  // have to be complete in the string itself.
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are handed over because "hash" is computed from the subject's public key
  // and "keyid" is copied from the issuer. The public key must therefore be set on the certificate
  // before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw_ssl("certificate extension");
  // X509_add_ext stores a copy, so the local extension is freed right after; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills the fields that both kinds of certificate share. The result is unsigned and has no issuer
// yet; the caller sets the issuer and extensions and then signs.
CertPtr new_cert(EVP_PKEY* key, const std::string& common_name, long days) {
  CertPtr cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial's DER encoding within 16 bytes: a first byte of 0xFF
  // becomes 0x7F, and no zero byte has to be put in front to keep the number positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past lets a client whose clock runs slightly behind accept a
  // certificate made just now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

CertPtr make_ca(EVP_PKEY* ca_key, long days) {
  CertPtr ca = new_cert(ca_key, "Murvek Test CA", days);
  // Subject and issuer are the same name, which together with signing by its own key makes this a
  // self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server certificate's authority key identifier is copied from this one, so the CA has to
  // carry it.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // The signature covers the fields and extensions set above, so any change to the certificate has
  // to come before this call.
  if (!X509_sign(ca.get(), ca_key, EVP_sha256())) throw_ssl("CA signature");
  return ca;
}

CertPtr make_server_cert(EVP_PKEY* server_key, X509* ca, EVP_PKEY* ca_key,
                         const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses, long days) {
  // At least one of the two lists must hold a name, because front() on an empty vector is
  // undefined. The first DNS name is preferred as the common name.
  std::string first_name = !dns_names.empty() ? dns_names.front() : ip_addresses.front();
  CertPtr cert = new_cert(server_key, first_name, days);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca));
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& n : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + n;
  add_ext(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca, NID_subject_alt_name, san);
  add_ext(cert.get(), ca, NID_subject_key_identifier, "hash");
  // With "always", building this extension fails if the CA has no subject key identifier, and
  // add_ext then throws.
  add_ext(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(cert.get(), ca_key, EVP_sha256())) throw_ssl("server signature");
  return cert;
}

// Kept certificates are reused only while they are valid for at least another day.
bool still_valid(X509* cert) {
  time_t tomorrow = time(nullptr) + 24 * 3600;
  // X509_cmp_time returns 0 for a time it cannot read, which fails both comparisons, so an
  // unreadable date counts as not valid.
  return X509_cmp_time(X509_get0_notAfter(cert), &tomorrow) > 0 &&
         X509_cmp_current_time(X509_get0_notBefore(cert)) < 0;
}

// True when the certificate matches each requested name; names it holds beyond those do no harm.
// Adding a name to the server's options thus leads to a new server certificate, while removing one
// keeps the old.
bool covers_names(X509* cert, const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ip_addresses) {
  for (const auto& n : dns_names)
    if (X509_check_host(cert, n.c_str(), n.size(), 0, nullptr) != 1) return false;
  for (const auto& n : ip_addresses)
    if (X509_check_ip_asc(cert, n.c_str(), 0) != 1) return false;
  return true;
}

// Null stands for both a file that cannot be opened and one that does not parse, and the caller
// answers either by making a new certificate.
CertPtr load_cert(const fs::path& path) {
  CertPtr cert(nullptr, X509_free);
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  return cert;
}

KeyPtr load_key(const fs::path& path) {
  KeyPtr key(nullptr, EVP_PKEY_free);
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  return key;
}

// Writes to a sibling ".tmp" file and renames it over the target once it is complete, so a reader
// sees the old content or the new, not half a PEM. `write` has to return 1 for success, as the
// PEM_write functions do.
void save_pem(const fs::path& path, bool secret, const std::function<int(std::FILE*)>& write) {
  fs::path tmp = path;
  tmp += ".tmp";
  // A secret file is created with mode 0600 from the start, so there is no moment at which a new
  // key file is readable by others.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!f) throw std::runtime_error("cannot write " + tmp.string() + ": " + std::strerror(errno));
  bool ok = write(f) == 1;
  // fclose stands first so that the file is closed even after a failed write, and its result
  // counts because buffered data may fail to reach the disk only then.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw std::runtime_error("cannot write " + tmp.string());
  fs::rename(tmp, path);
}

}  // namespace

TlsIdentity make_tls_identity(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses,
                              const fs::path& keep_dir, const fs::path& scratch_dir) {
  KeyPtr ca_key(nullptr, EVP_PKEY_free), server_key(nullptr, EVP_PKEY_free);
  CertPtr ca(nullptr, X509_free), cert(nullptr, X509_free);
  const bool keep = !keep_dir.empty();
  if (keep) {
    const fs::path& d = keep_dir;
    fs::create_directories(d);
    ca = load_cert(d / "ca.pem");
    ca_key = load_key(d / "ca-key.pem");
    // Certificate and key are dropped together unless both load, belong to each other and are in
    // date. Dropping the CA also skips loading the server pair, so a new CA is followed by a new
    // server certificate.
    if (!ca || !ca_key || X509_check_private_key(ca.get(), ca_key.get()) != 1 ||
        !still_valid(ca.get())) {
      ca.reset();
      ca_key.reset();
    }
    if (ca) {
      cert = load_cert(d / "server.pem");
      server_key = load_key(d / "server-key.pem");
      // X509_verify checks that this CA's key made the signature, which rules out a server
      // certificate left over from an earlier CA.
      if (!cert || !server_key || X509_check_private_key(cert.get(), server_key.get()) != 1 ||
          X509_verify(cert.get(), ca_key.get()) != 1 || !still_valid(cert.get()) ||
          !covers_names(cert.get(), dns_names, ip_addresses)) {
        cert.reset();
        server_key.reset();
      }
    }
  }
  if (!ca) {
    ca_key.reset(EVP_EC_gen("P-256"));
    if (!ca_key) throw_ssl("key generation");
    // A kept CA is one that people install as trusted: it outlives many runs.
    ca = make_ca(ca_key.get(), keep ? 3650 : 30);
    if (keep) {
      // The key is written before its certificate. If the run ends between the two, the next one
      // finds a key that does not match ca.pem, or no ca.pem, and makes a new pair.
      save_pem(keep_dir / "ca-key.pem", true, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      });
      save_pem(keep_dir / "ca.pem", false,
               [&](std::FILE* f) { return PEM_write_X509(f, ca.get()); });
    }
  }
  if (!cert) {
    server_key.reset(EVP_EC_gen("P-256"));
    if (!server_key) throw_ssl("key generation");
    // A kept server certificate lasts 365 days against 3650 for the CA, so it can be reissued
    // under the same CA and clients that installed the CA need no change.
    cert = make_server_cert(server_key.get(), ca.get(), ca_key.get(), dns_names, ip_addresses,
                            keep ? 365 : 30);
    if (keep) {
      save_pem(keep_dir / "server-key.pem", true, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      });
      save_pem(keep_dir / "server.pem", false,
               [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); });
    }
  }

  TlsIdentity identity;
  if (keep) {
    identity.ca_file = keep_dir / "ca.pem";
  } else {
    identity.ca_file = scratch_dir / "ca.pem";
    // Without keep_dir just the CA certificate reaches the disk; both private keys stay in memory.
    save_pem(identity.ca_file, false, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()); });
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw_ssl("SSL_CTX_new");
  // Ownership passes to the shared_ptr at once, so the throw further down still frees the context.
  // The deleter casts back because the pointer is kept as void.
  identity.ssl_ctx =
      std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The context takes its own references to the certificate and key, so the local owners can
  // release theirs on return.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, server_key.get()) != 1)
    throw_ssl("server certificate");
  return identity;
}

}  // namespace murvek::test

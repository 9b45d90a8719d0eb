/*
 * Builds a throwaway TLS identity with OpenSSL: a self-signed authority, then a server certificate
 * signed by it, each on a fresh P-256 key. make_certificates drives the order, since the authority
 * must exist before it can sign, and writes files only after everything has been built and encoded
 * in memory. The helpers return std::expected, so the first failing step ends the run with its
 * message. OpenSSL objects sit in unique_ptr types with matching deleters, so early returns free
 * them.
 */
#include "certs.h"

#include "files.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kalvero::sandbox {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Ext = std::unique_ptr<X509_EXTENSION, ExtFree>;

// Takes the oldest entry in the thread's OpenSSL error queue as the reason, then empties the queue
// so that a later failure cannot report a leftover. With an empty queue the code is 0 and a fixed
// text is used.
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = {};
  if (code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  ERR_clear_error();
  return fmt::format("{}: {}", what, code != 0 ? text : "okänt OpenSSL-fel");
}

std::expected<Key, std::string> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) {
    return std::unexpected(openssl_error("kunde inte skapa nyckel"));
  }
  return Key(key);
}

// The context supplies what some values are computed from: "hash" needs the subject's public key
// and "keyid:always" the issuer's key identifier, so both must be in place before the call.
std::expected<void, std::string> add_extension(X509* cert, X509* issuer, int nid,
                                               const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still owns its object and frees it on either path.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return std::unexpected(openssl_error(fmt::format("kunde inte lägga till tillägg {}", value)));
  }
  return {};
}

struct CertSpec {
  const char* common_name;
  // Chooses the extension set: a CA that may sign certificates, or a leaf for a TLS server.
  bool authority;
};

// A certificate for `key`, signed with `signer_key` under `issuer` (itself when null).
std::expected<Cert, std::string> new_certificate(const CertSpec& spec, EVP_PKEY* key,
                                                 X509* issuer, EVP_PKEY* signer_key) {
  Cert cert(X509_new());
  if (!cert) {
    return std::unexpected(openssl_error("X509_new"));
  }
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    return std::unexpected(openssl_error("RAND_bytes"));
  }
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  // Fills the certificate's own serial field, so the result is not freed here; only the BIGNUM is.
  ASN1_INTEGER* asn1_serial = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  if (asn1_serial == nullptr) {
    return std::unexpected(openssl_error("serienummer"));
  }
  // Valid from an hour ago (clock skew between processes does not matter on one host, but a
  // certificate made this very second must already be valid) for ten years.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Ten times 365 days is 315,360,000 seconds, without leap days, which still fits a 32-bit long.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kalvero-sandbox"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied as the issuer name.
  X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));

  if (spec.authority) {
    if (auto r = add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash"); !r) {
      return std::unexpected(r.error());
    }
  } else {
    for (const auto& [nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
          std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
          std::pair{NID_ext_key_usage, "serverAuth"},
          std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
          std::pair{NID_subject_key_identifier, "hash"},
          std::pair{NID_authority_key_identifier, "keyid:always"}}) {
      if (auto r = add_extension(cert.get(), issuer_cert, nid, value); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  // Signing comes last because the signature covers the fields and extensions set above. The
  // return value is the signature length, so 0 means failure.
  if (X509_sign(cert.get(), signer_key, EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("kunde inte signera certifikatet"));
  }
  return cert;
}

// The pointer refers to the BIO's own buffer, so the text is copied by length while the BIO is
// alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::expected<void, std::string> make_certificates(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));
  }

  auto ca_key = new_key();
  if (!ca_key) {
    return std::unexpected(ca_key.error());
  }
  auto ca = new_certificate({"kalvero-sandbox test CA", true}, ca_key->get(), nullptr, ca_key->get());
  if (!ca) {
    return std::unexpected(ca.error());
  }
  auto server_key = new_key();
  if (!server_key) {
    return std::unexpected(server_key.error());
  }
  auto server = new_certificate({"127.0.0.1", false}, server_key->get(), ca->get(), ca_key->get());
  if (!server) {
    return std::unexpected(server.error());
  }

  Bio ca_pem(BIO_new(BIO_s_mem()));
  Bio cert_pem(BIO_new(BIO_s_mem()));
  Bio key_pem(BIO_new(BIO_s_mem()));
  // The null cipher makes the private key PEM unencrypted, so it can be loaded without a
  // passphrase.
  if (!ca_pem || !cert_pem || !key_pem || PEM_write_bio_X509(ca_pem.get(), ca->get()) != 1 ||
      PEM_write_bio_X509(cert_pem.get(), server->get()) != 1 ||
      PEM_write_bio_PrivateKey(key_pem.get(), server_key->get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return std::unexpected(openssl_error("kunde inte skriva PEM"));
  }
  // The first failed write ends the run, and files written before it stay in place.
  if (auto r = write_file(dir / "ca.pem", bio_text(ca_pem.get()), 0644); !r) {
    return r;
  }
  if (auto r = write_file(dir / "cert.pem", bio_text(cert_pem.get()), 0644); !r) {
    return r;
  }
  return write_file(dir / "key.pem", bio_text(key_pem.get()), 0600);
}

}  // namespace kalvero::sandbox

/*
 * Makes a throwaway certificate authority with OpenSSL and issues server and client certificates
 * as PEM files. The constructor builds a self-signed root and writes only its certificate; the
 * root's key stays in memory, where Issue uses it to sign. Root and issued certificates take the
 * same path: NewCert, AddExtension, Sign, then writing. Sign must follow the last extension,
 * because the signature covers them all.
 */
#include "testing/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace fernwick::testing {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  std::abort();
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("EVP_EC_gen");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates: "hash" for the subject key identifier
  // is computed from the public key of cert, which NewCert has already set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("X509V3_EXT_conf_nid");
  // -1 appends the extension; cert stores its own copy, so ext is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, issued by `issuer` (itself when null); Sign signs it.
X509* NewCert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  // One counter serves all CAs of the process, so no issuer repeats a serial number within a run.
  static std::atomic<long> serial{1};
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starting an hour in the past tolerates a small clock difference; the end is 7 * 24 * 3600 =
  // 604800 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fernwick tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // The issuer name is copied, so a root's own name must be complete by this point.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void Sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) Fail("X509_sign");
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) Fail("writing a certificate");
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) Fail("writing a key");
  // The mode is narrowed to the owner before any key bytes are written.
  chmod(path.c_str(), 0600);
  if (PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) Fail("PEM_write_PrivateKey");
  std::fclose(f);
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestCA::TestCA(std::string dir, std::string name) : impl_(std::make_unique<Impl>()), dir_(std::move(dir)) {
  impl_->key = NewKey();
  impl_->cert = NewCert(impl_->key, name, nullptr);
  AddExtension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  Sign(impl_->cert, impl_->key);
  ca_file_ = dir_ + "/ca.pem";
  WriteCert(ca_file_, impl_->cert);
}

TestCA::~TestCA() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
}

KeyPair TestCA::Issue(const std::string& name, const char* usage, const std::string& alt_names) {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, name, impl_->cert);
  AddExtension(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, impl_->cert, NID_key_usage, "critical,digitalSignature");
  AddExtension(cert, impl_->cert, NID_ext_key_usage, usage);
  if (!alt_names.empty()) AddExtension(cert, impl_->cert, NID_subject_alt_name, alt_names);
  Sign(cert, impl_->key);
  // The name is also the file name: issuing it twice replaces the first pair, and "ca" would
  // overwrite the root's ca.pem.
  KeyPair pair{dir_ + "/" + name + ".pem", dir_ + "/" + name + "-key.pem"};
  WriteCert(pair.cert_file, cert);
  WriteKey(pair.key_file, key);
  // The certificate holds its own reference to the key, so both are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

KeyPair TestCA::IssueServer(const std::string& name, const std::vector<std::string>& dns_names,
                            const std::vector<std::string>& ip_addresses) {
  std::string san;
  // A comma goes before all but the first entry: "a" and "b" give "DNS:a,DNS:b", and an address
  // after them adds ",IP:" and itself.
  for (const std::string& dns : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  return Issue(name, "serverAuth", san);
}

KeyPair TestCA::IssueClient(const std::string& common_name) { return Issue(common_name, "clientAuth", ""); }

}  // namespace fernwick::testing

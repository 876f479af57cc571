// TestAuthority: a throw-away certificate authority made by a test, and the server certificates it
// signs, as PEM text for gRPC's TLS credentials or for OpenSSL. Keys are P-256; certificates are
// valid from an hour ago for a day.

#ifndef SYSSERVD_TESTS_SUPPORT_TEST_TLS_H_
#define SYSSERVD_TESTS_SUPPORT_TEST_TLS_H_

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {

struct KeyAndCertificate {
  std::string key_pem;
  std::string certificate_pem;
};

// Not copyable.
class TestAuthority {
 public:
  TestAuthority() : key_(NewKey()), certificate_(X509_new(), X509_free) {
    Fill(certificate_.get(), 1, "sysservd test CA", key_.get());
    X509_set_issuer_name(certificate_.get(), X509_get_subject_name(certificate_.get()));
    Extend(certificate_.get(), certificate_.get(), NID_basic_constraints, "critical,CA:TRUE");
    Extend(certificate_.get(), certificate_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    Extend(certificate_.get(), certificate_.get(), NID_subject_key_identifier, "hash");
    Sign(certificate_.get(), key_.get());
  }
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's own certificate: what a client that trusts it is given.
  std::string certificate_pem() const { return CertificatePem(certificate_.get()); }

  // A new key and a server certificate for the DNS name `host`, signed by this authority.
  KeyAndCertificate Issue(const std::string& host) {
    Key key = NewKey();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    Fill(certificate.get(), ++last_serial_, host, key.get());
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate_.get()));
    Extend(certificate_.get(), certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    Extend(certificate_.get(), certificate.get(), NID_ext_key_usage, "serverAuth");
    Extend(certificate_.get(), certificate.get(), NID_subject_alt_name, ("DNS:" + host).c_str());
    Extend(certificate_.get(), certificate.get(), NID_authority_key_identifier, "keyid:always");
    Sign(certificate.get(), key_.get());

    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return {Text(out.get()), CertificatePem(certificate.get())};
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

  static Key NewKey() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (key == nullptr) throw std::runtime_error("no P-256 key");
    return key;
  }

  static void Fill(X509* certificate, long serial, const std::string& common_name, EVP_PKEY* key) {
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509_set_pubkey(certificate, key);
  }

  static void Extend(X509* issuer, X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error(std::string("bad certificate extension ") + value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }

  static void Sign(X509* certificate, EVP_PKEY* key) {
    if (X509_sign(certificate, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign certificate");
  }

  static std::string Text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
  }

  static std::string CertificatePem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), certificate);
    return Text(out.get());
  }

  Key key_;
  std::unique_ptr<X509, decltype(&X509_free)> certificate_;
  long last_serial_ = 1;
};

}  // namespace testing_support

#endif  // SYSSERVD_TESTS_SUPPORT_TEST_TLS_H_

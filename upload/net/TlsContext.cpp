#include "upload/net/TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "upload/base/Error.h"

namespace upload {

namespace {
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
// TLS 1.3: the same three AEAD suites as OpenSSL's default, in the order of
// the TLS 1.2 list: AES-128-GCM first, as strong for this use and cheaper per
// byte than AES-256-GCM, which OpenSSL puts first.
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Names the sessions this server issues, so that a ticket from another
// program's context is not taken (and resumption works with client
// certificates, which OpenSSL requires it for).
constexpr unsigned char kSessionContext[] = "upload-server";
// A file that cannot be read is told with the system's reason, which
// OpenSSL's queue only calls "system lib".
void CheckReadable(const char* key, const std::string& path) {
  if (path.empty()) return;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    throw TTlsFileError(key, std::string(key) + " '" + path + "': " + std::strerror(errno));
  std::fclose(file);
}
}  // namespace

std::string TlsErrorText(const char* fallback) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    // The last one is the closest to the cause.
    const char* lib = ERR_reason_error_string(code);
    text = lib ? std::string(lib) : std::string(reason);
  }
  return text.empty() ? fallback : text;
}

std::shared_ptr<const TTlsContext> TTlsContext::Server(const TTlsFiles& files) {
  CheckReadable("TlsCertificate", files.Certificate);
  CheckReadable("TlsKey", files.Key);
  CheckReadable("TlsClientCA", files.ClientCa);
  CheckReadable("TlsClientCRL", files.ClientCrl);
  std::shared_ptr<TTlsContext> result(new TTlsContext);
  ERR_clear_error();
  result->FContext = SSL_CTX_new(TLS_server_method());
  SSL_CTX* context = result->FContext;
  if (!context) throw TError("TLS: " + TlsErrorText("cannot make a context"));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_options(
      context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // OpenSSL's read and write buffers go back while a connection has nothing
  // under way: an idle connection holds none.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // A read takes what the socket holds, up to the buffer, rather than a
  // record's header and then its body: half the reads. Every wait for bytes
  // asks OpenSSL first (SSL_peek), so bytes it read ahead are never waited
  // for on the socket.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_num_tickets(context, 1);
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1)
    throw TError("TLS: " + TlsErrorText("no cipher suite"));
  if (SSL_CTX_set1_groups_list(context, kTlsGroups) != 1)
    throw TError("TLS: " + TlsErrorText("no key exchange group"));
  if (SSL_CTX_use_certificate_chain_file(context, files.Certificate.c_str()) != 1)
    throw TTlsFileError("TlsCertificate", "TlsCertificate '" + files.Certificate +
                                              "': " + TlsErrorText("cannot load the certificate"));
  if (SSL_CTX_use_PrivateKey_file(context, files.Key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw TTlsFileError("TlsKey",
                        "TlsKey '" + files.Key + "': " + TlsErrorText("cannot load the key"));
  if (SSL_CTX_check_private_key(context) != 1)
    throw TTlsFileError("TlsKey", "TlsKey '" + files.Key + "': " +
                                      TlsErrorText("the key does not match TlsCertificate"));
  if (!files.ClientCa.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ClientCa.c_str());
    if (!names || SSL_CTX_load_verify_locations(context, files.ClientCa.c_str(), nullptr) != 1) {
      if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
      throw TTlsFileError("TlsClientCA", "TlsClientCA '" + files.ClientCa + "': " +
                                             TlsErrorText("no certificate authority in it"));
    }
    SSL_CTX_set_client_CA_list(context, names);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The chain's certificates must be meant for client authentication.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_CLIENT);
    if (!files.ClientCrl.empty()) {
      X509_STORE* store = SSL_CTX_get_cert_store(context);
      X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
      if (!lookup || X509_load_crl_file(lookup, files.ClientCrl.c_str(), X509_FILETYPE_PEM) <= 0)
        throw TTlsFileError("TlsClientCRL", "TlsClientCRL '" + files.ClientCrl +
                                                "': " + TlsErrorText("no revocation list in it"));
      X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    }
    result->FVerifiesClients = true;
  }
  return result;
}

TTlsContext::~TTlsContext() {
  SSL_CTX_free(FContext);
}

}  // namespace upload

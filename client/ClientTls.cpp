#include "client/ClientTls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>

#include "upload/base/Error.h"
#include "upload/net/TlsContext.h"

namespace upload::client {

namespace {
int NewSessionCallback(SSL* ssl, SSL_SESSION* session) {
  auto* owner = static_cast<TClientTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  owner->Remember(TSslSessionHandle(session));
  return 1;  // kept: the reference is ours now
}

bool IsAddress(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}
}  // namespace

TClientTls::TClientTls(const TClientTlsFiles& files) : FServerName(files.ServerName) {
  // OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
  // peer is gone; every write's failure is handled where it returns.
  std::signal(SIGPIPE, SIG_IGN);
  ERR_clear_error();
  FContext.reset(SSL_CTX_new(TLS_client_method()));
  if (!FContext) throw TError("TLS: " + TlsErrorText("cannot make a context"));
  SSL_CTX* const context = FContext.get();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // The first group is the one whose key share goes in the first flight: the
  // one a server takes without asking again.
  if (SSL_CTX_set1_groups_list(context, kTlsGroups) != 1)
    throw TError("TLS: " + TlsErrorText("no key exchange group"));
  if (files.Ca.empty()) {
    if (SSL_CTX_set_default_verify_paths(context) != 1)
      throw TError("TLS: " + TlsErrorText("the system's certificate authorities do not load"));
  } else if (SSL_CTX_load_verify_locations(context, files.Ca.c_str(), nullptr) != 1) {
    throw TError("--ca " + files.Ca + ": " + TlsErrorText("no certificate authority in it"));
  }
  if (!files.Cert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(context, files.Cert.c_str()) != 1)
      throw TError("--cert " + files.Cert + ": " + TlsErrorText("cannot load the certificate"));
    if (SSL_CTX_use_PrivateKey_file(context, files.Key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw TError("--key " + files.Key + ": " + TlsErrorText("cannot load the key"));
    if (SSL_CTX_check_private_key(context) != 1)
      throw TError("--key " + files.Key + ": " + TlsErrorText("does not match --cert"));
  }
  SSL_CTX_set_app_data(context, this);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, NewSessionCallback);
}

TClientTls::~TClientTls() = default;

void TClientTls::Remember(TSslSessionHandle session) {
  std::lock_guard lock(FMutex);
  FLast = std::move(session);
}

TSslHandle TClientTls::NewSession(int fd) const {
  ERR_clear_error();
  TSslHandle owned(SSL_new(FContext.get()));
  if (!owned) throw TError("TLS: " + TlsErrorText("no memory for a session"));
  SSL* const ssl = owned.get();
  SSL_set_fd(ssl, fd);
  // The server's certificate must name the server: a host name, or an address.
  if (IsAddress(FServerName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), FServerName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, FServerName.c_str());
    SSL_set1_host(ssl, FServerName.c_str());
  }
  std::lock_guard lock(FMutex);
  if (FLast) SSL_set_session(ssl, FLast.get());
  return owned;
}

}  // namespace upload::client

namespace upload::client {

void TClientTls::Note(SSL* ssl) {
  std::lock_guard lock(FMutex);
  FSummary.Version = SSL_get_version(ssl);
  FSummary.Cipher = SSL_get_cipher_name(ssl);
  ++FSummary.Connections;
  if (SSL_session_reused(ssl)) ++FSummary.Resumed;
}

TClientTls::TSummary TClientTls::Summary() const {
  std::lock_guard lock(FMutex);
  return FSummary;
}

}  // namespace upload::client

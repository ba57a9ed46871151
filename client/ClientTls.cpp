/*
 * Builds one OpenSSL context for the run, derives a session from it for each connection, and puts
 * a server's refusal into words. The constructor loads authorities and certificate and registers a
 * callback; when the server hands out a session, OpenSSL calls it, Remember stores the session,
 * and the next NewSession offers it for resumption. The last session and the summary are shared
 * between threads under FMutex. What the constructor noted about the client certificate is only
 * read later, by the functions that explain a refusal.
 */
#include "client/ClientTls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <ctime>

#include "upload/base/Error.h"
#include "upload/base/EventLog.h"
#include "upload/files/UploadTree.h"
#include "upload/net/Connection.h"
#include "upload/net/TlsContext.h"

namespace upload::client {

namespace {
// Finds the TClientTls through the pointer that its constructor stored in the context. It runs
// inside OpenSSL calls on whichever thread drives the connection, under TLS 1.3 typically during a
// read after the handshake, so Remember takes the lock. Returning 1 tells OpenSSL not to free the
// session, which the handle now owns.
int NewSessionCallback(SSL* ssl, SSL_SESSION* session) {
  auto* owner = static_cast<TClientTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  owner->Remember(TSslSessionHandle(session));
  return 1;  // kept: the reference is ours now
}

// The buffer has the 16 bytes of an IPv6 address; an IPv4 address fills 4 of them. inet_pton takes
// neither brackets nor a port, so such text counts as a host name.
bool IsAddress(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

int ReceivedAlert() {
  // OpenSSL queues a fatal alert from the peer as the reason
  // SSL_AD_REASON_OFFSET + its number, last or alone.
  for (const unsigned long code : {ERR_peek_last_error(), ERR_peek_error()}) {
    // An empty queue yields 0, and errors from other OpenSSL libraries number their reasons
    // differently, so neither can be read as an alert.
    if (code == 0 || ERR_GET_LIB(code) != ERR_LIB_SSL) continue;
    const int reason = ERR_GET_REASON(code);
    // The offset is 1000, so reason 1044 gives alert 44, certificate_revoked. Reasons outside the
    // 256 possible alert numbers are errors raised on this side.
    if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
      return reason - SSL_AD_REASON_OFFSET;
  }
  return -1;
}

TClientTls::TClientTls(const TClientTlsFiles& files) : FServerName(files.ServerName) {
  // OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
  // peer is gone; every write's failure is handled where it returns.
  std::signal(SIGPIPE, SIG_IGN);
  // OpenSSL's error queue belongs to the thread and outlives the call that filled it. Clearing it
  // keeps an older error out of the messages below.
  ERR_clear_error();
  FContext.reset(SSL_CTX_new(TLS_client_method()));
  if (!FContext) throw TError("TLS: " + TlsErrorText("cannot make a context"));
  SSL_CTX* const context = FContext.get();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER a client's handshake fails when the server's chain does not verify. No
  // callback is given, so nothing overrides OpenSSL's verdict.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // The first group is the one whose key share goes in the first flight: the
  // one a server takes without asking again.
  if (SSL_CTX_set1_groups_list(context, kTlsGroups) != 1)
    throw TError("TLS: " + TlsErrorText("no key exchange group"));
  // A file given with --ca replaces the system's authorities; the two are not combined.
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
    // What the server will see of it, to explain a refusal.
    if (X509* certificate = SSL_CTX_get0_certificate(context)) {
      FHasCert = true;
      FCertFile = files.Cert;
      FCertName = CertificateClientName(certificate);
      // The certificate's time is in UTC, so timegm converts it; mktime would shift it by the
      // local time zone. If the conversion fails, FCertNotAfter stays 0, which AlertText takes as
      // unknown.
      std::tm end{};
      if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &end) == 1)
        FCertNotAfter = static_cast<std::int64_t>(timegm(&end));
    }
  }
  // The context now holds this object's address, so the object must stay where it is; its copy
  // operations are deleted.
  SSL_CTX_set_app_data(context, this);
  // Client caching has to be on for the callback to be called. NO_INTERNAL_STORE keeps sessions
  // out of OpenSSL's own cache, leaving FLast as the place they are kept.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, NewSessionCallback);
}

TClientTls::~TClientTls() = default;

void TClientTls::Remember(TSslSessionHandle session) {
  std::lock_guard lock(FMutex);
  FLast = std::move(session);
}

// Prepares the session but does no handshake. SSL_set_fd leaves the descriptor with the caller:
// freeing the session does not close it.
TSslHandle TClientTls::NewSession(int fd) const {
  ERR_clear_error();
  TSslHandle owned(SSL_new(FContext.get()));
  if (!owned) throw TError("TLS: " + TlsErrorText("no memory for a session"));
  SSL* const ssl = owned.get();
  SSL_set_fd(ssl, fd);
  // The server's certificate must name the server: a host name, or an address.
  if (IsAddress(FServerName)) {
    // An address is compared with the IP entries of the certificate. No server name is sent for
    // it, as that TLS extension carries host names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), FServerName.c_str());
  } else {
    // The first call tells the server which name is wanted, the second makes verification demand
    // that name; neither does the other's work.
    SSL_set_tlsext_host_name(ssl, FServerName.c_str());
    SSL_set1_host(ssl, FServerName.c_str());
  }
  // The lock keeps Remember from replacing FLast during the call. SSL_set_session takes its own
  // reference, so a later replacement does not affect this connection.
  std::lock_guard lock(FMutex);
  if (FLast) SSL_set_session(ssl, FLast.get());
  return owned;
}

}  // namespace upload::client

namespace upload::client {

// Call it once per connection, after the handshake, when version and cipher are settled. Resumed
// connections are counted in both numbers: one full handshake and three resumed ones give
// Connections 4 and Resumed 3.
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

std::string TClientTls::AlertText(int alert, const std::string& server) const {
  const std::string refused = "the server " + server + " refused the client certificate";
  const std::string cert = FHasCert ? " (--cert " + FCertFile + ")" : std::string();
  switch (alert) {
    case SSL_AD_CERTIFICATE_REVOKED: return refused + ": revoked" + cert;
    case SSL_AD_CERTIFICATE_EXPIRED:
      // The server sends the same alert when its own revocation list is out
      // of date: a certificate still valid here points there.
      if (FCertNotAfter > static_cast<std::int64_t>(std::time(nullptr)))
        return refused + ": expired" + cert + ", but it is valid until " +
               UtcTimeText(FCertNotAfter) +
               ": the server's revocation list (TlsClientCRL) may be what expired; tell its "
               "operator";
      // Reached when the certificate's end has passed by the local clock or is unknown; when
      // unknown, no date is added.
      return refused + ": expired" + cert +
             (FCertNotAfter > 0 ? ", on " + UtcTimeText(FCertNotAfter) : std::string());
    case SSL_AD_CERTIFICATE_REQUIRED:
      return "the server " + server +
             " requires a client certificate: give one with --cert and --key";
    case SSL_AD_UNKNOWN_CA:
      return refused + ": its authority is not one the server trusts (TlsClientCA)" + cert;
    case SSL_AD_BAD_CERTIFICATE:
      return refused + ": bad certificate (not valid yet, or damaged)" + cert;
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
      return refused + ": it is not meant for client authentication (extendedKeyUsage clientAuth)" +
             cert;
    case SSL_AD_CERTIFICATE_UNKNOWN: return refused + ": certificate unknown" + cert;
    case SSL_AD_DECRYPT_ERROR: return refused + ": its signature does not verify" + cert;
    case SSL_AD_ACCESS_DENIED:
      return "the server " + server + " refused this client: access denied";
    case SSL_AD_HANDSHAKE_FAILURE:
      return "the server " + server +
             " ended the handshake: no cipher suite or key exchange group in common (handshake "
             "failure)";
    case SSL_AD_PROTOCOL_VERSION:
      return "the server " + server + " speaks no TLS version that this client does (1.2, 1.3)";
    case SSL_AD_INTERNAL_ERROR:
      return "the server " + server + " failed inside TLS (internal error): its log says why";
    default: break;
  }
  // Alerts without a case of their own get OpenSSL's description.
  return "the server " + server + " ended the connection with the TLS alert \"" +
         SSL_alert_desc_string_long(alert) + "\"";
}

std::string TClientTls::ClosedBeforeReplyText(const std::string& server) const {
  const std::string closed = "the server " + server + " closed the connection before any reply";
  if (!FHasCert)
    return closed +
           ": a server that serves only named clients (ClientFolders=yes, ListenPlain=no) "
           "refuses a client without a certificate (--cert, --key)";
  const std::string name = "'" + EscapeLogText(FCertName) + "'";
  const std::string refused =
      "the server " + server + " refused the client name " + name + " of --cert " + FCertFile;
  // The tests go from the general to the particular and the first that applies gives the reason.
  // The folder rule comes last because it matters only to servers with ClientFolders=yes.
  if (FCertName.size() > kMaxClientName)
    return refused + ": it is longer than " + std::to_string(kMaxClientName) + " bytes";
  if (!IsIdentityName(FCertName)) return refused + ": it holds a control byte";
  if (!FCertName.empty() && !IsClientFolderName(FCertName))
    return refused +
           ": with ClientFolders=yes a client's name must be a folder name, 1 to 255 ASCII "
           "letters, digits and . _ - @ +, starting with a letter or a digit";
  return closed + " (its log says why)";
}

}  // namespace upload::client

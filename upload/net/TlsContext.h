// The server's TLS settings as OpenSSL holds them: the certificate chain and
// its key, the protocol versions and cipher suites, session tickets, and,
// when client certificates are asked for, the authorities that sign them and
// their revocation list. Made once per (re)load; connections opened after a
// reload take the new one, and each keeps the one it started with (shared).
//
// What is chosen, and why: TLS 1.2 and 1.3 only (1.3 preferred, as OpenSSL
// negotiates the highest both sides speak); for 1.2 the forward-secret AEAD
// suites of a current "intermediate" server profile (ECDHE with AES-GCM or
// ChaCha20-Poly1305, and DHE-RSA with AES-GCM for old clients); for 1.3
// OpenSSL's defaults, which are the same three AEAD suites; the key
// exchange groups of that profile, X25519 first (kTlsGroups), whatever the
// system's OpenSSL configuration prefers. Renegotiation is refused.
// Stateless session tickets (one per handshake) let a client of many small
// files resume instead of paying a full handshake per connection; the ticket
// key lives in this object, so a reload starts a new key.
//
// Immutable once made; any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "upload/base/Error.h"
#include "upload/net/TlsHandles.h"
#include "upload/net/TlsLifetime.h"

namespace upload {

// The key exchange groups of an "intermediate" profile, in its order, for
// the server and upload-client alike. Named here rather than left to the
// system's OpenSSL configuration, which may put P-384 first: OpenSSL 3.0
// computes P-384 with its generic big-number code, and a resumed handshake
// still makes a key exchange. On this project's machine, with P-384 first,
// 2,000 files of 4 KiB over TLS cost the server 2.5 to 3.1 ms of CPU each;
// with X25519 0.77 to 0.93 ms.
inline constexpr const char* kTlsGroups = "X25519:P-256:P-384";

struct TTlsFiles {
  std::string Certificate;  // PEM: the server's certificate, then its chain
  std::string Key;          // PEM
  std::string ClientCa;     // PEM authorities of client certificates; empty: none asked for
  std::string ClientCrl;    // PEM revocation list of those authorities; empty: none
};

// A file of the TLS settings that does not load; Key() names its setting
// (TlsCertificate, TlsKey, TlsClientCA, TlsClientCRL) as a value.
class TTlsFileError : public TError {
 public:
  TTlsFileError(std::string key, const std::string& message)
      : TError(message), FKey(std::move(key)) {}
  const std::string& Key() const { return FKey; }

 private:
  std::string FKey;
};

class TTlsContext {
 public:
  // Loads files: each read whole into memory, and only when it is a regular
  // file (never a wait: a FIFO is refused at once), then handed to OpenSSL
  // from there. Throws TTlsFileError, its message starting with the file's
  // key and path ("TlsKey '/etc/upload-server/server.key': ... is not a
  // regular file"), when one cannot be read or does not load, or the key does
  // not match the certificate.
  static std::shared_ptr<const TTlsContext> Server(const TTlsFiles& files);

  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  ssl_ctx_st* Get() const { return FContext.get(); }
  // Whether a client must present a certificate signed by ClientCa.
  bool VerifiesClients() const { return FVerifiesClients; }
  // What loaded but looks wrong, one text per problem, starting as the
  // errors do: a key file that its group or everyone may read (with its
  // mode), a certificate in ClientCa that is no authority. The server tells
  // them as it starts and as a reload hands it the context.
  const std::vector<std::string>& Warnings() const { return FWarnings; }
  // When each certificate and revocation list of the files ends, in the
  // files' order: the server's certificate and its chain, the client
  // authorities (and lists in their file), the revocation lists.
  const std::vector<TTlsLifetime>& Lifetimes() const { return FLifetimes; }

 private:
  TTlsContext() = default;
  TSslContextHandle FContext;
  bool FVerifiesClients = false;
  std::vector<std::string> FWarnings;
  std::vector<TTlsLifetime> FLifetimes;
};

// OpenSSL's queued errors as one text (the last reason first), the queue
// emptied; fallback when the queue is empty.
std::string TlsErrorText(const char* fallback);

// A certificate's subject or issuer as RFC 2253 writes it ("CN=alice,O=Example"),
// UTF-8 kept, at most kMaxNameText bytes (longer ones end with "..."); "?"
// when it cannot be written.
inline constexpr std::size_t kMaxNameText = 256;
std::string CertificateNameText(const X509_name_st* name);

// The name a client certificate gives its client: its first DNS or e-mail
// subject alternative name, else its subject CN (UTF-8), as the bytes stand
// (a NUL or a newline included); empty when it has none. The server checks
// it (TTlsConnection::ClientName); upload-client reads its own to explain a
// refusal.
std::string CertificateClientName(const x509_st* certificate);

}  // namespace upload

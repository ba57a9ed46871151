// TLS around an accepted TCP socket, as a TConnection: the same protocol
// inside. There is no splice on this path: records are decrypted in user
// space and handed to the processor's receive area (ReadExact) or, for a
// chunk, to the file at its position (ReceiveToFile): through an area
// borrowed from the server's TBouncePool, filled with the counted bytes and
// every further byte of the chunk that OpenSSL can decrypt without waiting,
// one pwrite per area; with none free, through the processor's bounce area,
// a pwrite per piece. WaitAndReceive counts the bytes of the record already
// decrypted, so a read never waits inside a packet's piece. A failure met
// while reading on without waiting is told by the next WaitAndReceive, once
// the bytes before it are in the file.
//
// The socket is switched to non-blocking; every wait is a poll bounded as the
// plain path's are (IdleTimeout's silence for the handshake, the
// caller's time-outs after it) and ends at once when the server stops.
// Memory: the SSL object is made when the connection opens; OpenSSL's record
// buffers are released while nothing is under way (SSL_MODE_RELEASE_BUFFERS).
// Its writes go out with MSG_NOSIGNAL (a socket BIO of its own), as the plain
// path's do: a peer gone mid-reply fails the write and raises no SIGPIPE.
//
// An orderly end sends close_notify as the object goes, which the server does
// after the processor let go of its file (as the plain socket's close); Abort
// sends none, and the socket's reset tells the failure.
//
// Owned by the connection's TConnectionThread beside its TTcpConnection, which
// must outlive it; used by the connection's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "upload/base/TlsOutcome.h"
#include "upload/net/BouncePool.h"
#include "upload/net/Connection.h"
#include "upload/net/TcpConnection.h"
#include "upload/net/TlsContext.h"
#include "upload/net/TlsHandles.h"

namespace upload {

// The piece of a chunk that goes from a TLS connection to the file at a time.
inline constexpr std::size_t kTlsBounceSize = 8 * 1024;

// A handshake that failed, with its reason as values: Failure and, for a
// refused client certificate, Refusal, which the metrics count; Kind, a
// short word for the event log's flood rule ("tls-plain", "tls-handshake",
// "tls-client-cert", "tls-client-name"); and Reason, the cause in a few
// words for the flood's count ("certificate revoked", "CRL has expired"),
// empty where the kind says it all.
class TTlsHandshakeError : public TError {
 public:
  TTlsHandshakeError(const char* kind, TTlsFailure failure, const std::string& message,
                     std::string reason = {},
                     TCertificateRefusal refusal = TCertificateRefusal::Other)
      : TError(message),
        FKind(kind),
        FFailure(failure),
        FRefusal(refusal),
        FReason(std::move(reason)) {}
  const char* Kind() const { return FKind; }
  TTlsFailure Failure() const { return FFailure; }
  // Meaningful when Failure is ClientCertificate.
  TCertificateRefusal Refusal() const { return FRefusal; }
  const std::string& Reason() const { return FReason; }

 private:
  const char* FKind;
  TTlsFailure FFailure;
  TCertificateRefusal FRefusal;
  std::string FReason;
};

class TTlsConnection final : public TConnection {
 public:
  // bounces: where ReceiveToFile borrows an area (none: it copies through
  // the processor's bounce area). Not owned.
  TTlsConnection(TTcpConnection& socket, std::shared_ptr<const TTlsContext> context,
                 TBouncePool* bounces = nullptr);
  ~TTlsConnection() override;
  TTlsConnection(const TTlsConnection&) = delete;
  TTlsConnection& operator=(const TTlsConnection&) = delete;

  // Runs the server's side of the handshake. silenceMs: the longest wait
  // without a byte from the client; totalMs: the longest in all. Plain
  // protocol bytes where a TLS record must start end it before OpenSSL reads
  // them. Throws TTlsHandshakeError naming the reason; a refused client
  // certificate's message names its subject and issuer ("client certificate
  // refused: certificate revoked (subject CN=bob, issuer CN=Example CA)"),
  // and one refused because TlsClientCRL is past its next update says that
  // every certificate is refused until the list is renewed.
  void Handshake(int silenceMs, int totalMs);

  std::uint32_t WaitAndReceive(int timeoutMs) override;
  std::uint32_t WaitForRequest(int timeoutMs) override;
  void ReadExact(void* dst, std::size_t n) override;
  std::size_t ReceiveToFile(TFile& file, std::size_t n, std::size_t upTo, std::uint8_t* bounce,
                            std::size_t bounceSize) override;
  std::size_t Send(const void* data, std::size_t n) override;
  void Pause(int timeoutMs) override { FSocket.Pause(timeoutMs); }
  int StopDescriptor() const override { return FSocket.StopDescriptor(); }
  void Disconnect() override { FSocket.Disconnect(); }
  void Abort() override;
  bool Connected() const override { return FSocket.Connected(); }
  // Without a pooled area, half a record's plaintext at a time: two
  // SSL_reads and two pwrites per record rather than four of each with a
  // page. On a 2-core VM, server CPU per GiB 2.25 s with a page, 1.65 to
  // 1.97 s with 8 KiB, 1.37 to 1.76 s with a whole record; but every page of
  // it stays in a connection that holds a chunk: 94 KiB per connection with
  // 8 KiB, 103 KiB with 16.
  std::size_t BounceSize() const override { return kTlsBounceSize; }
  std::string_view PeerAddress() const override { return FSocket.PeerAddress(); }

  // After the handshake: "TLSv1.3", "TLS_AES_128_GCM_SHA256".
  std::string_view Version() const;
  std::string_view Cipher() const;
  // The verified client certificate's first DNS or e-mail subject
  // alternative name, else its subject CN; empty without a verified one. A
  // verified certificate whose name is longer than kMaxClientName, or holds
  // a control byte (IsIdentityName: a NUL inside its ASN.1 length, a
  // newline, ESC), fails the handshake ("tls-client-name").
  std::string_view ClientName() const { return {FName, FNameLength}; }
  // The client certificate presented in the handshake, verified or not:
  // " (subject CN=alice, issuer CN=Example CA)", its names as RFC 2253 has
  // them; empty when none was.
  std::string CertificateText() const;
  // Whether the handshake resumed a session (a ticket) rather than a full one.
  bool Resumed() const;

 private:
  // OpenSSL's verify callback: notes the certificate presented and, when an
  // authority of its chain is what fails, that authority.
  friend int NoteVerifiedCertificate(int ok, x509_store_ctx_st* store);
  // The refusal of a certificate that did not verify (X509_V_ERR_...).
  [[noreturn]] void RefuseCertificate(long verify) const;
  // Waits for events on the socket (or the stop, and between requests the
  // drain); false on time-out. Throws TReceiveError when the server stops.
  bool Wait(short events, int timeoutMs);
  void TakeClientName();
  // Decrypts into dst what comes without waiting, at most n bytes; 0 when
  // nothing does (a failure is kept in FDeferred).
  std::size_t ReadWithoutWaiting(std::uint8_t* dst, std::size_t n);
  // What a receive that failed with OpenSSL's error tells; no close_notify
  // follows it.
  std::string ReceiveFailure(int error);

  TTcpConnection& FSocket;
  std::shared_ptr<const TTlsContext> FContext;
  TBouncePool* FBounces;
  TSslHandle FSsl;        // made with the handshake
  std::string FDeferred;  // a failure of ReadWithoutWaiting, for the next wait
  TErrorKind FDeferredKind = TErrorKind::Failed;  // its kind, or the last ReceiveFailure's
  bool FEstablished = false;
  bool FAborted = false;
  bool FBetweenRequests = false;  // a wait of WaitForRequest: the drain ends it
  char FName[kMaxClientName] = {};
  std::size_t FNameLength = 0;
  // Of the certificate presented (NoteVerifiedCertificate): its subject and
  // issuer, and the authority of its chain that failed, if one did.
  std::string FPeerSubject;
  std::string FPeerIssuer;
  std::string FFailedAuthority;
};

}  // namespace upload

/*
 * Runs the server side of TLS over the descriptor of a TTcpConnection. Handshake comes first: it
 * makes the socket non-blocking, creates the session and takes the client's name from a verified
 * certificate. After that each transfer tries OpenSSL and, when told that it wants the socket,
 * polls in Wait beside the stop descriptor and tries again. Two pieces of state outlive a call:
 * FAborted, which keeps the destructor from sending close_notify, and FDeferred, a read failure
 * held back until the next wait reports it.
 */
#include "upload/net/TlsConnection.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "upload/base/EventLog.h"

namespace upload {

namespace {
using TClock = std::chrono::steady_clock;

// Never negative, since poll takes a negative time-out as no limit. A remainder under one
// millisecond counts as 0, which callers treat as expired.
int MsLeft(TClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// These two mean that the same call must be repeated once the socket is ready; any other error
// ends the operation.
bool WantsIo(int error) {
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// The direction comes from the error and not from the operation, because a TLS read may need to
// write and a write may need to read.
short EventsFor(int error) {
  return error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the
// peer is gone. This one is the same but for its write, a send with
// MSG_NOSIGNAL: a peer gone mid-reply fails that write, as on the plain path,
// whatever the process does with the signal.
int SendWithoutSignal(BIO* bio, const char* data, int n) {
  const auto fd = static_cast<int>(BIO_get_fd(bio, nullptr));
  const ssize_t sent = send(fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  // The retry flag makes SSL_get_error answer WANT_WRITE for a full socket buffer. Without it a
  // slow peer would look like a failed connection.
  if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

const BIO_METHOD* SocketWithoutSignal() {
  // Built once, on the first call, and shared by all sessions; the initialisation of a local
  // static is thread-safe. It is never freed, as live sessions point to it.
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* made = BIO_meth_new(BIO_TYPE_SOCKET, "socket, send without SIGPIPE");
    if (made && (BIO_meth_set_write(made, SendWithoutSignal) != 1 ||
                 BIO_meth_set_read(made, BIO_meth_get_read(socket)) != 1 ||
                 BIO_meth_set_puts(made, BIO_meth_get_puts(socket)) != 1 ||
                 BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket)) != 1 ||
                 BIO_meth_set_create(made, BIO_meth_get_create(socket)) != 1 ||
                 BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket)) != 1)) {
      // A method with an entry unset is not used. The null result is kept as well, and Handshake
      // reports it as a failure to make a session.
      BIO_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}
}  // namespace

int NoteVerifiedCertificate(int ok, X509_STORE_CTX* store);

// Only a reference to the socket is kept, so it must outlive this object. There is no session
// until Handshake; bounces may be null, and ReceiveToFile then uses its caller's area.
TTlsConnection::TTlsConnection(TTcpConnection& socket, std::shared_ptr<const TTlsContext> context,
                               TBouncePool* bounces)
    : FSocket(socket), FContext(std::move(context)), FBounces(bounces) {}

TTlsConnection::~TTlsConnection() {
  // The orderly end: close_notify, so that the client can tell it from a
  // connection cut by someone else. One try; the socket closes after it.
  if (FSsl && FEstablished && !FAborted) SSL_shutdown(FSsl.get());
}

// Returns false only when time runs out. A hang-up or socket error also counts as ready, and the
// OpenSSL call that follows finds out which it was. The drain descriptor takes part only while
// FBetweenRequests is set, so a drain does not cut a request short.
bool TTlsConnection::Wait(short events, int timeoutMs) {
  pollfd entries[3] = {{FSocket.Descriptor(), events, 0},
                       {FSocket.StopDescriptor(), POLLIN, 0},
                       {FBetweenRequests ? FSocket.DrainDescriptor() : -1, POLLIN, 0}};
  const int rc = PollFor(entries, 3, timeoutMs);
  if (rc > 0 && (entries[1].revents != 0 || entries[2].revents != 0))
    throw TReceiveError(TErrorKind::Stopping, "the server is stopping");
  if (rc < 0) throw TReceiveError(TErrorKind::Disconnected, "poll failed");
  return rc > 0;
}

void TTlsConnection::Handshake(int silenceMs, int totalMs) {
  const int fd = FSocket.Descriptor();
  // A blocking socket would let OpenSSL wait past every time-out below.
  const int flags = fcntl(fd, F_GETFL);
  // The mode stays on after the handshake, and ReadWithoutWaiting depends on it to return at once
  // when no record has come.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    throw TTlsHandshakeError(
        "tls-handshake", TTlsFailure::Protocol,
        std::string("TLS: the socket cannot be made non-blocking: ") + std::strerror(errno));
  const auto deadline = TClock::now() + std::chrono::milliseconds(totalMs);
  // silenceMs bounds each single wait and totalMs the whole handshake, so the shorter of the two
  // applies from the first wait on.
  if (!Wait(POLLIN, std::min(silenceMs, totalMs)))
    throw TTlsHandshakeError("tls-silent", TTlsFailure::Silent,
                             "no TLS handshake: the client sent nothing in time");
  // A TLS connection starts with a handshake record: 0x16, then version 3.x.
  std::uint8_t head[2];
  // MSG_PEEK leaves the bytes in the queue; SSL_accept must still read the same record from its
  // start.
  const ssize_t got = recv(fd, head, sizeof head, MSG_PEEK);
  if (got <= 0)
    throw TTlsHandshakeError("tls-closed", TTlsFailure::Closed,
                             "no TLS handshake: the client closed the connection first");
  // The second byte is checked only if it has come. A plain "GET" starts with 0x47 and is refused
  // here, before any session is made.
  if (head[0] != 0x16 || (got > 1 && head[1] != 0x03))
    throw TTlsHandshakeError("tls-plain", TTlsFailure::Plain,
                             "no TLS handshake: plain protocol bytes on the TLS port");

  FSsl.reset(SSL_new(FContext->Get()));
  const BIO_METHOD* method = SocketWithoutSignal();
  TBioHandle bio(method ? BIO_new(method) : nullptr);
  if (!FSsl || !bio)
    throw TTlsHandshakeError("tls-handshake", TTlsFailure::Protocol,
                             "TLS: " + TlsErrorText("no memory for a session"));
  // BIO_NOCLOSE leaves the descriptor to the TTcpConnection, so freeing the session does not close
  // it.
  BIO_set_fd(bio.get(), fd, BIO_NOCLOSE);
  // One BIO serves as both the read and the write side, and OpenSSL then takes over a single
  // reference, which the release below gives up.
  SSL_set_bio(FSsl.get(), bio.get(), bio.get());
  bio.release();  // the session owns it now
  if (FContext->VerifiesClients()) {
    // The certificate presented is noted as it is verified: a refused one
    // is never kept by OpenSSL, and its names are what the operator needs.
    SSL_set_app_data(FSsl.get(), this);
    // The verify mode set by the context is passed back unchanged; only the callback is new.
    SSL_set_verify(FSsl.get(), SSL_get_verify_mode(FSsl.get()), NoteVerifiedCertificate);
  }
  for (;;) {
    // SSL_get_error also looks at this thread's error queue. An entry left by an earlier call
    // could turn a plain wish to read into a protocol error, so the queue is emptied before each
    // try.
    ERR_clear_error();
    const int rc = SSL_accept(FSsl.get());
    if (rc == 1) break;
    const int error = SSL_get_error(FSsl.get(), rc);
    if (WantsIo(error)) {
      const int left = MsLeft(deadline);
      if (left == 0)
        throw TTlsHandshakeError(
            "tls-slow", TTlsFailure::Timeout,
            "the TLS handshake took longer than " + std::to_string(totalMs / 1000) + " s");
      // A client that sends a little within each silenceMs still meets the deadline, because the
      // wait shrinks with it: with 2000 ms of silence allowed and 300 left, it lasts 300.
      if (!Wait(EventsFor(error), std::min(silenceMs, left)))
        throw TTlsHandshakeError("tls-stalled", TTlsFailure::Timeout,
                                 "the TLS handshake stalled: the client sent nothing in time");
      continue;
    }
    const long verify = SSL_get_verify_result(FSsl.get());
    // Comes before the general errors because the verify result names the exact cause.
    // RefuseCertificate always throws. A client that sent no certificate has X509_V_OK here and is
    // sorted out below.
    if (FContext->VerifiesClients() && verify != X509_V_OK) RefuseCertificate(verify);
    const unsigned long last = ERR_peek_last_error();
    // A client that went away is told from one that broke the protocol: either the system call
    // failed or OpenSSL met an unexpected end of the stream.
    const bool vanished =
        error == SSL_ERROR_SYSCALL || (ERR_GET_LIB(last) == ERR_LIB_SSL &&
                                       ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    const bool missing = ERR_GET_LIB(last) == ERR_LIB_SSL &&
                         ERR_GET_REASON(last) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE;
    const std::string reason = TlsErrorText(
        error == SSL_ERROR_SYSCALL ? "the client closed the connection" : "protocol error");
    // No certificate was kept, yet the failure is about one: it is reported as a certificate
    // refusal and not as a protocol fault.
    if (FContext->VerifiesClients() && !SSL_get0_peer_certificate(FSsl.get()) &&
        (missing || reason.find("certificate") != std::string::npos))
      throw TTlsHandshakeError("tls-client-cert", TTlsFailure::ClientCertificate,
                               "client certificate refused: " + reason, reason,
                               missing ? TCertificateRefusal::Missing : TCertificateRefusal::Other);
    throw TTlsHandshakeError("tls-handshake",
                             vanished ? TTlsFailure::Closed : TTlsFailure::Protocol,
                             "TLS handshake failed: " + reason, reason);
  }
  // Set before the name is taken. If TakeClientName throws, the TLS session is already complete
  // and the destructor can still end it with close_notify.
  FEstablished = true;
  TakeClientName();
}

// OpenSSL calls this from inside SSL_accept, on the same thread, as it checks the chain. The
// connection is found through the SSL object's app data, which Handshake set. The names noted here
// are used later by RefuseCertificate and CertificateText.
int NoteVerifiedCertificate(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<TTlsConnection*>(SSL_get_app_data(ssl)) : nullptr;
  if (!self) return ok;
  if (self->FPeerSubject.empty())
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
      // The leaf is the client's own certificate whichever one of the chain is being checked, so
      // the first call is enough and the empty test above skips the others.
      self->FPeerSubject = CertificateNameText(X509_get_subject_name(leaf));
      self->FPeerIssuer = CertificateNameText(X509_get_issuer_name(leaf));
    }
  // OpenSSL's own verdict stands; only what failed is noted.
  if (!ok && self->FFailedAuthority.empty() && X509_STORE_CTX_get_error_depth(store) > 0)
    if (X509* at = X509_STORE_CTX_get_current_cert(store))
      self->FFailedAuthority = CertificateNameText(X509_get_subject_name(at));
  // Passing ok through keeps a refusal a refusal; returning 1 in its place would accept a bad
  // chain. An authority is noted only at a depth above 0, as depth 0 is the client's certificate
  // itself.
  return ok;
}

namespace {
// Folds OpenSSL's codes into the kinds a refusal is reported by. The codes for a chain that
// reaches no accepted authority share one kind, and a code not listed becomes Other.
TCertificateRefusal RefusalOf(long verify) {
  switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return TCertificateRefusal::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return TCertificateRefusal::NotYetValid;
    case X509_V_ERR_CERT_REVOKED: return TCertificateRefusal::Revoked;
    case X509_V_ERR_CRL_HAS_EXPIRED: return TCertificateRefusal::CrlExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA: return TCertificateRefusal::UnknownAuthority;
    case X509_V_ERR_INVALID_PURPOSE: return TCertificateRefusal::Purpose;
    default: break;
  }
  return TCertificateRefusal::Other;
}
}  // namespace

// Does not return. The exception carries the full message with the certificate's names, OpenSSL's
// bare reason beside it, and the kind from RefusalOf.
void TTlsConnection::RefuseCertificate(long verify) const {
  const std::string reason = X509_verify_cert_error_string(verify);
  std::string message = "client certificate refused: " + reason;
  if (!FFailedAuthority.empty()) message += ": its authority " + FFailedAuthority;
  message += CertificateText();
  if (verify == X509_V_ERR_CRL_HAS_EXPIRED)
    // Not the client's fault, and not this client's alone.
    message +=
        ": TlsClientCRL is past its next update, and every client certificate is refused "
        "until a new list is in place and the server reloaded";
  throw TTlsHandshakeError("tls-client-cert", TTlsFailure::ClientCertificate, message, reason,
                           RefusalOf(verify));
}

std::string TTlsConnection::CertificateText() const {
  // With no certificate noted the text is empty, so callers can append it without a test.
  if (FPeerSubject.empty()) return {};
  return " (subject " + FPeerSubject + ", issuer " + FPeerIssuer + ")";
}

bool TTlsConnection::Resumed() const {
  return FSsl && SSL_session_reused(FSsl.get()) == 1;
}

// Leaves the name empty when clients are not verified or none presented a certificate. X509_V_OK
// alone does not prove that there is one, since OpenSSL also gives it when no certificate came;
// hence the null test after it.
void TTlsConnection::TakeClientName() {
  if (!FContext->VerifiesClients() || SSL_get_verify_result(FSsl.get()) != X509_V_OK) return;
  X509* certificate = SSL_get0_peer_certificate(FSsl.get());
  if (!certificate) return;
  // A name too long to keep, or one that is no identity (IsIdentityName),
  // refuses the certificate: passing it over for the next one would give the
  // client another name, or none.
  const std::string name = CertificateClientName(certificate);
  // Checked before the copy, which would silently cut the name to another one. A name of exactly
  // the array's size still fits, as no terminator is stored.
  if (name.size() > sizeof FName)
    throw TTlsHandshakeError("tls-client-cert", TTlsFailure::ClientCertificate,
                             "client certificate refused: its name is longer than " +
                                 std::to_string(kMaxClientName) + " bytes" + CertificateText(),
                             "name too long", TCertificateRefusal::Name);
  // The refused name goes into the message through EscapeLogText, because it can hold raw control
  // bytes.
  if (!IsIdentityName(name))
    throw TTlsHandshakeError("tls-client-name", TTlsFailure::ClientCertificate,
                             "client certificate refused: its name '" + EscapeLogText(name) +
                                 "' holds a control byte" + CertificateText(),
                             "name holds a control byte", TCertificateRefusal::Name);
  FNameLength = name.copy(FName, sizeof FName);
}

std::uint32_t TTlsConnection::WaitForRequest(int timeoutMs) {
  // Lets Wait see the drain descriptor for the length of this one call. Both ways out reset it;
  // left set, it would let a drain break off a later read in the middle of a request.
  FBetweenRequests = true;
  try {
    const std::uint32_t waiting = WaitAndReceive(timeoutMs);
    FBetweenRequests = false;
    return waiting;
  } catch (...) {
    FBetweenRequests = false;
    throw;
  }
}

std::uint32_t TTlsConnection::WaitAndReceive(int timeoutMs) {
  if (!Connected()) throw TReceiveError(TErrorKind::Disconnected, "the connection is closed");
  // The failure met by ReadWithoutWaiting after good bytes is raised here, once those bytes have
  // been handed on.
  if (!FDeferred.empty()) throw TReceiveError(FDeferredKind, FDeferred);
  // Bytes already decrypted sit in OpenSSL and not in the socket, so a poll could wait in vain for
  // them. Returning at once also means that a stop or drain is not looked at while some are left.
  if (const int pending = SSL_pending(FSsl.get()); pending > 0)
    return static_cast<std::uint32_t>(pending);
  const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ERR_clear_error();
    std::uint8_t byte;
    // Peeking one byte makes OpenSSL decrypt a whole record without consuming it, and SSL_pending
    // then gives its size: up to 16384 for a full record. Records without application data end in
    // another wait under the same deadline.
    const int rc = SSL_peek(FSsl.get(), &byte, 1);
    if (rc > 0) return static_cast<std::uint32_t>(std::max(1, SSL_pending(FSsl.get())));
    const int error = SSL_get_error(FSsl.get(), rc);
    if (WantsIo(error)) {
      const int left = MsLeft(deadline);
      if (left == 0 || !Wait(EventsFor(error), left))
        throw TReceiveError(TErrorKind::Silent, "no data from the peer in time");
      continue;
    }
    {
      // A statement of its own because ReceiveFailure sets FDeferredKind; as two arguments of one
      // call their order would be unspecified.
      std::string failure = ReceiveFailure(error);
      throw TReceiveError(FDeferredKind, failure);
    }
  }
}

// Returns the text and leaves the kind in FDeferredKind, so callers read that only afterwards. A
// peer that ended the connection, orderly or not, gives Disconnected; anything else gives Failed.
std::string TTlsConnection::ReceiveFailure(int error) {
  FAborted = true;  // no close_notify after a failure
  FDeferredKind = TErrorKind::Disconnected;
  if (error == SSL_ERROR_ZERO_RETURN) return "the peer closed the connection";
  if (error == SSL_ERROR_SYSCALL) return "the peer closed the connection without close_notify";
  // OpenSSL 3 tells a close without close_notify as a protocol error of its
  // own: a client that vanished, as a plain one does, and no fault.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_SSL &&
      ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // The unexpected end has been dealt with, so its entry is not left for a later call to find.
    ERR_clear_error();
    return "the peer closed the connection without close_notify";
  }
  FDeferredKind = TErrorKind::Failed;
  return "TLS: " + TlsErrorText("protocol error");
}

// A result of 0 means either that nothing is ready yet or that the read failed; only the failure
// fills FDeferred. The size is capped because SSL_read takes an int.
std::size_t TTlsConnection::ReadWithoutWaiting(std::uint8_t* dst, std::size_t n) {
  ERR_clear_error();
  const int rc = SSL_read(FSsl.get(), dst, static_cast<int>(std::min<std::size_t>(n, INT32_MAX)));
  if (rc > 0) return static_cast<std::size_t>(rc);
  const int error = SSL_get_error(FSsl.get(), rc);
  if (!WantsIo(error)) FDeferred = ReceiveFailure(error);
  return 0;
}

// Moves the n counted bytes and then whatever else can be decrypted without waiting, up to upTo.
// With an area of 65536, n 16384 and upTo 100000, the first round takes 16384 by ReadExact and
// tops the area up; if it fills, the second has room for 34464 and no counted bytes left.
std::size_t TTlsConnection::ReceiveToFile(TFile& file, std::size_t n, std::size_t upTo,
                                          std::uint8_t* bounce, std::size_t bounceSize) {
  TBouncePool::TLease area = FBounces ? FBounces->Borrow() : TBouncePool::TLease{};
  // Without a pool or a free area, the base class copies just the counted bytes through the
  // caller's bounce area.
  if (!area) return TConnection::ReceiveToFile(file, n, n, bounce, bounceSize);
  std::size_t moved = 0;
  for (;;) {
    const std::size_t room = std::min(area.Size(), upTo - moved);
    // The counted bytes first: decrypted already, they never wait.
    std::size_t filled = std::min(room, n - std::min(n, moved));
    if (filled > 0) ReadExact(area.Data(), filled);
    while (filled < room) {
      const std::size_t got = ReadWithoutWaiting(area.Data() + filled, room - filled);
      if (got == 0) break;
      filled += got;
    }
    // Bytes read before a deferred failure are still written and counted; the failure waits for
    // the next WaitAndReceive.
    if (filled > 0) file.Write(area.Data(), filled);
    moved += filled;
    // A round that did not fill its room found no more to read, so another would gain nothing.
    if (filled < room || moved == upTo) return moved;
  }
}

void TTlsConnection::ReadExact(void* dst, std::size_t n) {
  auto* cursor = static_cast<std::uint8_t*>(dst);
  while (n > 0) {
    ERR_clear_error();
    const int rc =
        SSL_read(FSsl.get(), cursor, static_cast<int>(std::min<std::size_t>(n, INT32_MAX)));
    if (rc > 0) {
      cursor += rc;
      n -= static_cast<std::size_t>(rc);
      continue;
    }
    const int error = SSL_get_error(FSsl.get(), rc);
    if (WantsIo(error)) {
      // The limit applies to each wait and starts afresh after progress, unlike the single
      // deadline in Send.
      if (!Wait(EventsFor(error), FSocket.IdleTimeout()))
        throw TError("no data from the peer in time during a read");
      continue;
    }
    const std::string failure = ReceiveFailure(error);
    // ReceiveFailure has just set the kind. A peer that left stays a TReceiveError, while a TLS
    // fault becomes a plain TError.
    if (FDeferredKind == TErrorKind::Disconnected)
      throw TReceiveError(TErrorKind::Disconnected, "the peer closed the connection during a read");
    throw TError(failure);
  }
}

std::size_t TTlsConnection::Send(const void* data, std::size_t n) {
  if (!Connected()) throw TError("send on a closed connection");
  // SSL_write has no defined behaviour for a length of 0, so an empty reply ends here.
  if (n == 0) return 0;
  const auto deadline = TClock::now() + std::chrono::milliseconds(FSocket.IdleTimeout());
  for (;;) {
    ERR_clear_error();
    // After a wish for the socket OpenSSL expects the same data and length again, so the loop
    // repeats the call unchanged.
    const int rc = SSL_write(FSsl.get(), data, static_cast<int>(n));
    if (rc > 0) return static_cast<std::size_t>(rc);
    const int error = SSL_get_error(FSsl.get(), rc);
    if (!WantsIo(error)) {
      // SSL_shutdown must not follow a fatal error, and this flag keeps the destructor from
      // calling it.
      FAborted = true;
      return 0;  // the peer is gone; the next wait notices it
    }
    const int left = MsLeft(deadline);
    bool ready = false;
    try {
      ready = left > 0 && Wait(EventsFor(error), left);
    } catch (const TReceiveError&) {
      // A stop during a blocked reply marks the connection ended before the exception goes on, so
      // no later send is tried.
      Disconnect();
      throw;
    }
    if (!ready) {
      // The peer takes no replies: as silent as one that sends nothing.
      FAborted = true;
      // FAborted is set first because a record may be half sent, and close_notify could not get
      // past it.
      Disconnect();
      throw TReceiveError(TErrorKind::Silent, "the peer took no reply in time");
    }
  }
}

void TTlsConnection::Abort() {
  // Keeps the destructor from writing close_notify to a connection that is to end in a reset.
  FAborted = true;
  FSocket.Abort();
}

std::string_view TTlsConnection::Version() const {
  // Empty until Handshake has made a session.
  return FSsl ? SSL_get_version(FSsl.get()) : "";
}

std::string_view TTlsConnection::Cipher() const {
  return FSsl ? SSL_get_cipher_name(FSsl.get()) : "";
}

}  // namespace upload

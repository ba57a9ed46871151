/*
 * Carries requests and replies between the client and one server over a TCP socket, plain or
 * inside a TLS session. The constructor resolves the host, tries its addresses in turn and runs
 * the handshake when TLS is asked for; from then on FSsl being set chooses the path in each send
 * and read. Plain requests go straight to the socket, while TLS ones gather in FOut until a send
 * that is not held. Failures are sorted by exception type, because the retry decision depends on
 * it: a lost connection, a failed connect, a TLS refusal or another error.
 */
#include "client/TcpClientConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "upload/net/TlsContext.h"

namespace upload::client {

namespace {

// The error numbers that mean the other end has gone, as opposed to a local failure; callers turn
// them into TConnectionEnded or TClose::Reset.
bool IsEndOfConnection(int errorNumber) {
  return errorNumber == EPIPE || errorNumber == ECONNRESET || errorNumber == ECONNABORTED;
}

// Lets the address list be freed on every way out of the constructor, the throws among them.
struct TAddressesFree {
  void operator()(addrinfo* addresses) const noexcept { freeaddrinfo(addresses); }
};
using TAddresses = std::unique_ptr<addrinfo, TAddressesFree>;

// Connects fd without blocking longer than the connect time-out. Returns 0 or
// the errno of the failure.
int ConnectWithin(int fd, const sockaddr* address, socklen_t length) {
  const int flags = fcntl(fd, F_GETFL);
  // Non-blocking for the connect alone, so that poll can bound the wait; the old flags come back
  // below, since later sends and reads count on a blocking socket with time-outs.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int error = 0;
  if (connect(fd, address, length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      const int rc = PollFor(fd, POLLOUT, kConnectTimeoutMs);
      if (rc == 0) {
        error = ETIMEDOUT;
      } else if (rc < 0) {
        error = errno;
      } else {
        // Writable means the attempt is over, not that it succeeded: SO_ERROR holds its outcome, 0
        // when connected, or for example ECONNREFUSED.
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
  }
  fcntl(fd, F_SETFL, flags);
  return error;
}

}  // namespace

TTcpClientConnection::TTcpClientConnection(const std::string& hostText, std::uint16_t port,
                                           TClientTls* tls) {
  // An IPv6 address may come in brackets, as in a URL: [2001:db8::1].
  std::string host = hostText;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // A colon marks an IPv6 address. getaddrinfo takes it without brackets, while messages need them
  // to set off the port: "[2001:db8::1]" with port 443 is looked up as 2001:db8::1 and shown as
  // [2001:db8::1]:443.
  const bool ipv6 = host.find(':') != std::string::npos;
  FPeer = (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // A plain TError, unlike the TConnectFailed below: IsRetryable does not send the file again for
  // a name that cannot be resolved.
  if (rc != 0) throw TError("cannot resolve " + host + ": " + gai_strerror(rc));
  const TAddresses addresses(found);

  // Reported if the list has no address to try; otherwise the last address tried sets it. The loop
  // stops at the first that connects.
  int lastError = EHOSTUNREACH;
  for (const addrinfo* a = addresses.get(); a != nullptr && !FFd; a = a->ai_next) {
    TFd candidate(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!candidate) {
      lastError = errno;
      continue;
    }
    lastError = ConnectWithin(candidate.Get(), a->ai_addr, a->ai_addrlen);
    if (lastError == 0) FFd = std::move(candidate);
  }

  if (!FFd) {
    if (lastError == ECONNREFUSED)
      throw TConnectFailed("connection refused by " + FPeer + " (is the upload server running?)");
    if (lastError == ETIMEDOUT) throw TConnectFailed("no answer from " + FPeer + " within 10 s");
    throw TConnectFailed("connect to " + FPeer + ": " + std::strerror(lastError));
  }

  const int on = 1;
  // Without this a small request could wait in the kernel for the acknowledgement of the one
  // before it.
  setsockopt(FFd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A send blocked this long fails with EAGAIN, which the send paths report as a server that took
  // no data.
  const timeval timeout{kReplyTimeoutMs / 1000, 0};
  setsockopt(FFd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (tls) Handshake(*tls);
}

TTcpClientConnection::~TTcpClientConnection() = default;

namespace {
// A read or a write of the session that a signal interrupted (errno EINTR:
// OpenSSL's socket BIO tells it as a retry): the call is made again.
bool Interrupted(int error, int number) {
  // Callers must save errno right after the failed call, before another call can change it.
  return number == EINTR && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                             error == SSL_ERROR_SYSCALL);
}
}  // namespace

void TTcpClientConnection::Handshake(TClientTls& tls) {
  // A server that stops answering inside a record cannot hold a read forever.
  const timeval timeout{kReplyTimeoutMs / 1000, 0};
  setsockopt(FFd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Kept for the texts of later errors and not owned: tls must outlive this connection.
  FTls = &tls;
  FSsl = tls.NewSession(FFd.Get());
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // would make this result look like another failure.
    ERR_clear_error();
    const int rc = SSL_connect(FSsl.get());
    if (rc == 1) break;
    const int number = errno;
    const int error = SSL_get_error(FSsl.get(), rc);
    if (Interrupted(error, number)) continue;
    // TLS 1.2 tells a refused client certificate here, 1.3 at the first read.
    if (const int alert = ReceivedAlert(); alert >= 0)
      throw TTlsRefused(tls.AlertText(alert, FPeer), alert);
    // A certificate that did not verify is told as such even if the connection broke as well;
    // calling it a closed connection could have it retried.
    const long verify = SSL_get_verify_result(FSsl.get());
    // Closed or reset before the server said anything: as a plain connection
    // closed before any reply.
    const unsigned long last = ERR_peek_last_error();
    // OpenSSL tells a bare end of the stream in two ways: as a system call error with errno 0, or
    // as an unexpected EOF in its own error queue. Both count here.
    if (verify == X509_V_OK &&
        ((error == SSL_ERROR_SYSCALL && (number == 0 || IsEndOfConnection(number))) ||
         (ERR_GET_LIB(last) == ERR_LIB_SSL &&
          ERR_GET_REASON(last) == SSL_R_UNEXPECTED_EOF_WHILE_READING)))
      throw TConnectionEnded("TLS handshake with " + FPeer +
                                 " failed: the server closed the connection before any reply",
                             number == ECONNRESET);
    const std::string reason = verify != X509_V_OK ? std::string("the server's certificate: ") +
                                                         X509_verify_cert_error_string(verify)
                                                   : TlsErrorText("the server ended the handshake");
    // The constructor throws, so no destructor of this object runs; FSsl's
    // own frees the session.
    throw TError("TLS handshake with " + FPeer + " failed: " + reason);
  }
  tls.Note(FSsl.get());
}

// Sends all of FOut, and leaves it empty on success and on failure alike.
void TTcpClientConnection::SendTls() {
  std::size_t sent = 0;
  while (sent < FOut.size()) {
    ERR_clear_error();
    const int rc = SSL_write(FSsl.get(), FOut.data() + sent, static_cast<int>(FOut.size() - sent));
    if (rc > 0) {
      sent += static_cast<std::size_t>(rc);
      continue;
    }
    const int error = SSL_get_error(FSsl.get(), rc);
    const int number = errno;
    // sent has not moved, so the repeated SSL_write gets the same bytes and length, as OpenSSL
    // requires of a retry.
    if (Interrupted(error, number)) continue;
    // Dropped before any throw, or WaitForClose would try to send the same bytes again on a failed
    // session.
    FOut.clear();
    if (error == SSL_ERROR_ZERO_RETURN)
      throw TConnectionEnded("the server " + FPeer + " closed the connection");
    if (error == SSL_ERROR_SYSCALL && IsEndOfConnection(number))
      throw TConnectionEnded("the server " + FPeer + " closed the connection",
                             number == ECONNRESET);
    if (error == SSL_ERROR_WANT_WRITE || number == EAGAIN)
      throw TError("the server " + FPeer + " took no data for 30 s");
    throw TError("TLS: send to " + FPeer + ": " + TlsErrorText("the connection failed"));
  }
  FOut.clear();
}

// Returns at least one byte, or 0 for the server's close_notify; every other end throws. With peek
// the bytes stay in the session for the next read.
std::size_t TTcpClientConnection::ReadTls(void* dst, std::size_t n, bool peek) {
  for (;;) {
    ERR_clear_error();
    const int rc = peek ? SSL_peek(FSsl.get(), dst, static_cast<int>(n))
                        : SSL_read(FSsl.get(), dst, static_cast<int>(n));
    if (rc > 0) return static_cast<std::size_t>(rc);
    const int error = SSL_get_error(FSsl.get(), rc);
    const int number = errno;
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (Interrupted(error, number)) continue;
    // The socket's receive time-out ran out in the middle of a record: poll had seen data, but not
    // enough to decrypt.
    if (error == SSL_ERROR_WANT_READ || (error == SSL_ERROR_SYSCALL && number == EAGAIN))
      throw TError("no reply from the server " + FPeer + " within 30 s");
    if (error == SSL_ERROR_SYSCALL && IsEndOfConnection(number))
      throw TConnectionEnded("the server " + FPeer + " reset the connection", true);
    if (const int alert = ReceivedAlert(); alert >= 0)
      throw TTlsRefused(FTls->AlertText(alert, FPeer), alert);
    // A close without close_notify may come from anyone on the path.
    throw TConnectionEnded("the server " + FPeer + " closed the connection without close_notify",
                           true);
  }
}

// payload must hold header.DataSize bytes and may be null when that is 0. Under TLS it is copied,
// so a held request stays in FOut until a later send without FHold, or WaitForClose, lets it go.
void TTcpClientConnection::SendRequest(const THeader& header, const void* payload) {
  std::uint8_t head[kHeaderSize];
  header.Encode(head);
  if (FSsl) {
    FOut.insert(FOut.end(), head, head + kHeaderSize);
    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    if (header.DataSize > 0) FOut.insert(FOut.end(), bytes, bytes + header.DataSize);
    if (!FHold) SendTls();
    return;
  }
  iovec parts[2] = {{head, kHeaderSize}, {const_cast<void*>(payload), header.DataSize}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = header.DataSize > 0 ? 2 : 1;
  // sendmsg is writev with flags: MSG_NOSIGNAL turns a vanished server into
  // EPIPE instead of a signal that would end the whole process.
  while (message.msg_iovlen > 0) {
    // MSG_MORE lets the kernel keep back a partly filled segment, to be joined with the requests
    // that follow.
    const ssize_t sent = sendmsg(FFd.Get(), &message, MSG_NOSIGNAL | (FHold ? MSG_MORE : 0));
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (IsEndOfConnection(errno))
        throw TConnectionEnded("the server " + FPeer + " closed the connection",
                               errno == ECONNRESET);
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        throw TError("the server " + FPeer + " took no data for 30 s");
      throw TSystemError("send to " + FPeer, errno, TErrorKind::Failed);
    }
    // Step over what went out; a short send resumes inside the part it reached.
    auto left = static_cast<std::size_t>(sent);
    // With parts of 10 and 100 bytes, a send of 30 uses up the first and leaves 20: the second
    // then starts at its byte 20 with 80 to go.
    while (message.msg_iovlen > 0 && left >= message.msg_iov[0].iov_len) {
      left -= message.msg_iov[0].iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov[0].iov_base = static_cast<char*>(message.msg_iov[0].iov_base) + left;
      message.msg_iov[0].iov_len -= left;
    }
  }
}

bool TTcpClientConnection::WaitReadable(int timeoutMs) {
  const int rc = PollFor(FFd.Get(), POLLIN, timeoutMs);
  if (rc < 0) throw TSystemError("poll " + FPeer, errno, TErrorKind::Failed);
  // Also true when the connection has closed or failed; the read that follows finds out which.
  return rc > 0;
}

// Reads exactly one header, over as many reads as it takes to fill it.
THeader TTcpClientConnection::ReadReply() {
  std::uint8_t reply[kHeaderSize];
  std::size_t have = 0;
  while (have < kHeaderSize) {
    // Bytes OpenSSL has already decrypted are invisible to poll: waiting on the socket could time
    // out with the reply at hand.
    if ((!FSsl || SSL_pending(FSsl.get()) == 0) && !WaitReadable(kReplyTimeoutMs))
      throw TError("no reply from the server " + FPeer + " within 30 s");
    if (FSsl) {
      const std::size_t got = ReadTls(reply + have, kHeaderSize - have);
      // An orderly end before any reply: the server refused this client
      // after its handshake.
      if (got == 0 && !FReplied)
        throw TConnectionEnded(FTls->ClosedBeforeReplyText(FPeer), false, true);
      if (got == 0) throw TConnectionEnded("the server " + FPeer + " closed the connection");
      FReplied = true;
      have += got;
      continue;
    }
    const ssize_t got = recv(FFd.Get(), reply + have, kHeaderSize - have, 0);
    if (got > 0) {
      FReplied = true;
      have += static_cast<std::size_t>(got);
    } else if (got == 0) {
      throw TConnectionEnded("the server " + FPeer + " closed the connection");
    } else if (IsEndOfConnection(errno)) {
      throw TConnectionEnded("the server " + FPeer + " reset the connection", true);
    } else if (errno != EINTR) {
      throw TSystemError("receive from " + FPeer, errno, TErrorKind::Failed);
    }
  }
  return THeader::Decode(reply);
}

// Looks without consuming, so a reply found here can still be read by ReadReply. Open means
// nothing came within timeoutMs; a wait begun again after a signal has the full time once more.
TClose TTcpClientConnection::WaitForClose(int timeoutMs) {
  // Requests still held would never reach the server, which might be waiting for them before it
  // closes.
  if (FSsl && !FOut.empty()) SendTls();
  for (;;) {
    if ((!FSsl || SSL_pending(FSsl.get()) == 0) && !WaitReadable(timeoutMs)) return TClose::Open;
    // Bytes are left to be read: the reply they start may say why.
    char byte;
    if (FSsl) {
      try {
        return ReadTls(&byte, 1, true) == 0 ? TClose::Orderly : TClose::Bytes;
      } catch (const TConnectionEnded&) {
        // A close without close_notify lands here too, as ReadTls throws the same type for it;
        // errors of other types go on to the caller.
        return TClose::Reset;
      }
    }
    const ssize_t got = recv(FFd.Get(), &byte, 1, MSG_PEEK);
    if (got == 0) return TClose::Orderly;
    if (got > 0) return TClose::Bytes;
    if (IsEndOfConnection(errno)) return TClose::Reset;
    if (errno != EINTR) throw TSystemError("receive from " + FPeer, errno, TErrorKind::Failed);
  }
}

}  // namespace upload::client

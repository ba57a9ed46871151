/*
 * Drives one load-generator connection on an epoll set without blocking, in clear or over TLS. It
 * needs Open first, then Connected on each event until that returns true, and after that Queue and
 * Send for a request and Receive for the replies. Whether FSsl is set picks the path in Send and
 * Receive, while FSent and FInHave carry unfinished work to the next call. Events are
 * edge-triggered, so Send goes on until the request is out or the socket would block, and Receive
 * until it would block or the callback stops it.
 */
#include "bench/SwarmSocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/uio.h>

#include <cstring>

namespace bench {

namespace {
std::string Failure(const char* call, int error) {
  return std::string(call) + ": " + std::strerror(error);
}

// Takes the oldest entry of the thread's OpenSSL error queue. The queue can be empty, as when the
// peer just drops the TCP connection; the default text stands then.
std::string TlsFailure(const char* call) {
  char text[256] = "no reason given";
  if (const unsigned long error = ERR_get_error()) ERR_error_string_n(error, text, sizeof text);
  return std::string(call) + ": " + text;
}
}  // namespace

void TSwarmSocket::TSslFree::operator()(ssl_st* ssl) const {
  SSL_free(ssl);
}

void TSwarmSocket::Close() {
  // The session goes first, while its descriptor is still open. Freeing it sends no close_notify.
  FSsl.reset();
  FFd.Reset();
}

bool TSwarmSocket::Open(std::uint16_t port, int epoll, std::uint32_t tag, std::string& why,
                        ssl_ctx_st* tls) {
  FTlsContext = tls;
  FTcpUp = false;
  FSsl.reset();
  FFd = TFd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!FFd) return why = Failure("socket", errno), false;
  SetNoDelay(FFd.Get());
  const sockaddr_in address = LoopbackAddress(port);
  if (connect(FFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS)
    return why = Failure("connect", errno), false;
  epoll_event event{};
  // Registered once for both directions. Adding it after connect loses nothing, as epoll also
  // reports readiness that exists when a descriptor is added.
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u32 = tag;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, FFd.Get(), &event) != 0)
    return why = Failure("epoll_ctl", errno), false;
  return true;
}

bool TSwarmSocket::Connected(std::string& why) {
  if (!FTcpUp) {
    // SO_ERROR is 0 for a connected socket and for one still connecting, so getpeername tells them
    // apart: it fails until the connection stands, and why stays untouched.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(FFd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return why = Failure("connect", error), false;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getpeername(FFd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    FTcpUp = true;
    if (!FTlsContext) return true;
    FSsl.reset(SSL_new(FTlsContext));
    if (!FSsl || SSL_set_fd(FSsl.get(), FFd.Get()) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl.get()), "127.0.0.1") != 1)
      return why = TlsFailure("SSL_new"), false;
    SSL_set_connect_state(FSsl.get());
  }
  if (!FSsl) return true;
  // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
  // could turn a plain wait into a failure.
  ERR_clear_error();
  const int rc = SSL_do_handshake(FSsl.get());
  if (rc == 1) return true;
  const int error = SSL_get_error(FSsl.get(), rc);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
  why = TlsFailure("TLS handshake");
  return false;
}

// -1 with EAGAIN means wait; -2 is a failure with why already set, which keeps callers from
// replacing it with errno's text.
long TSwarmSocket::TlsWrite(const std::uint8_t* data, std::uint32_t n, std::string& why) {
  ERR_clear_error();
  const int rc = SSL_write(FSsl.get(), data, static_cast<int>(n));
  if (rc > 0) return rc;
  const int error = SSL_get_error(FSsl.get(), rc);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  why = TlsFailure("SSL_write");
  errno = EPROTO;
  return -2;
}

long TSwarmSocket::TlsRead(std::uint8_t* data, std::uint32_t n, std::string& why) {
  ERR_clear_error();
  const int rc = SSL_read(FSsl.get(), data, static_cast<int>(n));
  if (rc > 0) return rc;
  const int error = SSL_get_error(FSsl.get(), rc);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  // The peer's close_notify. A TCP end without it counts as a failure below.
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  why = TlsFailure("SSL_read");
  errno = EPROTO;
  return -2;
}

// Replaces whatever was queued, so the previous request must be out first. The header is encoded
// into FHead, but of the payload only the pointer is kept.
void TSwarmSocket::Queue(const upload::THeader& header, const std::uint8_t* payload) {
  header.Encode(FHead);
  FPayload = payload;
  FPayloadSize = header.DataSize;
  FSent = 0;
  FSending = true;
  FLastRequest = std::chrono::steady_clock::now();
}

TSwarmSocket::TState TSwarmSocket::Send(std::string& why) {
  const std::uint32_t total = upload::kHeaderSize + FPayloadSize;
  TState state = TState::Idle;
  while (FSent < total && FSsl) {
    // The header, then the payload: a record of each.
    const bool head = FSent < upload::kHeaderSize;
    const std::uint8_t* data = head ? FHead + FSent : FPayload + (FSent - upload::kHeaderSize);
    const std::uint32_t size = head ? upload::kHeaderSize - FSent : total - FSent;
    const long sent = TlsWrite(data, size, why);
    // FSent stays put, so the next call repeats SSL_write with the same bytes and length, as
    // OpenSSL expects after a wait.
    if (sent == -1) return state;
    if (sent < 0) return TState::Failed;
    FSent += static_cast<std::uint32_t>(sent);
    state = TState::Moved;
  }
  while (FSent < total) {
    iovec parts[2];
    int count = 0;
    if (FSent < upload::kHeaderSize) parts[count++] = {FHead + FSent, upload::kHeaderSize - FSent};
    // Held at 0 while the header is unfinished, as the unsigned difference would wrap. With 1000
    // payload bytes, FSent 10 leaves 22 of header and all 1000; FSent 100 leaves 932.
    const std::uint32_t payloadSent = FSent > upload::kHeaderSize ? FSent - upload::kHeaderSize : 0;
    if (FPayloadSize > payloadSent)
      parts[count++] = {const_cast<std::uint8_t*>(FPayload) + payloadSent,
                        FPayloadSize - payloadSent};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // Without MSG_NOSIGNAL, sending to a connection the peer has closed could end the process with
    // SIGPIPE.
    const ssize_t sent = sendmsg(FFd.Get(), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return state;
      why = Failure("send", errno);
      return TState::Failed;
    }
    FSent += static_cast<std::uint32_t>(sent);
    state = TState::Moved;
  }
  FSending = false;
  return TState::Moved;
}

TSwarmSocket::TState TSwarmSocket::Receive(const std::function<bool(const std::uint8_t*)>& onReply,
                                           std::string& why) {
  TState state = TState::Idle;
  for (;;) {
    // Never 0, which recv would answer like a close: FIn has room for 16 replies, and a full
    // buffer always hands over at least one.
    const auto room = static_cast<std::uint32_t>(FIn.size() - FInHave);
    const ssize_t got = FSsl ? TlsRead(FIn.data() + FInHave, room, why)
                             : recv(FFd.Get(), FIn.data() + FInHave, room, 0);
    if (got == -2) return TState::Failed;
    if (got == 0) {
      if (FInHave != 0) return why = "the connection ended inside a reply", TState::Failed;
      return TState::Closed;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return state;
      why = Failure("recv", errno);
      return TState::Failed;
    }
    state = TState::Moved;
    FInHave += static_cast<std::uint32_t>(got);
    std::uint32_t used = 0;
    bool more = true;
    while (more && FInHave - used >= upload::kHeaderSize) {
      // A callback that closes the socket must return false, or the loop would read from it again.
      // Its pointer holds only until the memmove.
      more = onReply(FIn.data() + used);
      used += upload::kHeaderSize;
    }
    // Of 70 bytes, 64 were two replies; the other 6 move to the front for the next read to
    // complete.
    std::memmove(FIn.data(), FIn.data() + used, FInHave - used);
    FInHave -= used;
    if (!more) return state;
  }
}

}  // namespace bench

// What a connection processor needs of its connection: wait for bytes, read
// them, send a reply, close. The TCP server component implements it over a
// socket; tests implement it over a script of byte blocks. An object is used by
// its connection's thread only, except Disconnect, which may also come from
// the thread that stops the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upload/base/Error.h"
#include "upload/files/PosixFile.h"

namespace upload {

// The longest client name kept (a DNS name's limit): a client's name, from
// its certificate or a balancer's word, fits in fixed storage of this size.
inline constexpr std::size_t kMaxClientName = 253;

// Whether name, as its source holds it (every byte of its ASN.1 length, or
// of its TLV), can stand for a client: no byte below 0x20 (NUL included) and
// no DEL. A name with one is no identity wherever it comes from (a client
// certificate's SAN or CN, a balancer's PROXY header): cut at its NUL for a
// hook's environment it would name another client, and its newlines and ESC
// would reach the hook raw. Its connection is refused.
[[nodiscard]] bool IsIdentityName(std::string_view name);

// The only failure a processor catches: nothing arrived in time, the peer
// closed, or the socket failed while waiting.
class TReceiveError : public TError {
 public:
  TReceiveError(TErrorKind kind, const std::string& message) : TError(message, kind) {}
};

class TConnection {
 public:
  virtual ~TConnection() = default;

  // Waits up to timeoutMs for bytes from the peer and returns how many are
  // waiting (at least 1). Throws TReceiveError on time-out, close or error.
  virtual std::uint32_t WaitAndReceive(int timeoutMs) = 0;
  // The same wait between requests, where a graceful stop may end the
  // connection: once the server drains (stops taking connections and lets
  // each end its current request), it throws TReceiveError of the kind
  // Stopping at once. This one waits as WaitAndReceive.
  virtual std::uint32_t WaitForRequest(int timeoutMs) { return WaitAndReceive(timeoutMs); }

  // Moves exactly n bytes that WaitAndReceive counted into dst.
  virtual void ReadExact(void* dst, std::size_t n) = 0;

  // Moves the n bytes that WaitAndReceive counted into file at its position,
  // and may go on with bytes that are there by then, up to upTo (at least n)
  // in all, never waiting for any; returns how many it moved. This one moves
  // exactly n, reading them into bounce in pieces of bounceSize and writing
  // each; a socket may pass them to the file directly. Throws TError when a
  // write fails; the bytes that reached the file stay.
  virtual std::size_t ReceiveToFile(TFile& file, std::size_t n, std::size_t upTo,
                                    std::uint8_t* bounce, std::size_t bounceSize);
  // The bounce area's size that suits this connection: a page where the
  // bytes pass through user space only when the direct path cannot take
  // them; more where they always do.
  virtual std::size_t BounceSize() const { return 4 * 1024; }

  // Hands the bytes to the peer in one call. A failed send is ignored (the
  // next wait notices the peer gone); a connection already closed on this
  // side throws, and so does a peer that takes no bytes in time: a
  // TReceiveError, after which the connection is ended.
  virtual std::size_t Send(const void* data, std::size_t n) = 0;

  // Waits timeoutMs without reading (a paced connection whose rate is used
  // up), or less when the server stops; throws TReceiveError then (Stopping),
  // and on a connection already closed. This one sleeps.
  virtual void Pause(int timeoutMs);
  // A descriptor that becomes readable when the server stops, for a wait on
  // something else (a child program); -1: none.
  virtual int StopDescriptor() const { return -1; }

  // Closes the connection; the connection's thread then ends.
  virtual void Disconnect() = 0;
  // Ends the connection with a reset rather than an orderly close, so that
  // the peer can tell a failure from the close that means done.
  virtual void Abort() { Disconnect(); }
  virtual bool Connected() const = 0;

  // The peer's address as text ("192.0.2.7"), for logs; empty when unknown.
  virtual std::string_view PeerAddress() const { return {}; }
};

}  // namespace upload

/*
 * Plays the server's side of the upload protocol on a real loopback socket, so that tests can
 * drive a client through good, refused and broken endings. A single thread accepts a connection,
 * answers its requests until cmdEndFile, a refusal or an error, and only then accepts the next.
 * Each request is read whole, header then payload, before it is judged. What it brought is
 * recorded under FMutex, so the test's thread can copy the records out while the server runs.
 */
#include "FakeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "upload/base/Crc32c.h"

namespace testing_support {

using namespace upload;
using namespace std::chrono_literals;

// Port 0 in the address lets the kernel pick a free one, and getsockname reads the choice back. If
// a call fails, FPort stays 0 and no thread starts, so a test must check Port() first.
TFakeServer::TFakeServer(TFakeScript script) : FScript(std::move(script)) {
  FListener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(FListener.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(FListener.Get(), 16) != 0 ||
      getsockname(FListener.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return;
  FPort = ntohs(address.sin_port);
  FThread = std::jthread([this] { Serve(); });
}

TFakeServer::~TFakeServer() {
  // FStop must be set before the join, because Serve watches it and not a stop token. A Read that
  // is already waiting notices it only when its poll returns, up to 10 s later.
  FStop = true;
  FThread = {};
}

std::vector<TFakeConnection> TFakeServer::Connections() const {
  const std::lock_guard lock(FMutex);
  return FConnections;
}

void TFakeServer::Serve() {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!FStop && std::chrono::steady_clock::now() < deadline) {
    if (PollFor(FListener.Get(), POLLIN, 50) <= 0) continue;
    TFd connection(accept4(FListener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) Answer(connection);
  }
}

bool TFakeServer::Read(const TFd& fd, std::uint8_t* into, std::size_t size) {
  // TCP may deliver a request in pieces, so they are gathered until size bytes are there. Size 0
  // returns true without touching the socket, which a request without payload needs. The 10 s run
  // anew for each piece.
  for (std::size_t have = 0; have < size;) {
    if (FStop || PollFor(fd.Get(), POLLIN, 10000) <= 0) return false;
    const ssize_t got = recv(fd.Get(), into + have, size - have, 0);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

void TFakeServer::Answer(TFd& fd) {
  std::size_t index = 0;
  {
    const std::lock_guard lock(FMutex);
    index = FConnections.size();
    FConnections.emplace_back();
  }
  auto note = [&](auto&& change) {
    const std::lock_guard lock(FMutex);
    change(FConnections[index]);
  };
  std::vector<std::uint8_t> payload(kMaxDataSize);
  std::uint8_t head[kHeaderSize];
  std::uint32_t agreed = 0;
  std::uint64_t position = 0;  // the upload's bytes that counted
  std::uint32_t resend = 0;    // the chunk that must come again; 0: none
  std::uint64_t resendFrom = 0;
  auto answer = [&](const THeader& reply) {
    std::uint8_t out[kHeaderSize];
    reply.Encode(out);
    return send(fd.Get(), out, sizeof out, MSG_NOSIGNAL) == sizeof out;
  };
  // agreed is 0 until cmdHello is answered, so a refusal scripted without kExtReasons in Speaks
  // never fires.
  auto refuses = [&](std::uint16_t code) {
    return FScript.Refuse && FScript.Refuse->At == code && (agreed & kExtReasons) != 0;
  };
  auto refuse = [&] {
    answer({.Command = rpRefused,
            .Param1 = FScript.Refuse->Reason,
            .Param2 = LowWord(FScript.Refuse->Limit),
            .Param3 = HighWord(FScript.Refuse->Limit)});
    shutdown(fd.Get(), SHUT_WR);
    // What the client still sends is read, so that the close stays orderly.
    std::uint8_t byte;
    while (Read(fd, &byte, 1)) {
    }
  };
  while (Read(fd, head, kHeaderSize)) {
    const THeader request = THeader::Decode(head);
    // The size check must precede the read, since payload holds just kMaxDataSize bytes. Reading
    // the payload of unknown requests too keeps the next header aligned.
    if (request.DataSize > kMaxDataSize || !Read(fd, payload.data(), request.DataSize)) return;
    note([&](TFakeConnection& c) { c.Codes.push_back(request.Command); });
    // cmdEndFile is refused further down, once no chunk is outstanding and its file check is
    // recorded.
    if (refuses(request.Command) && request.Command != cmdEndFile) return refuse();
    THeader reply;
    switch (request.Command) {
      case cmdHello:
        if (!FScript.Speaks) continue;  // an unknown code: no reply
        agreed = request.Param1 & *FScript.Speaks;
        note([&](TFakeConnection& c) { c.Agreed = agreed; });
        reply = {.Command = rpHello, .Param1 = agreed, .Param4 = ~0u, .Param5 = ~0u};
        break;
      case cmdPing: reply.Command = rpPingAck; break;
      case cmdMakeDir: reply.Command = rpDirReady; break;
      case cmdBeginFile: reply.Command = rpFileReady; break;
      case cmdNextChunk:
      case cmdChunk: {
        // With Param2 at 4, chunk 2 is answered rpSendChunk with Param1 3, and chunk 4
        // rpAllReceived with Param1 5.
        reply.Param1 = request.Param1 + 1;
        reply.Param2 = request.Param2;
        if (request.Command == cmdChunk) {
          // Chunks sent before the client learned of the failed check arrive out of turn. They are
          // dropped and answered with the same resendFrom, until the awaited chunk comes and is
          // checked afresh.
          if (resend != 0 && request.Param1 != resend) {
            reply = {.Command = rpChunkBad,
                     .Param1 = request.Param1,
                     .Param2 = request.Param2,
                     .Param3 = LowWord(resendFrom),
                     .Param5 = HighWord(resendFrom)};
            break;
          }
          resend = 0;
          if ((agreed & kExtChunkChecks) != 0 &&
              Crc32c(payload.data(), request.DataSize) != request.Param4) {
            resend = request.Param1;
            resendFrom = position;
            note([&](TFakeConnection& c) { ++c.BadChunks; });
            reply = {.Command = rpChunkBad,
                     .Param1 = request.Param1,
                     .Param2 = request.Param2,
                     .Param3 = LowWord(position),
                     .Param5 = HighWord(position)};
            break;
          }
          // Only chunks that pass move position, so on a failed check it is the offset where the
          // bad chunk begins.
          position += request.DataSize;
          note([&](TFakeConnection& c) {
            c.Received.append(reinterpret_cast<const char*>(payload.data()), request.DataSize);
          });
        }
        reply.Command = request.Command == cmdChunk && request.Param1 >= request.Param2
                            ? rpAllReceived
                            : rpSendChunk;
        break;
      }
      case cmdEndFile:
        ++FEndFiles;
        if (resend != 0) continue;  // it comes again behind the chunks
        note([&](TFakeConnection& c) { c.FileCheck = request.Param4; });
        if (refuses(cmdEndFile)) return refuse();
        return End(fd, FScript.End);
      default: continue;
    }
    if (!answer(reply)) return;
  }
}

void TFakeServer::End(TFd& fd, TFakeEnd end) {
  switch (end) {
    case TFakeEnd::Orderly: break;
    case TFakeEnd::Reset: {
      const linger abort{1, 0};
      setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
    case TFakeEnd::Byte: send(fd.Get(), "x", 1, MSG_NOSIGNAL); break;
    case TFakeEnd::Never: {
      std::uint8_t byte;
      // Ends when the client closes, after 10 s without a byte, or on FStop.
      while (Read(fd, &byte, 1)) {
      }
      break;
    }
  }
  fd.Reset();
}

}  // namespace testing_support

#include "bench/Swarm.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "bench/BenchSupport.h"
#include "upload/Packet.h"

namespace bench {

namespace {

enum class TStep {
  Waiting,  // not connected yet
  Connecting,
  AwaitPing,
  AwaitDir,
  Held,        // open, waiting for the upload phase
  AwaitReady,  // cmdBeginFile sent
  AwaitFirst,  // cmdNextChunk sent
  Chunks,
  AwaitClose,  // cmdEndFile sent
  Done,
};

constexpr int kPollMs = 50;
// The server ends a connection that is silent for 2 s: a waiting connection
// pings well before that.
constexpr auto kKeepAlive = std::chrono::milliseconds(800);

}  // namespace

struct TSwarm::TPeer {
  TFd Fd;
  std::uint32_t Index = 0;
  TStep Step = TStep::Waiting;
  bool StartPending = false;  // the upload phase reached this peer: send cmdBeginFile
  bool PingOut = false;       // a keep-alive cmdPing waits for its reply

  // The request being sent: its header, then its payload.
  bool Sending = false;
  std::uint8_t Head[upload::kHeaderSize] = {};
  const std::uint8_t* Payload = nullptr;
  std::uint32_t PayloadSize = 0;
  std::uint32_t SentBytes = 0;

  // Replies, as they arrive.
  std::array<std::uint8_t, 16 * upload::kHeaderSize> In{};
  std::uint32_t InHave = 0;

  std::chrono::steady_clock::time_point LastRequest;
  std::uint32_t Final = 0;
  std::uint32_t ChunksSent = 0;
  std::uint32_t ChunksAcked = 0;
  std::array<std::uint8_t, 64> Name{};  // the file name as a short string
};

TSwarm::TSwarm(const TSwarmOptions& options, const std::vector<std::uint8_t>& pool,
               const std::vector<TSwarmFile>& files)
    : FOptions(options), FPool(pool), FFiles(files), FPeers(files.size()) {
  if (options.Dir.empty() || options.Dir.size() > upload::kMaxShortString)
    throw TError("the folder must have 1 to 250 bytes");
  FDirString.resize(options.Dir.size() + 1);
  FDirString[0] = static_cast<std::uint8_t>(options.Dir.size());
  std::memcpy(FDirString.data() + 1, options.Dir.data(), options.Dir.size());
  for (std::uint32_t i = 0; i < FPeers.size(); ++i) {
    TPeer& peer = FPeers[i];
    peer.Index = i;
    const std::string& name = files[i].Name;
    if (name.empty() || name.size() >= peer.Name.size())
      throw TError("file name too long: " + name);
    if (files[i].Size == 0 || files[i].Start + files[i].Size > pool.size())
      throw TError("file " + name + " lies outside the pool");
    peer.Name[0] = static_cast<std::uint8_t>(name.size());
    std::memcpy(peer.Name.data() + 1, name.data(), name.size());
    peer.Final = static_cast<std::uint32_t>((files[i].Size + upload::kMaxDataSize - 1) /
                                            upload::kMaxDataSize);
  }
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) throw TSystemError("epoll_create1", errno);
}

TSwarm::~TSwarm() {
  if (FEpoll >= 0) close(FEpoll);
}

TSwarmResult TSwarm::Run() {
  FStarted = std::chrono::steady_clock::now();
  const auto started = FStarted;
  const auto total = static_cast<std::uint32_t>(FPeers.size());
  const std::uint32_t uploading = FOptions.Uploading == 0 ? total : FOptions.Uploading;
  std::vector<epoll_event> events(1024);

  while (FResult.Completed + FResult.Failed < total) {
    while (FNextConnect < total && FOpening < FOptions.Connecting) StartConnect(FNextConnect++);

    if (!FReleased && FNextConnect == total && FOpening == 0) {
      // Every connection that could be opened is open now, all at once.
      FReleased = true;
      FResult.HeldSeconds = SecondsSince(started);
    }
    while (FReleased && FUploading < uploading && FNextUpload < total) {
      TPeer& peer = FPeers[FNextUpload++];
      if (peer.Step == TStep::Held) StartUpload(peer);
    }
    if (FResult.Completed + FResult.Failed == total) break;

    if (FOptions.Together && !FFirstDone && FReleased && FNextUpload == total &&
        FAwaitingFirst == 0) {
      // Every upload holds its first chunk: all go on.
      FFirstDone = true;
      for (TPeer& peer : FPeers) Pump(peer);
    }
    KeepAlive();
    if (SecondsSince(started) > FOptions.TimeoutSeconds) {
      for (TPeer& peer : FPeers)
        if (peer.Step != TStep::Done) Fail(peer, "no end within the time-out");
      break;
    }
    const int count = epoll_wait(FEpoll, events.data(), static_cast<int>(events.size()), kPollMs);
    if (count < 0 && errno != EINTR) throw TSystemError("epoll_wait", errno);
    for (int i = 0; i < count; ++i) Pump(FPeers[events[i].data.u32]);
  }
  FResult.TotalSeconds = SecondsSince(started);
  return FResult;
}

void TSwarm::KeepAlive() {
  const auto now = std::chrono::steady_clock::now();
  if (now - FLastKeepAlive < std::chrono::milliseconds(kPollMs)) return;
  FLastKeepAlive = now;
  for (TPeer& peer : FPeers) {
    const bool waiting =
        (peer.Step == TStep::Held && !peer.StartPending) ||
        (peer.Step == TStep::Chunks && WaitsForOthers(peer) && peer.ChunksAcked == peer.ChunksSent);
    if (!waiting || peer.Sending || peer.PingOut || now - peer.LastRequest < kKeepAlive) continue;
    peer.PingOut = true;
    SetRequest(peer, upload::cmdPing, 0, 0, nullptr, 0);
    Pump(peer);
  }
}

bool TSwarm::WaitsForOthers(const TPeer& peer) const {
  return FOptions.Together && !FFirstDone && peer.ChunksSent >= 1;
}

void TSwarm::StartConnect(std::uint32_t index) {
  TPeer& peer = FPeers[index];
  peer.Step = TStep::Connecting;
  ++FOpening;
  peer.Fd = TFd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!peer.Fd) return Fail(peer, std::string("socket: ") + std::strerror(errno));
  ++FOpen;
  FResult.MostOpen = std::max(FResult.MostOpen, FOpen);
  SetNoDelay(peer.Fd.Get());
  const sockaddr_in address = LoopbackAddress(FOptions.Port);
  if (connect(peer.Fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS)
    return Fail(peer, std::string("connect: ") + std::strerror(errno));
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u32 = index;
  if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, peer.Fd.Get(), &event) != 0)
    return Fail(peer, std::string("epoll_ctl: ") + std::strerror(errno));
  Pump(peer);
}

void TSwarm::StartUpload(TPeer& peer) {
  ++FUploading;
  ++FAwaitingFirst;
  peer.StartPending = true;
  Pump(peer);
}

void TSwarm::Pump(TPeer& peer) {
  if (peer.Step == TStep::Done) return;
  if (peer.Step == TStep::Connecting) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(peer.Fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return Fail(peer, std::string("connect: ") + std::strerror(error));
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getpeername(peer.Fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;  // still connecting
    peer.Step = TStep::AwaitPing;
    SetRequest(peer, upload::cmdPing, 0, 0, nullptr, 0);
  }
  bool progress = true;
  while (progress && peer.Step != TStep::Done) {
    progress = false;
    if (!peer.Sending) progress = PrepareRequest(peer);
    if (peer.Sending && SendPending(peer)) progress = true;
    if (peer.Step != TStep::Done && ReceiveReplies(peer)) progress = true;
  }
}

void TSwarm::SetRequest(TPeer& peer, std::uint16_t command, std::uint32_t param1,
                        std::uint32_t param2, const std::uint8_t* payload, std::uint32_t size) {
  upload::THeader header;
  header.Command = command;
  header.Param1 = param1;
  header.Param2 = param2;
  header.DataSize = size;
  if (command == upload::cmdBeginFile) header.Param1 = FFiles[peer.Index].Size;
  header.Encode(peer.Head);
  peer.LastRequest = std::chrono::steady_clock::now();
  peer.Payload = payload;
  peer.PayloadSize = size;
  peer.SentBytes = 0;
  peer.Sending = true;
}

// Queues the next request the exchange allows now; false when there is none.
bool TSwarm::PrepareRequest(TPeer& peer) {
  if (peer.Step == TStep::Held && peer.StartPending) {
    peer.StartPending = false;
    peer.Step = TStep::AwaitReady;
    SetRequest(peer, upload::cmdBeginFile, 0, 0, peer.Name.data(), peer.Name[0] + 1u);
    return true;
  }
  if (peer.Step == TStep::Chunks && peer.ChunksSent < peer.Final &&
      peer.ChunksSent - peer.ChunksAcked < FOptions.Window && !WaitsForOthers(peer)) {
    const TSwarmFile& file = FFiles[peer.Index];
    const std::uint64_t offset = std::uint64_t{peer.ChunksSent} * upload::kMaxDataSize;
    const auto size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(upload::kMaxDataSize, file.Size - offset));
    ++peer.ChunksSent;
    SetRequest(peer, upload::cmdChunk, peer.ChunksSent, peer.Final,
               FPool.data() + file.Start + offset, size);
    return true;
  }
  return false;
}

// Sends what it can of the pending request; true when it moved any byte.
bool TSwarm::SendPending(TPeer& peer) {
  const std::uint32_t total = upload::kHeaderSize + peer.PayloadSize;
  bool moved = false;
  while (peer.SentBytes < total) {
    iovec parts[2];
    int count = 0;
    if (peer.SentBytes < upload::kHeaderSize)
      parts[count++] = {peer.Head + peer.SentBytes, upload::kHeaderSize - peer.SentBytes};
    const std::uint32_t payloadSent =
        peer.SentBytes > upload::kHeaderSize ? peer.SentBytes - upload::kHeaderSize : 0;
    if (peer.PayloadSize > payloadSent)
      parts[count++] = {const_cast<std::uint8_t*>(peer.Payload) + payloadSent,
                        peer.PayloadSize - payloadSent};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = sendmsg(peer.Fd.Get(), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return moved;
      Fail(peer, std::string("send: ") + std::strerror(errno));
      return false;
    }
    peer.SentBytes += static_cast<std::uint32_t>(sent);
    moved = true;
  }
  peer.Sending = false;
  return true;
}

// Reads the replies that have arrived and acts on each; true when it read any.
bool TSwarm::ReceiveReplies(TPeer& peer) {
  bool moved = false;
  for (;;) {
    const ssize_t got =
        recv(peer.Fd.Get(), peer.In.data() + peer.InHave, peer.In.size() - peer.InHave, 0);
    if (got == 0) {
      if (peer.Step == TStep::AwaitClose && peer.InHave == 0)
        Finish(peer, true);
      else
        Fail(peer, "the server closed the connection early");
      return false;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return moved;
      Fail(peer, std::string("recv: ") + std::strerror(errno));
      return false;
    }
    moved = true;
    peer.InHave += static_cast<std::uint32_t>(got);
    std::uint32_t used = 0;
    while (peer.InHave - used >= upload::kHeaderSize && peer.Step != TStep::Done) {
      HandleReply(peer, peer.In.data() + used);
      used += upload::kHeaderSize;
    }
    if (peer.Step == TStep::Done) return false;
    std::memmove(peer.In.data(), peer.In.data() + used, peer.InHave - used);
    peer.InHave -= used;
  }
}

void TSwarm::HandleReply(TPeer& peer, const std::uint8_t* bytes) {
  const upload::THeader reply = upload::THeader::Decode(bytes);
  auto expect = [&](bool fits, const char* what) {
    if (!fits)
      Fail(peer, std::string("unexpected reply ") + std::to_string(reply.Command) + " to " + what);
    return fits;
  };
  if (peer.PingOut) {
    // A keep-alive is sent only when no other reply is due: this answers it.
    if (reply.Command != upload::rpPingAck) return Fail(peer, "unexpected reply to a keep-alive");
    peer.PingOut = false;
    return;
  }
  switch (peer.Step) {
    case TStep::AwaitPing:
      if (!expect(reply.Command == upload::rpPingAck, "cmdPing")) return;
      peer.Step = TStep::AwaitDir;
      SetRequest(peer, upload::cmdMakeDir, 0, 0, FDirString.data(),
                 static_cast<std::uint32_t>(FDirString.size()));
      return;
    case TStep::AwaitDir:
      if (!expect(reply.Command == upload::rpDirReady, "cmdMakeDir")) return;
      peer.Step = TStep::Held;
      --FOpening;
      return;
    case TStep::AwaitReady:
      if (!expect(reply.Command == upload::rpFileReady && reply.Param1 == 0 && reply.Param3 == 0,
                  "cmdBeginFile (a new file, from byte 0)"))
        return;
      peer.Step = TStep::AwaitFirst;
      SetRequest(peer, upload::cmdNextChunk, 0, peer.Final, nullptr, 0);
      return;
    case TStep::AwaitFirst:
      if (!expect(reply.Command == upload::rpSendChunk && reply.Param1 == 1 &&
                      reply.Param2 == peer.Final,
                  "cmdNextChunk"))
        return;
      peer.Step = TStep::Chunks;
      return;
    case TStep::Chunks: {
      const std::uint32_t n = ++peer.ChunksAcked;
      const bool fits = n < peer.Final ? reply.Command == upload::rpSendChunk &&
                                             reply.Param1 == n + 1 && reply.Param2 == peer.Final
                                       : reply.Command == upload::rpAllReceived;
      if (!expect(fits && n <= peer.ChunksSent, "cmdChunk")) return;
      if (n == 1) --FAwaitingFirst;
      if (n == peer.Final) {
        peer.Step = TStep::AwaitClose;
        SetRequest(peer, upload::cmdEndFile, 0, 0, nullptr, 0);
      }
      return;
    }
    default:
      Fail(peer, "a reply that no request asked for: " + std::to_string(reply.Command));
  }
}

void TSwarm::Fail(TPeer& peer, const std::string& why) {
  if (FResult.FirstError.empty()) {
    std::string& message = FResult.FirstError;
    message = FFiles[peer.Index].Name;
    message += ": ";
    message += why;
    message += " (step " + std::to_string(static_cast<int>(peer.Step));
    message += ", chunk " + std::to_string(peer.ChunksAcked);
    message += " of " + std::to_string(peer.Final);
    message += ", after " + std::to_string(SecondsSince(FStarted)) + " s)";
  }
  Finish(peer, false);
}

void TSwarm::Finish(TPeer& peer, bool completed) {
  switch (peer.Step) {
    case TStep::Done:
      return;
    case TStep::Waiting:
      break;
    case TStep::Connecting:
    case TStep::AwaitPing:
    case TStep::AwaitDir:
      --FOpening;
      break;
    case TStep::Held:
      if (peer.StartPending) {
        --FUploading;
        --FAwaitingFirst;
      }
      break;
    default:
      --FUploading;
      if (peer.ChunksAcked == 0) --FAwaitingFirst;
      break;
  }
  if (peer.Fd) --FOpen;
  peer.Step = TStep::Done;
  peer.Sending = false;
  peer.Fd.Reset();  // closing the descriptor also takes it out of the epoll set
  if (completed) {
    ++FResult.Completed;
    FResult.Bytes += FFiles[peer.Index].Size;
  } else {
    ++FResult.Failed;
  }
}

}  // namespace bench

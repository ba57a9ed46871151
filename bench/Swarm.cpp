/*
 * Drives many uploads at once from one thread, each peer a small state machine over its own
 * non-blocking connection. Run first opens the connections, holds them until none is still
 * opening, then starts uploads up to the allowed number and waits on epoll. Pump moves one peer as
 * far as it can go: it queues a request, sends, and hands replies to HandleReply, which checks
 * them and advances the step. Finish is the one way out for a peer, and the shared counters it
 * gives back let Run start the next one.
 */
#include "bench/Swarm.h"

#include <openssl/ssl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "bench/SwarmSocket.h"

namespace bench {

namespace {

// The order matters: Fail prints the step as a number (7 is Chunks), and Finish treats the steps
// it does not name, AwaitReady to AwaitClose, as a running upload.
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

// Longest wait in epoll_wait, so that keep-alives and the time-out are looked at even when no
// socket stirs; also the least time between two keep-alive scans.
constexpr int kPollMs = 50;
// The server ends a connection that is silent for 2 s: a waiting connection
// pings well before that.
constexpr auto kKeepAlive = std::chrono::milliseconds(800);

}  // namespace

struct TSwarm::TPeer {
  TSwarmSocket Socket;
  std::uint32_t Index = 0;
  TStep Step = TStep::Waiting;
  bool StartPending = false;  // the upload phase reached this peer: send cmdBeginFile
  bool PingOut = false;       // a keep-alive cmdPing waits for its reply
  // Number of chunks in the file, at least 1; chunks count from 1 to Final.
  std::uint32_t Final = 0;
  std::uint32_t ChunksSent = 0;
  std::uint32_t ChunksAcked = 0;
  // One length byte and up to 63 bytes of name.
  std::array<std::uint8_t, 64> Name{};  // the file name as a short string
};

// Checks all options and files up front and encodes what each peer will send, so that Run has only
// network errors to deal with. Opens no connection yet.
TSwarm::TSwarm(const TSwarmOptions& options, const std::vector<std::uint8_t>& pool,
               const std::vector<TSwarmFile>& files)
    : FOptions(options), FPool(pool), FFiles(files), FPeers(files.size()) {
  if (options.Dir.empty() || options.Dir.size() > upload::kMaxShortString)
    throw TError("the folder must have 1 to 250 bytes");
  // A length byte, then the text: a folder of 6 bytes becomes 7 bytes that begin with 6.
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
    upload::EncodeShortString(peer.Name.data(), name);
    // Rounds up: a file of two and a half times kMaxDataSize has 3 chunks, one of exactly twice
    // that size has 2.
    peer.Final = static_cast<std::uint32_t>((files[i].Size + upload::kMaxDataSize - 1) /
                                            upload::kMaxDataSize);
  }
  FEpoll.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!FEpoll) throw TSystemError("epoll_create1", errno);
  if (!options.TlsCa.empty()) {
    FTls.reset(SSL_CTX_new(TLS_client_method()));
    if (!FTls || SSL_CTX_set_min_proto_version(FTls.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(FTls.get(), options.TlsCa.c_str(), nullptr) != 1)
      throw TError("TLS: cannot load the authorities of " + options.TlsCa);
    SSL_CTX_set_verify(FTls.get(), SSL_VERIFY_PEER, nullptr);
    // A non-blocking SSL_write may then take part of a block and be retried from another address.
    // Releasing idle buffers saves memory on each held connection.
    SSL_CTX_set_mode(FTls.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                     SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                     SSL_MODE_RELEASE_BUFFERS);
    // The server's close after cmdEndFile carries close_notify; a socket
    // closed without it still ends the connection (it is then told as early).
    SSL_CTX_set_options(FTls.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
}

// Defined here because destroying the peers needs the complete TPeer.
TSwarm::~TSwarm() = default;

void TSwarm::TContextFree::operator()(ssl_ctx_st* context) const {
  SSL_CTX_free(context);
}

// Ends when each peer has been counted once, as completed or failed. A failed peer does not stop
// the others; only an error of epoll itself throws.
TSwarmResult TSwarm::Run() {
  FStarted = std::chrono::steady_clock::now();
  const auto started = FStarted;
  const auto total = static_cast<std::uint32_t>(FPeers.size());
  const std::uint32_t uploading = FOptions.Uploading == 0 ? total : FOptions.Uploading;
  std::vector<epoll_event> events(1024);

  // StartConnect may fail at once, which lowers FOpening again, so this loop can pass over several
  // peers in one turn.
  while (FResult.Completed + FResult.Failed < total) {
    while (FNextConnect < total && FOpening < FOptions.Connecting) StartConnect(FNextConnect++);

    if (!FReleased && FNextConnect == total && FOpening == 0) {
      // Every connection that could be opened is open now, all at once.
      FReleased = true;
      FResult.HeldSeconds = SecondsSince(started);
    }
    while (FReleased && FUploading < uploading && FNextUpload < total) {
      TPeer& peer = FPeers[FNextUpload++];
      // A peer that failed while opening is already Done and is passed over without taking an
      // upload slot.
      if (peer.Step == TStep::Held) StartUpload(peer);
    }
    // The starts above may have failed the last peers; without this check the loop would wait in
    // epoll_wait for nothing.
    if (FResult.Completed + FResult.Failed == total) break;

    if (FOptions.Together && !FFirstDone && FReleased && FNextUpload == total &&
        FAwaitingFirst == 0) {
      // Every upload holds its first chunk: all go on.
      FFirstDone = true;
      // The peers held back have no reply due and so no socket event to wake them; they must be
      // pumped by hand.
      for (TPeer& peer : FPeers) Pump(peer);
    }
    KeepAlive();
    if (SecondsSince(started) > FOptions.TimeoutSeconds) {
      for (TPeer& peer : FPeers)
        if (peer.Step != TStep::Done) Fail(peer, "no end within the time-out");
      break;
    }
    const int count =
        epoll_wait(FEpoll.Get(), events.data(), static_cast<int>(events.size()), kPollMs);
    if (count < 0 && errno != EINTR) throw TSystemError("epoll_wait", errno);
    // The event carries the index given to Socket.Open. An event for a peer that ended earlier in
    // the same batch does no harm, as Pump returns at once when it is Done.
    for (int i = 0; i < count; ++i) Pump(FPeers[events[i].data.u32]);
  }
  FResult.TotalSeconds = SecondsSince(started);
  return FResult;
}

// Pings peers that are idle because they wait for others, not for the server. Requiring that no
// reply is due lets HandleReply tell which reply belongs to the ping.
void TSwarm::KeepAlive() {
  const auto now = std::chrono::steady_clock::now();
  if (now - FLastKeepAlive < std::chrono::milliseconds(kPollMs)) return;
  FLastKeepAlive = now;
  for (TPeer& peer : FPeers) {
    const bool waiting =
        (peer.Step == TStep::Held && !peer.StartPending) ||
        (peer.Step == TStep::Chunks && WaitsForOthers(peer) && peer.ChunksAcked == peer.ChunksSent);
    if (!waiting || peer.Socket.Sending() || peer.PingOut ||
        now - peer.Socket.LastRequest() < kKeepAlive)
      continue;
    peer.PingOut = true;
    SetRequest(peer, upload::cmdPing, 0, 0, nullptr, 0);
    Pump(peer);
  }
}

// With Together set, a peer stops after its first chunk until Run sets FFirstDone.
bool TSwarm::WaitsForOthers(const TPeer& peer) const {
  return FOptions.Together && !FFirstDone && peer.ChunksSent >= 1;
}

// Step and FOpening are set before Open, because a failure goes through Finish, which takes
// FOpening back for a peer in Connecting.
void TSwarm::StartConnect(std::uint32_t index) {
  TPeer& peer = FPeers[index];
  peer.Step = TStep::Connecting;
  ++FOpening;
  std::string why;
  const bool opened = peer.Socket.Open(FOptions.Port, FEpoll.Get(), index, why, FTls.get());
  // Counted even when Open reported a failure but left a socket, since Finish lowers FOpen for any
  // socket that is still open.
  if (peer.Socket.IsOpen()) {
    ++FOpen;
    FResult.MostOpen = std::max(FResult.MostOpen, FOpen);
  }
  if (!opened) return Fail(peer, why);
  Pump(peer);
}

void TSwarm::StartUpload(TPeer& peer) {
  ++FUploading;
  ++FAwaitingFirst;
  peer.StartPending = true;
  Pump(peer);
}

// Sends and receives in turn until neither makes progress. May finish the peer at any point, so
// callers must not assume that it is still running afterwards.
void TSwarm::Pump(TPeer& peer) {
  if (peer.Step == TStep::Done) return;
  std::string why;
  if (peer.Step == TStep::Connecting) {
    if (!peer.Socket.Connected(why)) {
      if (!why.empty()) Fail(peer, why);
      return;  // or still connecting
    }
    peer.Step = TStep::AwaitPing;
    SetRequest(peer, upload::cmdPing, 0, 0, nullptr, 0);
  }
  // A wrong reply ends the peer and closes its socket inside HandleReply; the false says that no
  // further reply may be handled.
  const auto onReply = [&](const std::uint8_t* bytes) {
    HandleReply(peer, bytes);
    return peer.Step != TStep::Done;
  };
  bool progress = true;
  while (progress && peer.Step != TStep::Done) {
    // One request is under way at a time: the next is prepared only when the last has left
    // completely.
    progress = !peer.Socket.Sending() && PrepareRequest(peer);
    if (peer.Socket.Sending()) {
      const auto sent = peer.Socket.Send(why);
      if (sent == TSwarmSocket::TState::Failed) return Fail(peer, why);
      progress = progress || sent == TSwarmSocket::TState::Moved;
    }
    // Runs even while a request is stuck half sent, so that replies are still taken in.
    switch (peer.Socket.Receive(onReply, why)) {
      case TSwarmSocket::TState::Moved: progress = true; break;
      case TSwarmSocket::TState::Idle: break;
      case TSwarmSocket::TState::Failed: return Fail(peer, why);
      case TSwarmSocket::TState::Closed:
        if (peer.Step == TStep::Done) return;
        // The server's close is the success signal, but only after cmdEndFile was queued; at an
        // earlier step it is a failure.
        if (peer.Step == TStep::AwaitClose) return Finish(peer, true);
        return Fail(peer, "the server closed the connection early");
    }
  }
}

// For cmdBeginFile the file's size replaces param1, so the caller passes 0 there.
void TSwarm::SetRequest(TPeer& peer, std::uint16_t command, std::uint32_t param1,
                        std::uint32_t param2, const std::uint8_t* payload, std::uint32_t size) {
  peer.Socket.Queue({.Command = command,
                     .Param1 = command == upload::cmdBeginFile ? FFiles[peer.Index].Size : param1,
                     .Param2 = param2,
                     .DataSize = size},
                    payload);
}

// Queues the next request the exchange allows now; false when there is none.
bool TSwarm::PrepareRequest(TPeer& peer) {
  if (peer.Step == TStep::Held && peer.StartPending) {
    peer.StartPending = false;
    peer.Step = TStep::AwaitReady;
    SetRequest(peer, upload::cmdBeginFile, 0, 0, peer.Name.data(), peer.Name[0] + 1u);
    return true;
  }
  // With a Window of 4, 6 chunks sent and 2 acknowledged, nothing goes out until a third reply
  // arrives.
  if (peer.Step == TStep::Chunks && peer.ChunksSent < peer.Final &&
      peer.ChunksSent - peer.ChunksAcked < FOptions.Window && !WaitsForOthers(peer)) {
    const TSwarmFile& file = FFiles[peer.Index];
    // Taken before ChunksSent goes up: chunk 1 starts at offset 0, chunk 3 at twice kMaxDataSize.
    // The last chunk carries what is left.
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

// Checks one reply against the step and moves on; a reply that does not fit fails the peer.
void TSwarm::HandleReply(TPeer& peer, const std::uint8_t* bytes) {
  const upload::THeader reply = upload::THeader::Decode(bytes);
  auto expect = [&](bool fits, const char* what) {
    if (!fits)
      Fail(peer, std::string("unexpected reply ") + std::to_string(reply.Command) + " to " + what);
    return fits;
  };
  // Tested before the step, because cmdBeginFile or further chunks may have been queued behind the
  // ping, and its reply comes first.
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
      // Opening thus covers the connect, the ping and the folder, and Connecting limits all of
      // that together.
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
      // Each reply but the last asks for the following chunk. With Final 3, chunk 1 is answered by
      // rpSendChunk for 2, chunk 2 by rpSendChunk for 3, and chunk 3 by rpAllReceived.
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
    default: Fail(peer, "a reply that no request asked for: " + std::to_string(reply.Command));
  }
}

void TSwarm::Fail(TPeer& peer, const std::string& why) {
  // Only the first failure is described; later ones are just counted. The text is built before
  // Finish, which overwrites the step.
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

// Gives back what the peer's step had taken from the shared counters, then closes and counts it. A
// second call for the same peer changes nothing.
void TSwarm::Finish(TPeer& peer, bool completed) {
  switch (peer.Step) {
    case TStep::Done: return;
    // Reached when the time-out comes before this peer's turn to connect, so it holds no counter.
    case TStep::Waiting: break;
    case TStep::Connecting:
    case TStep::AwaitPing:
    case TStep::AwaitDir: --FOpening; break;
    case TStep::Held:
      // StartUpload has already counted this peer, though its cmdBeginFile is not queued yet.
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
  // Must come before Close, after which the socket no longer tells that it was open.
  if (peer.Socket.IsOpen()) --FOpen;
  peer.Step = TStep::Done;
  peer.Socket.Close();
  if (completed) {
    ++FResult.Completed;
    FResult.Bytes += FFiles[peer.Index].Size;
  } else {
    ++FResult.Failed;
  }
}

}  // namespace bench

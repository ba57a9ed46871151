/*
 * Runs upload operations against a server on the loopback address and records which
 * acknowledgements arrived. MakeOp draws the data of an operation, and Run turns its kind into
 * calls of Upload, each on a new connection that goes through MakeDir, Send and EndFile in that
 * order; a Folder needs only MakeDir. Send reports in a TSent, from which Upload fills the TOp.
 * The shared FKilled flag decides whether an orderly close still counts. Resume takes the same
 * steps later, without changing the op, to complete what was left unfinished.
 */
#include "powercut/Workload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

namespace powercut {

using testing_support::Code;
using testing_support::TReply;
using testing_support::TRequest;

const char* KindName(TKind kind) {
  switch (kind) {
    case TKind::Plain: return "plain";
    case TKind::Compressed: return "compressed";
    case TKind::Replace: return "compressed replace";
    case TKind::Keep: return "keep-numbered";
    case TKind::Resumed: return "interrupted and resumed";
    case TKind::Folder: return "folder";
  }
  // Reached only by a value that is no enumerator. With no default case above, a compiler that
  // checks switches can report a kind left out.
  return "?";
}

std::filesystem::path TOp::Target() const {
  if (RenameNumber == 0) return Local;
  // The server's numbered name: the stem, (n), the extension.
  const std::string name = Local.filename().string();
  // The last dot splits the name, so "a.tar.gz" gives "a.tar" and ".gz".
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? "" : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  // With RenameNumber 2, "k7.dat" becomes "k7(2).dat" in the same folder.
  return Local.parent_path() / (stem + "(" + std::to_string(RenameNumber) + ")" + extension);
}

TWire::TWire(int port) {
  // Close-on-exec keeps the descriptor out of programs started from this process, where a copy
  // would hold the connection open after it is closed here.
  FFd.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FConnected =
      FFd && connect(FFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int on = 1;
  setsockopt(FFd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Expects a reply of exactly one header. Gives nullopt without a connection, when sending fails,
// when the peer closes or when a wait runs out; timeoutMs bounds each wait, not the whole call.
std::optional<TReply> TWire::Ask(const TRequest& request, int timeoutMs) {
  if (!Connected()) return std::nullopt;
  const std::string bytes = request.Bytes();
  for (std::size_t sent = 0; sent < bytes.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return, where SIGPIPE would by default end the whole process.
    const ssize_t n = send(FFd.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[upload::kHeaderSize];
  while (raw.size() < upload::kHeaderSize) {
    if (upload::PollFor(FFd.Get(), POLLIN, timeoutMs) <= 0) return std::nullopt;
    // Asks only for what the header still lacks, so bytes of a later reply stay in the socket.
    const ssize_t n = recv(FFd.Get(), buffer, upload::kHeaderSize - raw.size(), 0);
    if (n <= 0) return std::nullopt;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  return TReply{upload::THeader::Decode(reinterpret_cast<const std::uint8_t*>(raw.data())), raw};
}

bool TWire::EndFile(int timeoutMs) {
  const std::string bytes = testing_support::EndFile().Bytes();
  if (!Connected() || send(FFd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                          static_cast<ssize_t>(bytes.size()))
    return false;
  if (upload::PollFor(FFd.Get(), POLLIN, timeoutMs) <= 0) return false;
  char byte;
  // 0: the peer's FIN. A reset shows as ECONNRESET; bytes are no close.
  return recv(FFd.Get(), &byte, 1, 0) == 0;
}

void TWire::Abort() {
  // Linger on with a time of 0 makes the close send a reset and drop unsent data. It has to be set
  // before the descriptor is closed, or the server would see an ordinary FIN.
  const linger hard{1, 0};
  setsockopt(FFd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  FFd.Reset();
}

bool TRunner::MakeDir(TWire& wire, const std::string& dir, std::string& failure) {
  const auto reply = wire.Ask(testing_support::MakeDir(dir));
  if (Code(reply) == upload::rpDirReady) return true;
  failure = "cmdMakeDir answered " + std::to_string(Code(reply));
  return false;
}

// Sends the data from the offset the server names, one acknowledged chunk at a time. It stops at
// the first unexpected answer and leaves cmdEndFile or the abort to the caller.
TRunner::TSent TRunner::Send(TWire& wire, const TSend& send) {
  TSent sent;
  const std::string& data = *send.Data;
  const auto ready =
      wire.Ask(testing_support::BeginFile(send.Name, static_cast<std::uint32_t>(data.size()),
                                          send.Restart, send.Keep, send.Compressed));
  if (Code(ready) != upload::rpFileReady) {
    sent.Failure = "cmdBeginFile answered " + std::to_string(Code(ready));
    return sent;
  }
  sent.Ready = true;
  sent.Offset = ready->Header.Param1;
  sent.RenameNumber = ready->Header.Param3;
  // Clamped because an offset beyond the data would make the subtraction below wrap around. An
  // offset at the end gives 0 chunks, and the loop is skipped.
  std::size_t offset = std::min<std::size_t>(sent.Offset, data.size());
  // Rounds up: 150000 bytes left in chunks of 65536 make 3 chunks, the last of 18928 bytes. The
  // count covers the remainder, not the whole file.
  const auto chunks =
      static_cast<std::uint32_t>((data.size() - offset + send.ChunkSize - 1) / send.ChunkSize);
  for (std::uint32_t n = 1; n <= chunks; ++n) {
    // Checked between chunks, so the break comes at the first boundary at or past the limit: with
    // 100000 bytes, a limit of 50000 and chunks of 16384, 4 chunks (65536 bytes) are sent first.
    if (offset >= send.GiveUpAfter) {
      sent.GaveUp = true;
      return sent;
    }
    const std::size_t size = std::min(send.ChunkSize, data.size() - offset);
    const auto reply = wire.Ask(testing_support::Chunk(n, chunks, data.substr(offset, size)));
    const std::uint16_t expected = n < chunks ? upload::rpSendChunk : upload::rpAllReceived;
    if (Code(reply) != expected) {
      sent.Failure = "chunk " + std::to_string(n) + " answered " + std::to_string(Code(reply));
      return sent;
    }
    offset += size;
  }
  sent.AllReceived = true;
  return sent;
}

// True only for a complete upload whose orderly close counts as a promise. With first set, only
// OldReceived is recorded, since the other upload fields describe Content.
bool TRunner::Upload(const std::string& dir, const TSend& send, TOp& op, bool first) {
  TWire wire(FPort);
  if (!MakeDir(wire, dir, op.Failure)) return false;
  op.DirReady = true;
  const TSent sent = Send(wire, send);
  if (first) {
    op.OldReceived = sent.AllReceived;
  } else {
    // These two are set but never cleared, because a Resumed op comes through here several times
    // and a failed later attempt must not erase an earlier answer.
    if (sent.Ready) op.Ready = true;
    if (sent.RenameNumber) op.RenameNumber = sent.RenameNumber;
    op.AllReceived = sent.AllReceived;
  }
  if (sent.GaveUp) {
    wire.Abort();
    return false;
  }
  if (!sent.AllReceived) {
    op.Failure = sent.Failure;
    return false;
  }
  const bool closed = wire.EndFile();
  // FKilled is read after the close was seen. Read before the wait, it could still be false while
  // the close itself came from the kill.
  const bool promised = closed && !FKilled;
  if (!first) op.Closed = promised;
  if (!closed) op.Failure = "no orderly close after cmdEndFile";
  return promised;
}

void TRunner::Run(TOp& op) {
  switch (op.Kind) {
    case TKind::Folder: {
      TWire wire(FPort);
      op.DirReady = MakeDir(wire, op.Dir, op.Failure);
      return;
    }
    case TKind::Plain:
      Upload(op.Dir, {.Name = op.Name, .Data = &op.Content, .ChunkSize = op.ChunkSize}, op, false);
      return;
    case TKind::Compressed:
      Upload(op.Dir,
             {.Name = op.Name, .Data = &op.Stream, .Compressed = true, .ChunkSize = op.ChunkSize},
             op, false);
      return;
    case TKind::Replace:
    case TKind::Keep: {
      // The second upload starts only after the first is promised, so a cut during the first
      // leaves Ready and AllReceived false.
      if (!Upload(op.Dir, {.Name = op.Name, .Data = &op.Old, .ChunkSize = op.ChunkSize}, op, true))
        return;
      if (op.Kind == TKind::Keep)
        Upload(op.Dir,
               {.Name = op.Name, .Data = &op.Content, .Keep = true, .ChunkSize = op.ChunkSize}, op,
               false);
      else
        Upload(op.Dir,
               {.Name = op.Name,
                .Data = &op.Stream,
                .Restart = true,
                .Compressed = true,
                .ChunkSize = op.ChunkSize},
               op, false);
      return;
    }
    case TKind::Resumed: {
      // If the first chunk already holds all of Content, the upload completes without breaking
      // off, and the loop below is skipped.
      const std::size_t half = op.Content.size() / 2;
      Upload(op.Dir,
             {.Name = op.Name, .Data = &op.Content, .ChunkSize = op.ChunkSize, .GiveUpAfter = half},
             op, false);
      // The broken connection's file is held until the server sees it gone.
      for (int attempt = 0; attempt < 100 && !FKilled && !op.AllReceived; ++attempt) {
        // Stops as soon as all bytes are acknowledged, even without an orderly close. Otherwise up
        // to 100 attempts with 20 ms pauses give the server about 2 s.
        if (Upload(op.Dir, {.Name = op.Name, .Data = &op.Content, .ChunkSize = op.ChunkSize}, op,
                   false) ||
            op.AllReceived)
          return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return;
    }
  }
}

std::string TRunner::Resume(const TOp& op) {
  const bool compressed = op.Kind == TKind::Compressed || op.Kind == TKind::Replace;
  // A Keep op continues under the numbered name the server chose. The keep flag stays off below,
  // so another numbered name counts as a failure.
  const std::string name = op.Target().filename().string();
  std::string failure;
  // The server may still hold a file that a connection of its own left open
  // for a moment; a second try finds it free.
  for (int attempt = 0; attempt < 20; ++attempt) {
    TWire wire(FPort);
    // Only a failed Send is tried again; a failed cmdMakeDir or a missing close ends the call at
    // once.
    if (!MakeDir(wire, op.Dir, failure)) return failure;
    if (op.Kind == TKind::Folder) return {};
    const TSent sent = Send(wire, {.Name = name,
                                   .Data = compressed ? &op.Stream : &op.Content,
                                   .Restart = compressed,
                                   .Compressed = compressed,
                                   .ChunkSize = op.ChunkSize});
    if (!sent.AllReceived) {
      failure = sent.Failure;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (sent.RenameNumber != 0) return "the resumed upload went to a numbered name";
    return wire.EndFile() ? "" : "no orderly close after cmdEndFile";
  }
  return failure;
}

namespace {

// Text that compresses as documents do.
std::string Text(std::size_t size, std::mt19937_64& random) {
  static const char* const kWords[] = {"upload", "server", "chunk", "folder", "durable",
                                       "power",  "file",   "the",   "of",     "and",
                                       "2024",   "report", "line",  "data",   "sync"};
  std::string text;
  // The longest word and its separator take 8 characters, so the overshoot before the final resize
  // fits the reserve.
  text.reserve(size + 16);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  while (text.size() < size) {
    text += kWords[word(random)];
    text += random() % 12 == 0 ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

// A size from 1 up to max, small ones as often as large ones.
std::size_t Size(std::size_t max, std::mt19937_64& random) {
  // The exponent is uniform, so each doubling is equally likely: for a max of 262144 it runs from
  // 0 to 18, and half of the sizes fall below 512.
  std::uniform_real_distribution<double> exponent(0, std::log2(static_cast<double>(max)));
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::exp2(exponent(random))));
}

}  // namespace

TOp MakeOp(TKind kind, std::uint64_t id, const std::string& dir, const std::filesystem::path& local,
           std::mt19937_64& random) {
  static const std::size_t kChunkSizes[] = {4096, 16384, 65536, upload::kMaxDataSize};
  TOp op;
  op.Kind = kind;
  op.Dir = dir;
  op.ChunkSize = kChunkSizes[random() % std::size(kChunkSizes)];
  const std::string n = std::to_string(id);
  const auto seed = static_cast<unsigned>(random());
  switch (kind) {
    case TKind::Plain:
      op.Name = "p" + n + ".bin";
      op.Content = testing_support::Pattern(Size(256 << 10, random), seed);
      break;
    case TKind::Resumed:
      op.Name = "i" + n + ".bin";
      // The 2 extra bytes make the size at least 3 and its half at least 1, so a new upload sends
      // a chunk before it gives up.
      op.Content = testing_support::Pattern(Size(256 << 10, random) + 2, seed);
      break;
    case TKind::Compressed:
      op.Name = "c" + n + ".txt";
      op.Content = Text(Size(512 << 10, random), random);
      break;
    case TKind::Replace:
      op.Name = "r" + n + ".txt";
      op.Old = testing_support::Pattern(Size(64 << 10, random), seed);
      op.Content = Text(Size(512 << 10, random), random);
      break;
    case TKind::Keep:
      op.Name = "k" + n + ".dat";
      op.Old = testing_support::Pattern(Size(64 << 10, random), seed);
      // Between 1 byte and the size of Old, which is never empty, so the modulo has no zero
      // divisor.
      op.Content = testing_support::Pattern(1 + random() % op.Old.size(), seed + 1);
      break;
    case TKind::Folder:
      // With id 7, "pc\c3\w1\" becomes "pc\c3\w1\f7\sub\": two new levels for one cmdMakeDir.
      // Local names the same folder with native separators.
      op.Dir = dir + "f" + n + "\\sub\\";
      op.Local = local / ("f" + n) / "sub";
      return op;
  }
  if (!op.Content.empty() && (kind == TKind::Compressed || kind == TKind::Replace))
    op.Stream = testing_support::Compress(op.Content);
  op.Local = local / op.Name;
  return op;
}

}  // namespace powercut

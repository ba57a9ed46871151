#include "client/Upload.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace upload::client {

TUpload::TUpload(TClientConnection& connection)
    : FConnection(connection), FChunk(kMaxDataSize), FNextChunk(kMaxDataSize) {}

void TUpload::Send(std::uint16_t command, std::uint32_t param1, std::uint32_t param2,
                   const void* payload, std::uint32_t dataSize) {
  FConnection.SendRequest(
      {.Command = command, .Param1 = param1, .Param2 = param2, .DataSize = dataSize}, payload);
}

THeader TUpload::Expect(const char* request, std::uint16_t expected) {
  const THeader reply = FConnection.ReadReply();
  if (reply.Command != expected)
    throw TError(std::string("a reply that does not fit: ") + request + " was answered by " +
                 ReplyName(reply.Command) + " instead of " + ReplyName(expected));
  return reply;
}

void TUpload::Ping() {
  Send(cmdPing);
  Expect("cmdPing", rpPingAck);
}

void TUpload::MakeDir(std::string_view dir) {
  SendMakeDir(dir);
  ExpectDirReady();
}

TFileReady TUpload::BeginFile(const TBeginFile& file) {
  SendBeginFile(file);
  return ExpectFileReady(file);
}

TFileReady TUpload::Open(std::optional<std::string_view> dir, const TBeginFile& file) {
  if (dir) CheckShortString(*dir, "a folder name");
  CheckShortString(file.Name, "a file name");
  {
    // The requests leave as one segment, so that the server's thread wakes
    // once for all of them; it answers them in turn.
    struct THold {
      TClientConnection& Connection;
      ~THold() { Connection.HoldRequests(false); }
    } hold{FConnection};
    FConnection.HoldRequests(true);
    Send(cmdPing);
    if (dir) SendMakeDir(*dir);
    FConnection.HoldRequests(false);
    SendBeginFile(file);
  }
  Expect("cmdPing", rpPingAck);
  if (dir) ExpectDirReady();
  return ExpectFileReady(file);
}

void TUpload::CheckShortString(std::string_view text, const char* what) {
  if (text.empty() || text.size() > kMaxShortString)
    throw TError(std::string(what) + " must have 1 to 250 bytes");
}

void TUpload::SendMakeDir(std::string_view dir) {
  CheckShortString(dir, "a folder name");
  const std::string payload = ShortString(dir);
  Send(cmdMakeDir, 0, 0, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

void TUpload::ExpectDirReady() {
  const THeader reply = FConnection.ReadReply();
  if (reply.Command == rpDirFailed)
    throw TDirFailed("the server could not create the folder (rpDirFailed)");
  if (reply.Command != rpDirReady)
    throw TError("a reply that does not fit: cmdMakeDir was answered by " +
                 ReplyName(reply.Command));
}

void TUpload::SendBeginFile(const TBeginFile& file) {
  CheckShortString(file.Name, "a file name");
  const std::string payload = ShortString(file.Name);
  FConnection.SendRequest({.Command = cmdBeginFile,
                           .Param1 = file.Length,
                           .Param2 = file.Restart ? 1u : 0u,
                           .Compressed = file.Compressed ? std::uint8_t{1} : std::uint8_t{0},
                           .Param3 = file.Keep ? 1u : 0u,
                           .DataSize = static_cast<std::uint32_t>(payload.size())},
                          payload.data());
}

TFileReady TUpload::ExpectFileReady(const TBeginFile& file) {
  THeader reply;
  try {
    reply = Expect("cmdBeginFile", rpFileReady);
  } catch (const TConnectionEnded&) {
    // The server ends the connection without a reply when it cannot create or
    // open the file.
    throw TConnectionEnded(
        "the server closed the connection instead of answering cmdBeginFile: it could not "
        "create or open the file (a name it refuses, or the file is in use by another upload)");
  }
  if (reply.Param1 > file.Length)
    throw TError("a reply that does not fit: rpFileReady asks for byte " +
                 std::to_string(reply.Param1) + " of a file of " + std::to_string(file.Length) +
                 " bytes");
  return {reply.Param1, reply.Param3};
}

void TUpload::SendChunks(TFile& source, std::uint32_t offset, std::uint32_t length, unsigned window,
                         const TProgressFn& progress) {
  if (offset >= length) return;
  const std::uint32_t remaining = length - offset;
  const auto final =
      static_cast<std::uint32_t>((std::uint64_t{remaining} + kMaxDataSize - 1) / kMaxDataSize);
  window = std::max(window, 1u);

  // Chunk n (1-based) holds the bytes from offset + (n - 1) * kMaxDataSize.
  auto chunkSize = [&](std::uint32_t n) {
    const std::uint64_t start = std::uint64_t{n - 1} * kMaxDataSize;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxDataSize, remaining - start));
  };
  // Reads chunk n into into; false when the file ends first.
  auto readChunk = [&](std::uint32_t n, std::vector<std::uint8_t>& into, std::uint64_t& endsAt) {
    const std::uint32_t size = chunkSize(n);
    const std::uint64_t at = offset + std::uint64_t{n - 1} * kMaxDataSize;
    std::uint32_t have = 0;
    while (have < size) {
      const std::size_t got = source.ReadAt(into.data() + have, size - have, at + have);
      if (got == 0) {
        endsAt = at + have;
        return false;
      }
      have += static_cast<std::uint32_t>(got);
    }
    return true;
  };
  std::uint32_t sent = 0;          // chunks sent
  std::uint32_t acknowledged = 0;  // chunks answered
  std::uint32_t readAhead = 0;     // the chunk in FNextChunk, 0 for none
  std::uint64_t acknowledgedBytes = 0;
  try {
    Send(cmdNextChunk, 0, final);
    const THeader first = Expect("cmdNextChunk", rpSendChunk);
    if (first.Param1 != 1 || first.Param2 != final)
      throw TError("a reply that does not fit: cmdNextChunk 0 of " + std::to_string(final) +
                   " was answered by rpSendChunk " + std::to_string(first.Param1) + " of " +
                   std::to_string(first.Param2));

    while (acknowledged < final) {
      while (sent < final && sent - acknowledged < window) {
        const std::uint32_t n = sent + 1;
        std::uint64_t endsAt = 0;
        if (readAhead == n)
          std::swap(FChunk, FNextChunk);
        else if (!readChunk(n, FChunk, endsAt))
          throw TError("the file ended at byte " + std::to_string(endsAt) + " of " +
                       std::to_string(length) + ": it changed while it was sent");
        readAhead = 0;
        Send(cmdChunk, n, final, FChunk.data(), chunkSize(n));
        sent = n;
      }
      // The next chunk is read while the server takes the ones in flight; a
      // file that ends early is reported when that chunk is due.
      if (sent < final && readAhead != sent + 1) {
        std::uint64_t endsAt = 0;
        if (readChunk(sent + 1, FNextChunk, endsAt)) readAhead = sent + 1;
      }

      const std::uint32_t n = acknowledged + 1;
      const THeader reply = FConnection.ReadReply();
      const bool fits =
          n < final ? reply.Command == rpSendChunk && reply.Param1 == n + 1 && reply.Param2 == final
                    : reply.Command == rpAllReceived;
      if (!fits)
        throw TError("a reply that does not fit: cmdChunk " + std::to_string(n) + " of " +
                     std::to_string(final) + " was answered by " + ReplyName(reply.Command) +
                     (reply.Command == rpSendChunk ? " " + std::to_string(reply.Param1) + " of " +
                                                         std::to_string(reply.Param2)
                                                   : std::string()));
      acknowledged = n;
      acknowledgedBytes += chunkSize(n);
      if (progress) progress(acknowledgedBytes);
    }
  } catch (const TConnectionEnded& e) {
    throw TConnectionEnded(
        "the connection ended early, after " + std::to_string(offset + acknowledgedBytes) + " of " +
        std::to_string(length) + " bytes (run the same command again to continue): " + e.what());
  }
}

void TUpload::EndFile(int closeTimeoutMs) {
  Send(cmdEndFile);
  FConnection.WaitForClose(closeTimeoutMs);
}

}  // namespace upload::client

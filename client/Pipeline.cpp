/*
 * Sends files back to back without waiting for their replies, and matches the replies to them
 * afterwards. Send writes a file's requests and then appends a record to FDue; ReadNext takes the
 * replies for the record at the front, so it relies on answers coming in the order of the
 * requests. A refusal or a damaged chunk ends just that file, as a TPipedEnd, while a reply that
 * does not fit throws. After a broken connection, Abandon hands back the tags still waiting.
 * FFiles and FBytes follow what is in flight.
 */
#include "client/Pipeline.h"

#include <algorithm>
#include <string>

#include "client/Refusal.h"
#include "upload/base/Crc32c.h"

namespace upload::client {

namespace {
std::string Mismatch(const std::string& request, const THeader& reply, const char* expected) {
  return "a reply that does not fit: " + request + " was answered by " + ReplyName(reply.Command) +
         " instead of " + expected;
}
}  // namespace

TPipeline::TPipeline(TClientConnection& connection, std::uint32_t agreed)
    : FConnection(connection), FAgreed(agreed) {}

void TPipeline::SendRequest(const THeader& header, const void* payload) {
  FConnection.SendRequest(header, payload);
}

void TPipeline::Ping() {
  SendRequest({.Command = cmdPing});
  TDue ping;
  // Queued among the files, so that its rpPingAck is expected at its place between their replies.
  ping.Ping = true;
  FDue.push_back(std::move(ping));
}

void TPipeline::Send(const TPipedFile& file) {
  TFile& data = *file.Data;
  const std::uint64_t length = file.Begin.Length;
  const std::uint64_t offset = file.Opened ? file.Offset : 0;
  TDue due{.Tag = file.Tag,
           .Dir = file.Dir.has_value() && !file.Opened,
           .DirName = file.Dir.value_or(""),
           .Opened = file.Opened,
           .Offset = offset,
           .Bytes = length - offset};
  // Rounds up: if a chunk held 100 bytes, 250 bytes would make (250 + 99) / 100 = 3 chunks. An
  // empty file makes none, and cmdEndFile directly follows its opening.
  due.Chunks = static_cast<std::uint32_t>((length - offset + kMaxDataSize - 1) / kMaxDataSize);
  const bool checked = Agrees(kExtChunkChecks | kExtFileChecks);
  if (FChunk.size() < std::min<std::uint64_t>(length, kMaxDataSize))
    FChunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxDataSize)));
  // Reads [at, at + size) into the chunk buffer.
  auto read = [&](std::uint64_t at, std::uint32_t size) {
    std::uint32_t have = 0;
    // One read may bring fewer bytes than asked, so it goes on until the chunk is full. Getting
    // nothing means the file is now shorter than the length already announced.
    while (have < size) {
      const std::size_t got = data.ReadAt(FChunk.data() + have, size - have, at + have);
      if (got == 0)
        throw TError("the file ended at byte " + std::to_string(at + have) + " of " +
                     std::to_string(length) + ": it changed while it was sent");
      have += static_cast<std::uint32_t>(got);
    }
  };
  // The file check covers the bytes before the offset too.
  std::uint32_t fileCrc = 0;
  // A continued file is read from its start up to the offset just for this check; a stored CRC
  // makes that needless.
  if (checked && !file.StoredCrc)
    for (std::uint64_t at = 0; at < offset;) {
      const auto size =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxDataSize, offset - at));
      read(at, size);
      fileCrc = Crc32c(FChunk.data(), size, fileCrc);
      at += size;
    }

  FConnection.HoldRequests(true);
  try {
    if (due.Dir) {
      const std::string payload = ShortString(*file.Dir);
      SendRequest({.Command = cmdMakeDir, .DataSize = static_cast<std::uint32_t>(payload.size())},
                  payload.data());
    }
    if (!file.Opened) {
      const std::string payload = ShortString(file.Begin.Name);
      SendRequest({.Command = cmdBeginFile,
                   .Param1 = LowWord(length),
                   .Param2 = 1,  // restart: the offset is 0
                   .Compressed = CompressedByte(file.Begin.Compression),
                   .Param3 = file.Begin.Keep ? 1u : 0u,
                   .DataSize = static_cast<std::uint32_t>(payload.size()),
                   .Param5 = Agrees(kExtLargeFiles) ? HighWord(length) : 0},
                  payload.data());
    }
    for (std::uint32_t n = 1; n <= due.Chunks; ++n) {
      const std::uint64_t at = offset + std::uint64_t{n - 1} * kMaxDataSize;
      const auto size =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxDataSize, length - at));
      read(at, size);
      const std::uint32_t crc = checked ? Crc32c(FChunk.data(), size) : 0;
      // Joins the chunk's CRC to that of the bytes before it, so the file check needs no second
      // pass over the data.
      if (checked) fileCrc = Crc32cCombine(fileCrc, crc, size);
      SendRequest({.Command = cmdChunk,
                   .Param1 = n,
                   .Param2 = due.Chunks,
                   .DataSize = size,
                   .Param4 = Agrees(kExtChunkChecks) ? crc : 0},
                  FChunk.data());
    }
  } catch (...) {
    // The hold ends on this way out too, or it would stay on for whatever the connection sends
    // next.
    FConnection.HoldRequests(false);
    throw;
  }
  FConnection.HoldRequests(false);
  // For a compressed file the stored CRC of the original wins over the one just computed from the
  // stream.
  const std::uint32_t check = Agrees(kExtFileChecks) ? file.StoredCrc.value_or(fileCrc) : 0;
  SendRequest({.Command = cmdEndFile, .Param4 = check});
  // Recorded only once everything is sent: if a request above throws, the file is not in FDue and
  // Abandon does not name it, so the caller has to account for it.
  FDue.push_back(std::move(due));
  ++FFiles;
  FBytes += length - offset;
}

// Raises a refusal as TRefused, so that ReadFile can handle it in one place whichever request it
// answers.
THeader TPipeline::Next() {
  const THeader reply = FConnection.ReadReply();
  if (reply.Command == rpRefused)
    throw TRefused(reply.Param1, JoinWords(reply.Param2, reply.Param3));
  return reply;
}

std::optional<TPipedEnd> TPipeline::ReadNext() {
  // Pings ahead of the next file are settled first. One behind the last file is read only by a
  // further call, which then returns nothing.
  while (!FDue.empty() && FDue.front().Ping) {
    const THeader reply = FConnection.ReadReply();
    if (reply.Command != rpPingAck) throw TError(Mismatch("cmdPing", reply, "rpPingAck (11)"));
    FDue.pop_front();
  }
  if (FDue.empty()) return std::nullopt;
  // Read while it stays in flight: a connection that ends meanwhile leaves it
  // among those Abandon tells.
  const TPipedEnd end = ReadFile(FDue.front());
  --FFiles;
  FBytes -= FDue.front().Bytes;
  FDue.pop_front();
  return end;
}

TPipedEnd TPipeline::ReadFile(const TDue& due) {
  TPipedEnd end;
  end.Tag = due.Tag;
  end.Offset = due.Offset;
  bool dirFailed = false;
  try {
    if (due.Dir) {
      const THeader reply = Next();
      // A failed folder does not end the file yet: the answer to cmdBeginFile is still due, and if
      // it is a refusal the handler below names both in one message.
      dirFailed = reply.Command == rpDirFailed;
      if (!dirFailed && reply.Command != rpDirReady)
        throw TError(Mismatch("cmdMakeDir", reply, "rpDirReady (12) or rpDirFailed (20)"));
    }
    if (!due.Opened) {
      const THeader reply = Next();
      if (reply.Command != rpFileReady)
        throw TError(Mismatch("cmdBeginFile", reply, "rpFileReady (1)"));
      const std::uint64_t offset =
          JoinWords(reply.Param1, Agrees(kExtLargeFiles) ? reply.Param5 : 0);
      if (offset != 0)
        throw TError("a reply that does not fit: rpFileReady asks for byte " +
                     std::to_string(offset) + " of a file sent whole with the restart flag");
      end.Ready = true;
      end.RenameNumber = reply.Param3;
    }
    for (std::uint32_t n = 1; n <= due.Chunks; ++n) {
      const THeader reply = Next();
      if (reply.Command == rpChunkBad && Agrees(kExtChunkChecks) && reply.Param1 == n) {
        // The server drops every chunk after it, answering each alike, and
        // the file's cmdEndFile.
        for (std::uint32_t m = n + 1; m <= due.Chunks; ++m) {
          const THeader behind = Next();
          if (behind.Command != rpChunkBad || behind.Param1 != m)
            throw TError(Mismatch("cmdChunk " + std::to_string(m) + ", behind a bad chunk", behind,
                                  "rpChunkBad (21)"));
        }
        end.Kind = TPipedEnd::TKind::Again;
        end.Message = "chunk " + std::to_string(n) + " of " + std::to_string(due.Chunks) +
                      " arrived damaged (the server's check of its bytes failed)";
        return end;
      }
      // Each reply but the last asks for the following chunk: of three, chunk 1 is answered by "2
      // of 3", chunk 2 by "3 of 3" and chunk 3 by rpAllReceived.
      const bool fits = n < due.Chunks ? reply.Command == rpSendChunk && reply.Param1 == n + 1 &&
                                             reply.Param2 == due.Chunks
                                       : reply.Command == rpAllReceived;
      if (!fits)
        throw TError(Mismatch("cmdChunk " + std::to_string(n) + " of " + std::to_string(due.Chunks),
                              reply, n < due.Chunks ? "rpSendChunk (2)" : "rpAllReceived (3)"));
    }
    const THeader done = Next();
    if (done.Command != rpFileDone) throw TError(Mismatch("cmdEndFile", done, "rpFileDone (14)"));
    if (done.Param1 != 0) {
      end.Kind = TPipedEnd::TKind::Failed;
      end.Reason = done.Param1;
      end.Message = "the server could not complete the upload: " +
                    RefusalText(done.Param1, JoinWords(done.Param2, done.Param3)) +
                    AfterRefusal(done.Param1);
      return end;
    }
    end.Stored = JoinWords(done.Param4, done.Param5);
    return end;
  } catch (const TRefused& refused) {
    // The rest of the file was dropped: nothing more comes of it.
    end.Kind = TPipedEnd::TKind::Failed;
    end.Reason = refused.Reason();
    end.Message =
        (dirFailed ? "the server could not create the folder " + due.DirName + " (rpDirFailed); "
                   : std::string()) +
        "refused by the server: " + RefusalText(refused.Reason(), refused.Limit()) +
        AfterRefusal(refused.Reason());
    return end;
  }
}

// Gives the tags in the order sent, including the file whose replies were being read when the
// connection ended. Pings are dropped, as nobody waits for them any more.
std::vector<std::size_t> TPipeline::Abandon() {
  std::vector<std::size_t> tags;
  for (const TDue& due : FDue)
    if (!due.Ping) tags.push_back(due.Tag);
  FDue.clear();
  FFiles = 0;
  FBytes = 0;
  return tags;
}

}  // namespace upload::client

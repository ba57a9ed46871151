// TPipeline: the small files of one connection (many files agreed), sent back
// to back without waiting for a reply: each file's cmdMakeDir (when its folder
// is another than the last), its cmdBeginFile with the restart flag (so that
// its offset is 0 whatever the server finds, and its chunks need not wait for
// rpFileReady), its chunks and its cmdEndFile, and the next file right behind
// them. Its replies are read later, in order, a file at a time, and each is
// told as one of three ends:
//
//   Complete  rpFileDone said so
//   Failed    rpRefused (its opening or a chunk), rpFileDone with a reason: the server
//             dropped the rest of it, and the connection goes on
//   Again     a chunk arrived damaged (rpChunkBad): the server answers its chunks after it
//             the same way and drops its cmdEndFile until the next cmdBeginFile, so the file
//             is to be sent again, whole, behind the others
//
// A reply that does not fit, or the connection's end, throws (TError,
// TConnectionEnded): the caller then knows none of the files still in flight.
// Works through a TClientConnection it does not own; holds one chunk buffer,
// allocated once. Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "client/ClientConnection.h"
#include "client/Upload.h"
#include "upload/files/PosixFile.h"

namespace upload::client {

// A file at most this long (as it travels) goes through the pipeline; a
// longer one has the exchange of its own, with its window and its
// continuation (TUpload).
inline constexpr std::uint64_t kPipedFile = 1 << 20;
// What one connection keeps in flight at most: files, and their bytes.
inline constexpr std::size_t kPipedFilesAhead = 64;
inline constexpr std::uint64_t kPipedBytesAhead = 8 << 20;

// One file as the pipeline sends it.
struct TPipedFile {
  TFile* Data = nullptr;                   // what travels, from offset 0 to Begin.Length
  TBeginFile Begin;                        // Restart is set unless Opened
  std::optional<std::string> Dir;          // named first, when given
  std::optional<std::uint32_t> StoredCrc;  // the stored file's, when it travels compressed
  // Its cmdMakeDir and cmdBeginFile went, and rpFileReady named Offset (the
  // connection's first upload, opened with its cmdHello); otherwise both go
  // now, and the chunks from 0.
  bool Opened = false;
  std::uint64_t Offset = 0;
  std::size_t Tag = 0;  // the caller's
};

struct TPipedEnd {
  enum class TKind { Complete, Failed, Again };
  TKind Kind = TKind::Complete;
  std::size_t Tag = 0;
  std::string Message;             // why, when not complete
  std::uint32_t Reason = 0;        // rpRefused's or rpFileDone's, when Failed
  bool Ready = false;              // the pipeline read its rpFileReady (it was not Opened)
  std::uint32_t RenameNumber = 0;  // rpFileReady's, when Ready
  std::uint64_t Offset = 0;        // where its chunks began
  std::uint64_t Stored = 0;        // rpFileDone's length, when complete
};

class TPipeline {
 public:
  // agreed: the extensions of the connection, many files among them.
  TPipeline(TClientConnection& connection, std::uint32_t agreed);

  // Sends file's requests. Throws TError when its data cannot be read (what
  // went of it is then unknown to the server's eye: the connection is to end)
  // or the connection has gone.
  void Send(const TPipedFile& file);
  // cmdPing, its reply passed over in its turn.
  void Ping();

  bool Empty() const { return FDue.empty(); }
  std::size_t Files() const { return FFiles; }
  std::uint64_t Bytes() const { return FBytes; }
  // Reads the replies of the oldest file in flight (and the pings before
  // it), and tells how it ended. Nothing in flight: none.
  std::optional<TPipedEnd> ReadNext();
  // The tags of the files in flight, oldest first, and forgets them: the
  // connection ended.
  std::vector<std::size_t> Abandon();

 private:
  struct TDue {
    bool Ping = false;
    std::size_t Tag = 0;
    bool Dir = false;     // a cmdMakeDir's reply comes first
    std::string DirName;  // for the message of a file refused after it
    bool Opened = false;  // rpFileReady was read already
    std::uint64_t Offset = 0;
    std::uint32_t Chunks = 0;
    std::uint64_t Bytes = 0;
  };

  bool Agrees(std::uint32_t extension) const { return (FAgreed & extension) != 0; }
  void SendRequest(const THeader& header, const void* payload = nullptr);
  // The next reply of the file being read; rpRefused throws TRefused.
  THeader Next();
  TPipedEnd ReadFile(const TDue& due);

  TClientConnection& FConnection;
  std::uint32_t FAgreed;
  std::vector<std::uint8_t> FChunk;
  std::deque<TDue> FDue;
  std::size_t FFiles = 0;
  std::uint64_t FBytes = 0;
};

}  // namespace upload::client

// The uploads that run while the power is cut, and what each was told by the
// server before the cut. A TOp is one upload (or one folder) of a known kind
// with the bytes it sends; a worker thread runs it over the protocol and
// records each acknowledgement the moment it arrives, so that after the cut
// the checks know exactly what the server promised:
//   rpDirReady            the folder exists
//   rpAllReceived         a plain upload's bytes are on disk; for a
//                         compressed one, its stream is (the file is the
//                         stream or already the inflated file)
//   orderly close (FIN)   after cmdEndFile of a compressed upload: the
//                         inflated file is in place
// A reset, a silence, or a close seen once the server was killed, promises
// nothing. A TOp is written by the one worker that runs it and read by the
// main thread after that worker has been joined.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "support/Requests.h"
#include "upload/base/Fd.h"

namespace powercut {

enum class TKind {
  Plain,       // a new file
  Compressed,  // a new file sent as one zlib stream
  Replace,     // a plain file, then a compressed upload that replaces it
  Keep,        // a plain file, then one as long or shorter with the keep flag
  Resumed,     // a plain upload broken off by the client and continued
  Folder,      // cmdMakeDir alone
};
const char* KindName(TKind kind);

struct TOp {
  TKind Kind = TKind::Plain;
  std::string Dir;              // as sent with cmdMakeDir: "pc\c3\w1\"
  std::string Name;             // as sent with cmdBeginFile
  std::filesystem::path Local;  // the file (for Folder: the folder) below the upload root
  std::string Content;          // what the file must hold in the end
  std::string Stream;           // Compressed, Replace: Content as one zlib stream
  std::string Old;              // Replace, Keep: the first upload's bytes
  std::size_t ChunkSize = 65536;

  // What the server answered, in order of arrival.
  bool DirReady = false;
  bool OldReceived = false;  // rpAllReceived for the first upload of Replace, Keep
  bool Ready = false;        // rpFileReady for the upload of Content
  std::uint32_t RenameNumber = 0;
  bool AllReceived = false;  // rpAllReceived for the upload of Content
  bool Closed = false;       // the orderly close after its cmdEndFile
  std::string Failure;       // where it stopped, for the report

  // The name Content went to: Name, or the numbered name the server chose.
  std::filesystem::path Target() const;
};

// One connection to the server as the workload speaks to it.
class TWire {
 public:
  explicit TWire(int port);
  bool Connected() const { return FFd.Get() >= 0 && FConnected; }
  std::optional<testing_support::TReply> Ask(const testing_support::TRequest& request,
                                             int timeoutMs = 5000);
  // Sends cmdEndFile and waits for the server's close: true for an orderly
  // one (FIN), false for a reset, silence or anything sent.
  bool EndFile(int timeoutMs = 10000);
  // Breaks the connection off as a client that is killed does.
  void Abort();

 private:
  upload::TFd FFd;
  bool FConnected = false;
};

// Runs ops against one server. Killed is set before the server is killed:
// a close seen after that is no acknowledgement.
class TRunner {
 public:
  TRunner(int port, const std::atomic<bool>& killed) : FPort(port), FKilled(killed) {}

  void Run(TOp& op);

  // Brings an op that was not finished to its end on a server started after
  // the cut, as its client would after a failure: the upload of Content
  // again, continued where the server says (compressed: sent again from the
  // start). Empty on success, else what failed.
  std::string Resume(const TOp& op);

 private:
  struct TSend {
    std::string_view Name;
    const std::string* Data = nullptr;
    bool Restart = false;
    bool Keep = false;
    bool Compressed = false;
    std::size_t ChunkSize = 65536;
    std::size_t GiveUpAfter = std::string::npos;  // bytes after which the client breaks off
  };
  struct TSent {
    bool Ready = false;
    std::uint32_t Offset = 0;
    std::uint32_t RenameNumber = 0;
    bool AllReceived = false;
    bool GaveUp = false;
    std::string Failure;
  };
  // MakeDir on wire (when dir is not empty), then cmdBeginFile and the
  // chunks; the callbacks see each acknowledgement as it comes.
  TSent Send(TWire& wire, const TSend& send);
  bool MakeDir(TWire& wire, const std::string& dir, std::string& failure);
  bool Upload(const std::string& dir, const TSend& send, TOp& op, bool first);

  int FPort;
  const std::atomic<bool>& FKilled;
};

// A fresh op of kind with its data drawn from random; id makes its names
// unique, dir is the folder it goes to (a Folder op makes a folder below it).
TOp MakeOp(TKind kind, std::uint64_t id, const std::string& dir, const std::filesystem::path& local,
           std::mt19937_64& random);

}  // namespace powercut

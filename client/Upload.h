// TUpload: the client's half of one upload over one connection, step by step:
//
//   Ping -> MakeDir (optional) -> BeginFile -> SendChunks -> EndFile
//
// (Open sends the first three together and then reads their replies.)
//
// Every reply is checked against the request it answers; one that does not fit
// ends the upload with a TError that names both. The server answers strictly
// in order, so SendChunks may keep several chunks in flight before it reads
// their replies. Works through a TClientConnection it does not own; holds two
// chunk buffers, allocated once. Used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ClientConnection.h"
#include "upload/PosixFile.h"

namespace upload::client {

// The server could not create the folder that cmdMakeDir named.
class TDirFailed : public TError {
 public:
  using TError::TError;
};

struct TBeginFile {
  std::string_view Name;  // in the server's code page, at most kMaxShortString bytes
  std::uint32_t Length = 0;
  bool Restart = false;
  bool Keep = false;
  bool Compressed = false;
};

// What rpFileReady said.
struct TFileReady {
  std::uint32_t Offset = 0;        // send from this byte on
  std::uint32_t RenameNumber = 0;  // n >= 1: the server chose the name stem(n).ext
};

// Called with the bytes the server has acknowledged so far, counted from the
// offset that rpFileReady named.
using TProgressFn = std::function<void(std::uint64_t acknowledged)>;

class TUpload {
 public:
  explicit TUpload(TClientConnection& connection);

  void Ping();
  // dir is in the server's code page and ends with a separator. Throws
  // TDirFailed on rpDirFailed.
  void MakeDir(std::string_view dir);
  TFileReady BeginFile(const TBeginFile& file);
  // Ping, MakeDir when dir is given, and BeginFile, sent together before
  // their replies are read; checked and reported as the three calls above.
  TFileReady Open(std::optional<std::string_view> dir, const TBeginFile& file);
  // Sends source's bytes [offset, length) in chunks of up to kMaxDataSize, with
  // up to window chunks sent ahead of their replies.
  void SendChunks(TFile& source, std::uint32_t offset, std::uint32_t length, unsigned window,
                  const TProgressFn& progress);
  // Sends cmdEndFile and waits up to closeTimeoutMs for the server to close.
  void EndFile(int closeTimeoutMs);

 private:
  void Send(std::uint16_t command, std::uint32_t param1 = 0, std::uint32_t param2 = 0,
            const void* payload = nullptr, std::uint32_t dataSize = 0);
  // Reads the reply to request; throws when its code is not expected.
  THeader Expect(const char* request, std::uint16_t expected);
  static void CheckShortString(std::string_view text, const char* what);
  void SendMakeDir(std::string_view dir);
  void ExpectDirReady();
  void SendBeginFile(const TBeginFile& file);
  TFileReady ExpectFileReady(const TBeginFile& file);

  TClientConnection& FConnection;
  std::vector<std::uint8_t> FChunk;
  std::vector<std::uint8_t> FNextChunk;  // read while the chunks before it travel
};

}  // namespace upload::client

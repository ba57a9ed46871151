// Shared fixtures of the core's tests: a temporary upload root, request
// builders, a scripted connection, and a loopback client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "upload/ConnectionHooks.h"
#include "upload/Connection.h"
#include "upload/Packet.h"
#include "upload/TcpServer.h"

namespace testing_support {

namespace fs = std::filesystem;

// A folder under /tmp, removed with everything in it.
class TTempDir {
 public:
  TTempDir() {
    // mkdtemp writes the chosen name over the six X, so this has to be a writable array.
    char pattern[] = "/tmp/upload-test-XXXXXX";
    FPath = mkdtemp(pattern);
  }
  ~TTempDir() {
    // With an error_code, remove_all reports a file system error instead of throwing it out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(FPath, ignored);
  }
  const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
};

// A file that cannot be opened reads as an empty string, so a missing upload shows as a failed
// comparison with the expected bytes.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Makes the missing parent folders and replaces what the file held. The stream is closed on
// return, so a process started afterwards reads the new bytes.
inline void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that differ at every position, so that a misplaced chunk shows.
inline std::string Pattern(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  // A linear congruential generator modulo 2^32, where unsigned overflow is the intended wrap. The
  // same seed gives the same bytes, so tests rebuild the expected data instead of keeping it, and
  // a shorter pattern is the start of a longer one.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat quickly; the lowest one
    // merely alternates.
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

inline std::string Compress(std::string_view data) {
  // compressBound covers the worst case, so data that does not shrink still fits. size goes into
  // compress as the room available and comes back as the length written, to which out is then cut.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

// The builders below fill this by designated initialisers, which C++ requires in declaration
// order, so reordering the fields breaks them. The defaults let each builder name only the fields
// its command uses.
struct TRequest {
  std::uint16_t Command = 0;
  std::uint32_t Param1 = 0;
  std::uint32_t Param2 = 0;
  std::uint8_t Compressed = 0;
  std::uint32_t Param3 = 0;
  std::string Payload{};
  std::optional<std::uint32_t> DataSize{};  // what the header claims; the payload's size otherwise

  // A set DataSize changes only the header's claim; Payload is passed on unchanged. A test can
  // thus announce 10 bytes and supply 3.
  std::string Bytes() const {
    std::string bytes;
    upload::PutPacket(bytes,
                      {.Command = Command,
                       .Param1 = Param1,
                       .Param2 = Param2,
                       .Compressed = Compressed,
                       .Param3 = Param3,
                       .DataSize = DataSize.value_or(static_cast<std::uint32_t>(Payload.size()))},
                      Payload);
    return bytes;
  }
};

using upload::ShortString;

inline TRequest Ping() {
  return {.Command = upload::cmdPing};
}
inline TRequest MakeDir(std::string_view dir) {
  return {.Command = upload::cmdMakeDir, .Payload = ShortString(dir)};
}
// The flags travel in the numeric fields: length 5 with keep set gives Param1 5, Param2 0 and
// Param3 1.
inline TRequest BeginFile(std::string_view name, std::uint32_t length, bool restart = false,
                          bool keep = false, bool compressed = false) {
  return {.Command = upload::cmdBeginFile,
          .Param1 = length,
          .Param2 = restart ? 1u : 0u,
          .Compressed = compressed ? std::uint8_t{1} : std::uint8_t{0},
          .Param3 = keep ? 1u : 0u,
          .Payload = ShortString(name)};
}
inline TRequest NextChunk(std::uint32_t last, std::uint32_t final) {
  return {.Command = upload::cmdNextChunk, .Param1 = last, .Param2 = final};
}
// Numbers run from 1 up to and including final, so a single chunk is 1 of 1.
inline TRequest Chunk(std::uint32_t number, std::uint32_t final, std::string data) {
  return {
      .Command = upload::cmdChunk, .Param1 = number, .Param2 = final, .Payload = std::move(data)};
}
inline TRequest EndFile() {
  return {.Command = upload::cmdEndFile};
}

// The reply as the peer sees it, with the raw bytes for layout checks.
struct TReply {
  upload::THeader Header;
  std::string Raw;
};

// A TConnection over a script: each WaitAndReceive delivers the next block;
// when the script is used up it behaves as a silent peer.
class TScriptConnection final : public upload::TConnection {
 public:
  explicit TScriptConnection(std::vector<std::string> blocks)
      : FBlocks(blocks.begin(), blocks.end()) {}

  // Returns all bytes queued and not yet read, not just the new block: 3 unread bytes and a block
  // of 5 give 8. The timeout is ignored, so a used-up script throws at once instead of waiting.
  std::uint32_t WaitAndReceive(int) override {
    if (!FConnected) throw upload::TReceiveError("closed");
    while (!FBlocks.empty() && FBlocks.front().empty()) FBlocks.pop_front();
    // Empty blocks at the front are gone by now, so a normal return means that at least one new
    // byte was added.
    if (FBlocks.empty()) throw upload::TReceiveError("silent");
    FQueued += FBlocks.front();
    FBlocks.pop_front();
    return static_cast<std::uint32_t>(FQueued.size() - FTaken);
  }
  // Does not fetch further blocks. A read beyond what WaitAndReceive has counted throws, which
  // exposes code that would block on a real socket.
  void ReadExact(void* dst, std::size_t n) override {
    if (FTaken + n > FQueued.size()) throw upload::TError("read past what was counted");
    std::memcpy(dst, FQueued.data() + FTaken, n);
    FTaken += n;
  }
  std::size_t Send(const void* data, std::size_t n) override {
    if (!FConnected) throw upload::TError("closed");
    FSent.append(static_cast<const char*>(data), n);
    return n;
  }
  // Only the flag changes, so Replies() and Unread() can still be checked after the connection has
  // ended.
  void Disconnect() override { FConnected = false; }
  bool Connected() const override { return FConnected; }

  // Reads the sent bytes as a row of bare headers, so it suits only replies without a payload. An
  // incomplete header at the end is left out.
  std::vector<TReply> Replies() const {
    std::vector<TReply> replies;
    for (std::size_t i = 0; i + upload::kHeaderSize <= FSent.size(); i += upload::kHeaderSize) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(FSent.data() + i);
      replies.push_back({upload::THeader::Decode(bytes), FSent.substr(i, upload::kHeaderSize)});
    }
    return replies;
  }
  std::size_t Unread() const { return FQueued.size() - FTaken; }

 private:
  std::deque<std::string> FBlocks;
  // Keeps every delivered byte; reading only advances FTaken, which never passes the size of this
  // string.
  std::string FQueued;
  std::size_t FTaken = 0;
  std::string FSent;
  bool FConnected = true;
};

// A client socket on 127.0.0.1 with a bounded wait for every reply.
class TClient {
 public:
  explicit TClient(int port) {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection is recorded and not reported as a test failure, so that a test can
    // expect it through Connected().
    FConnected = connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Without TCP_NODELAY the system may hold back a small request until earlier data is
    // acknowledged, which would slow the exchange.
    const int on = 1;
    setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // A client at the local address from (127.0.0.2, ::1...) connecting to the
  // server at address to, IPv4 or IPv6.
  TClient(int port, const std::string& from, const std::string& to) {
    // Only IPv6 text contains a colon, so to decides the family. from is parsed with the same
    // family and has to match it.
    const int family = to.find(':') == std::string::npos ? AF_INET : AF_INET6;
    FFd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{}, remote{};
    socklen_t length = 0;
    const auto fill = [&](sockaddr_storage& storage, const std::string& text, int portNumber) {
      if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(portNumber));
        inet_pton(AF_INET, text.c_str(), &v4.sin_addr);
        length = sizeof v4;
      } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(portNumber));
        inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr);
        length = sizeof v6;
      }
    };
    fill(local, from, 0);
    fill(remote, to, port);
    // bind comes first because it fixes the source address that the server sees; its port 0 lets
    // the system choose one. A failed bind skips connect.
    FConnected = bind(FFd, reinterpret_cast<sockaddr*>(&local), length) == 0 &&
                 connect(FFd, reinterpret_cast<sockaddr*>(&remote), length) == 0;
    const int on = 1;
    setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~TClient() { close(FFd); }
  // The object owns its descriptor, and a copy would close it a second time.
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Connected() const { return FConnected; }

  void SendBytes(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL makes writing to a closed connection return an error; otherwise SIGPIPE would
      // end the whole test program. The loop is needed because send may take only part of the
      // bytes.
      const ssize_t rc = send(FFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (rc <= 0) return;
      sent += static_cast<std::size_t>(rc);
    }
  }
  void Send(const TRequest& request) { SendBytes(request.Bytes()); }

  // The next reply, or nothing when the server closed or stayed silent.
  std::optional<TReply> Read(int timeoutMs = 3000) {
    std::string raw;
    if (!ReadBytes(raw, upload::kHeaderSize, timeoutMs)) return std::nullopt;
    return TReply{upload::THeader::Decode(reinterpret_cast<const std::uint8_t*>(raw.data())), raw};
  }

  // Sends a request and returns its reply.
  std::optional<TReply> Ask(const TRequest& request, int timeoutMs = 3000) {
    Send(request);
    return Read(timeoutMs);
  }

  // True when the server closes the connection within the time, sending nothing.
  bool ClosedByServer(int timeoutMs = 3000) {
    std::string raw;
    // ReadBytes fails both on a timeout and on a closed connection, and only the second sets
    // FClosed. A byte that does arrive makes the result false as well.
    return !ReadBytes(raw, 1, timeoutMs) && FClosed;
  }

 private:
  bool ReadBytes(std::string& out, std::size_t n, int timeoutMs) {
    char buffer[64];
    while (out.size() < n) {
      pollfd entry{FFd, POLLIN, 0};
      // The limit applies to each wait and starts anew after every piece received, so a slow reply
      // in several pieces can take longer than timeoutMs in total.
      if (poll(&entry, 1, timeoutMs) <= 0) return false;
      // Asks for no more than is still missing, so the start of a following reply stays in the
      // socket for the next call.
      const ssize_t got = recv(FFd, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) {
        FClosed = true;
        return false;
      }
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  int FFd = -1;
  bool FConnected = false;
  bool FClosed = false;
};

// An upload server in this process, on a free loopback port, over a fresh root.
class TServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot.Path = FDir.Path() / "root";
    FRoot.CodePage = upload::TCodePage::Gbk;
    fs::create_directories(FRoot.Path);
    // The hooks and the port are set before the server becomes active. Port 0 asks for any free
    // port, which Port() reports afterwards.
    upload::BindUploadHooks(FServer, FRoot);
    FServer.SetDefaultPort(0);
    FServer.SetActive(true);
  }
  void TearDown() override { FServer.SetActive(false); }

  int Port() const { return FServer.BoundPort(); }
  fs::path Root() const { return FRoot.Path; }

  // Uploads data in chunks of chunkSize from the offset the server names, and
  // ends the upload. Returns the rpFileReady reply.
  TReply Upload(TClient& client, std::string_view name, const std::string& data,
                std::size_t chunkSize = 65536, bool restart = false, bool keep = false,
                bool compressed = false) {
    auto ready = client.Ask(BeginFile(name, static_cast<std::uint32_t>(data.size()), restart, keep,
                                      compressed));
    EXPECT_TRUE(ready.has_value());
    if (!ready) return {};
    EXPECT_EQ(ready->Header.Command, upload::rpFileReady);
    std::size_t offset = ready->Header.Param1;
    // Rounds up what is left: 150000 bytes from offset 20000 leave 130000, which at 65536 a chunk
    // makes 2. The min keeps the unsigned subtraction from wrapping when the offset lies past the
    // end; that gives 0 chunks and the loop is skipped.
    const auto chunks = static_cast<std::uint32_t>((data.size() - std::min(offset, data.size()) +
                                                    chunkSize - 1) / chunkSize);
    // Numbering starts at 1 even for a continued upload, since chunks counts only the part still
    // to be sent.
    for (std::uint32_t n = 1; offset < data.size(); ++n) {
      const std::size_t size = std::min(chunkSize, data.size() - offset);
      auto reply = client.Ask(Chunk(n, chunks, data.substr(offset, size)));
      EXPECT_TRUE(reply.has_value());
      if (!reply) return *ready;
      EXPECT_EQ(reply->Header.Command, n < chunks ? upload::rpSendChunk : upload::rpAllReceived);
      offset += size;
    }
    client.Send(EndFile());
    EXPECT_TRUE(client.ClosedByServer());
    return *ready;
  }

  // The order of these members matters: they are destroyed in reverse, so the server goes before
  // the root its hooks were bound to, and the folder is removed last.
  TTempDir FDir;
  upload::TUploadRoot FRoot;
  upload::TTcpServer FServer;
};

}  // namespace testing_support

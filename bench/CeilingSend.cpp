// bench-send: the sending half of the ceilings. Reads FILE with read in 256 KiB
// blocks and sends each block over one plain TCP connection to bench-sink on
// 127.0.0.1:PORT (with --sendfile, sendfile moves the file's pages into the
// socket without a copy through user space), then half-closes and waits for
// the sink's close, which comes once the last byte is written to the sink's
// file.
//
//   bench-send --port PORT [--sendfile] FILE
//
// Prints "bytes=N seconds=S" for the transfer, connection included.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/BenchSupport.h"

namespace {

constexpr int kCloseTimeoutMs = 120000;

std::uint64_t SendFile(int fileFd, int socketFd, const std::string& path) {
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t sent = sendfile(socketFd, fileFd, nullptr, bench::kStreamBlock * 4);
    if (sent == 0) return total;
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw bench::TSystemError("sendfile " + path, errno);
    }
    total += static_cast<std::uint64_t>(sent);
  }
}

std::uint64_t SendBlocks(int fileFd, int socketFd, const std::string& path) {
  std::vector<char> block(bench::kStreamBlock);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = read(fileFd, block.data(), block.size());
    if (got == 0) return total;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw bench::TSystemError("read " + path, errno);
    }
    const auto* cursor = block.data();
    auto left = static_cast<std::size_t>(got);
    while (left > 0) {
      const ssize_t sent = send(socketFd, cursor, left, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        throw bench::TSystemError("send", errno);
      }
      cursor += sent;
      left -= static_cast<std::size_t>(sent);
    }
    total += static_cast<std::uint64_t>(got);
  }
}

std::uint64_t Send(const std::string& path, std::uint16_t port, bool useSendfile) {
  const bench::TFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw bench::TSystemError("open " + path, errno);
  const bench::TFd connection = bench::ConnectLoopback(port);
  const std::uint64_t total = useSendfile ? SendFile(file.Get(), connection.Get(), path)
                                          : SendBlocks(file.Get(), connection.Get(), path);
  shutdown(connection.Get(), SHUT_WR);
  pollfd entry{connection.Get(), POLLIN, 0};
  char byte;
  if (poll(&entry, 1, kCloseTimeoutMs) <= 0 || recv(connection.Get(), &byte, 1, 0) != 0)
    throw bench::TError("the sink did not close the connection");
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The ceiling's sender: a file over one plain TCP connection."};
  app.name("bench-send");
  std::uint16_t port = 0;
  std::string path;
  bool useSendfile = false;
  app.add_option("--port", port, "port of bench-sink on 127.0.0.1")->required();
  app.add_flag("--sendfile", useSendfile, "sendfile instead of read and send");
  app.add_option("FILE", path, "file to send")->required();
  return bench::RunProgram(app, argc, argv, [&] {
    signal(SIGPIPE, SIG_IGN);  // sendfile has no MSG_NOSIGNAL
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t bytes = Send(path, port, useSendfile);
    bench::TResultLine().Add("bytes", bytes).Add("seconds", bench::SecondsSince(start)).Print();
  });
}

// bench-sink: the receiving half of the ceilings, a plain TCP stream into a
// file. Listens on 127.0.0.1, takes one connection at a time and writes what
// it receives to OUT (created anew for each connection), then closes the file
// and the connection, so that the sender sees the close only once every byte
// is in the file. --mode tells how:
//   copy    recv and write in 256 KiB blocks (the default);
//   splice  splice from the socket into a pipe of 1 MiB and from the pipe
//           into the file, no copy through user space: the machine's limit
//           for one stream into a file;
//   sync    as copy, then fdatasync before the close: the limit for one
//           large file whose reply promises that it is on the disk.
//
//   bench-sink --out FILE [--mode copy|splice|sync] [--idle-seconds S]
//
// Prints "listening on 127.0.0.1:PORT" once it listens. Ends on SIGINT or
// SIGTERM, or after S seconds without a connection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/BenchSupport.h"

namespace {

volatile sig_atomic_t gStop = 0;

void OnStopSignal(int) {
  gStop = 1;
}

bench::TFd Listen(std::uint16_t& port) {
  bench::TFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw bench::TSystemError("socket", errno);
  sockaddr_in address = bench::LoopbackAddress(0);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw bench::TSystemError("bind 127.0.0.1", errno);
  if (listen(fd.Get(), 16) != 0) throw bench::TSystemError("listen", errno);
  socklen_t length = sizeof address;
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

enum class TMode { Copy, Splice, Sync };

// The pipe between socket and file: a few of the sender's 256 KiB blocks, so
// that one splice from the socket takes what a wakeup brings.
constexpr int kPipeBytes = 1 << 20;

void ReceiveSpliced(int socketFd, int fileFd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw bench::TSystemError("pipe2", errno);
  const bench::TFd readEnd(ends[0]), writeEnd(ends[1]);
  // A smaller pipe (the limit of /proc/sys/fs/pipe-max-size) only costs calls.
  fcntl(writeEnd.Get(), F_SETPIPE_SZ, kPipeBytes);
  for (;;) {
    const ssize_t got = splice(socketFd, nullptr, writeEnd.Get(), nullptr, kPipeBytes,
                               SPLICE_F_MOVE | SPLICE_F_MORE);
    if (got == 0) return;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw bench::TSystemError("splice from the socket", errno);
    }
    for (auto left = static_cast<std::size_t>(got); left > 0;) {
      const ssize_t moved =
          splice(readEnd.Get(), nullptr, fileFd, nullptr, left, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (moved < 0) {
        if (errno == EINTR) continue;
        throw bench::TSystemError("splice into the file", errno);
      }
      left -= static_cast<std::size_t>(moved);
    }
  }
}

void Receive(int socketFd, const std::string& out, TMode mode, std::vector<char>& block) {
  bench::TFd file(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) throw bench::TSystemError("create " + out, errno);
  if (mode == TMode::Splice) return ReceiveSpliced(socketFd, file.Get());
  for (;;) {
    const ssize_t got = recv(socketFd, block.data(), block.size(), 0);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw bench::TSystemError("recv", errno);
    }
    bench::WriteAll(file.Get(), block.data(), static_cast<std::size_t>(got), "write");
  }
  if (mode == TMode::Sync && fdatasync(file.Get()) != 0)
    throw bench::TSystemError("fdatasync " + out, errno);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The ceiling's receiver: a plain TCP stream into a file."};
  app.name("bench-sink");
  std::string out;
  int idleSeconds = 900;
  TMode mode = TMode::Copy;
  const std::map<std::string, TMode> modes{
      {"copy", TMode::Copy}, {"splice", TMode::Splice}, {"sync", TMode::Sync}};
  app.add_option("--out", out, "file that each connection's bytes go to")->required();
  app.add_option("--mode", mode, "copy (recv and write), splice, or sync (copy, then fdatasync)")
      ->transform(CLI::CheckedTransformer(modes, CLI::ignore_case));
  app.add_option("--idle-seconds", idleSeconds, "end after this long without a connection");
  return bench::RunProgram(app, argc, argv, [&] {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::uint16_t port = 0;
    const bench::TFd listener = Listen(port);
    std::cout << "listening on 127.0.0.1:" << port << std::endl;
    std::vector<char> block(bench::kStreamBlock);
    auto idleSince = std::chrono::steady_clock::now();
    while (!gStop && bench::SecondsSince(idleSince) < idleSeconds) {
      pollfd entry{listener.Get(), POLLIN, 0};
      if (poll(&entry, 1, 500) <= 0) continue;
      const bench::TFd connection(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      try {
        Receive(connection.Get(), out, mode, block);
      } catch (const std::exception& e) {
        std::cerr << "bench-sink: " << e.what() << std::endl;
      }
      idleSince = std::chrono::steady_clock::now();
    }
  });
}

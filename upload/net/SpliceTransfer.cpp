#include "upload/net/SpliceTransfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "upload/base/Error.h"

namespace upload {

namespace {
// Empties the pipe into the file through the bounce area, for a file system
// that refuses splice.
void CopyOut(TPipePool::TLease& pipe, TFile& file, std::uint8_t* bounce, std::size_t bounceSize) {
  while (pipe.Held > 0) {
    const ssize_t got = read(pipe.ReadFd(), bounce, std::min(bounceSize, pipe.Held));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      throw TSystemError("read from the transfer pipe", got < 0 ? errno : EIO, TErrorKind::Failed);
    pipe.Held -= static_cast<std::size_t>(got);
    file.Write(bounce, static_cast<std::size_t>(got));
  }
}
}  // namespace

std::size_t SpliceToFile(int socketFd, TFile& file, std::size_t n, TPipePool& pool,
                         std::uint8_t* bounce, std::size_t bounceSize) {
  TPipePool::TLease pipe = pool.Borrow();
  if (!pipe) return 0;
  std::size_t moved = 0;
  while (moved < n) {
    // Only bytes already queued are asked for, so this never waits for the peer.
    const ssize_t in = splice(socketFd, nullptr, pipe.WriteFd(), nullptr, n - moved,
                              SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) return moved;  // no splice for this socket
      // The socket's: of the peer, not of the storage (the file's writes throw their own).
      throw TSystemError("receive", errno, TErrorKind::Failed);
    }
    if (in == 0) throw TError("the peer closed the connection during a read");
    pipe.Held = static_cast<std::size_t>(in);
    while (pipe.Held > 0) {
      const std::size_t out = file.WriteFromPipe(pipe.ReadFd(), pipe.Held);
      if (out == 0) {
        CopyOut(pipe, file, bounce, bounceSize);
        moved += static_cast<std::size_t>(in);
        return moved;  // this file takes no splice: the rest goes by copy
      }
      pipe.Held -= out;
    }
    moved += static_cast<std::size_t>(in);
  }
  return moved;
}

}  // namespace upload

// Moves bytes queued on a socket into an upload file through a pipe borrowed
// from a TPipePool (splice(2) in, splice(2) out at the file's position), so
// that they never pass through the process's memory. A plain function used by
// TTcpConnection on its connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "upload/files/PosixFile.h"
#include "upload/net/PipePool.h"

namespace upload {

// Moves up to n bytes, all already queued on socketFd, to file and returns how
// many it moved; fewer than n (0 too) when splice cannot serve the rest: no
// pipe is free, the socket or the file system refuses splice. The caller then
// copies the rest through its bounce area, which this function also uses to
// empty the pipe when the file refuses it. Throws TError when the peer's bytes
// are gone or the file's write fails; what reached the file stays.
std::size_t SpliceToFile(int socketFd, TFile& file, std::size_t n, TPipePool& pool,
                         std::uint8_t* bounce, std::size_t bounceSize);

}  // namespace upload

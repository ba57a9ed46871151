/*
 * Reserves address space in the constructor and gives it back in the destructor.
 */
#include "upload/base/MappedArea.h"

#include <sys/mman.h>

#include <cerrno>
#include <string>

#include "upload/base/Error.h"

namespace upload {

TMappedArea::TMappedArea(std::size_t size) : FData(nullptr), FSize(size) {
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // A size of 0 ends here too, since mmap refuses it with EINVAL.
  if (data == MAP_FAILED)
    throw TSystemError("reserve " + std::to_string(size) + " bytes of memory", errno);
  FData = static_cast<unsigned char*>(data);
}

TMappedArea::~TMappedArea() {
  // Null after a move, so the mapping is released once.
  if (FData) munmap(FData, FSize);
}

}  // namespace upload

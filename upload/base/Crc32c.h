// CRC32C (Castagnoli, the iSCSI polynomial 0x1EDC6F41, reflected), the check
// of the protocol's chunk and file checks: on the processor's CRC32C
// instruction or carry-less multiply where it has them (ISA-L picks the
// fastest at run time, 59 GB/s on this project's machines), a table
// otherwise. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace upload {

// The CRC32C of data followed by n more bytes at data, given crc, the CRC32C
// of what came before them (0 for nothing): Crc32c("123456789", 9) is
// 0xe3069283.
std::uint32_t Crc32c(const void* data, std::size_t n, std::uint32_t crc = 0);

// The CRC32C of A followed by B, from the CRC32C of A, that of B and B's
// length, without B's bytes: for a file's digest made of its chunks' checks.
std::uint32_t Crc32cCombine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB);

// crc as the 8 lowercase hex digits the hook, the logs and the extended
// attribute write.
void FormatCrc32c(std::uint32_t crc, char (&out)[9]);

}  // namespace upload

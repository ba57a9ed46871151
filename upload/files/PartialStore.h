// The staging folder of hidden partial uploads (PartialUploads=hidden): an
// upload's bytes go to a staged file there, and the whole file is moved into
// place with one rename when it is complete. A staged file belongs to one
// target, the host path after mapping, and is named after it, so that every
// connection and every instance on the shared file system finds the same one:
//
//   <folder>/<32 hex digits of the target's relative path>.part   the bytes
//   <folder>/<same>.info                                          its record
//
// The record is a small text file rather than extended attributes: every file
// system the root may live on keeps files (tmpfs, overlay and some FUSE file
// systems refuse user.* attributes or drop them on copy), an operator can read
// it with cat, and upload-serverd --partials reads it without privileges. One
// line per field, "key value", the value up to the end of the line (host
// paths hold no byte below 0x20, nor do client names). A record without a
// name line, as servers before client names wrote it, reads as one without a
// name:
//
//   target D/data/report.txt      the target, relative to the upload root
//   announced 5000                the length cmdBeginFile announced
//   compressed 0                  how it travels: 0 plain, 1 zlib, 2 zstd
//   client 192.0.2.7              who started or last continued it
//   name branch-07                its client name (certificate, balancer); empty: none
//   started 1765750000            when the upload started (Unix seconds)
//   written 1765750100            when a connection last let go of it
//
// The staged file's lock (flock, as every upload file's) is the upload's: held
// from cmdBeginFile through the move into place, and taken by the sweep that
// removes an abandoned one, so that a held partial is never removed. The
// record is written and removed only by the holder of that lock.
//
// Plain functions over host paths; any thread. The formats write into the
// caller's buffers and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "upload/files/Compression.h"

namespace upload {

// What a record says, as views into the text it was read from.
struct TPartialRecordView {
  std::string_view Target;
  std::uint64_t Announced = 0;
  TCompression Compressed = TCompression::None;
  std::string_view Client;
  std::string_view Name;  // empty: none
  std::int64_t Started = 0;
  std::int64_t Written = 0;
};

// What a record says; the lister's own copy.
struct TPartialRecord {
  std::string Target;
  std::uint64_t Announced = 0;
  TCompression Compressed = TCompression::None;
  std::string Client;
  std::string Name;
  std::int64_t Started = 0;
  std::int64_t Written = 0;
};

// The most a record takes: a target below kMaxHostPath and the short fields.
inline constexpr std::size_t kMaxPartialRecord = 4096 + 256;

// The writer and the reader of a record, side by side. Format returns the
// length written to out (kMaxPartialRecord bytes), 0 when it does not fit.
// A name that holds a line feed is written as none.
std::size_t FormatPartialRecord(std::string_view target, std::uint64_t announced,
                                TCompression compressed, std::string_view client,
                                std::string_view name, std::int64_t started, std::int64_t written,
                                char* out);
// False when a field is missing or does not parse.
[[nodiscard]] bool ParsePartialRecord(std::string_view text, TPartialRecordView& out);

// "90s", "12m 5s", "3h 20m", "7d 2h": the two largest units of a duration.
std::string FormatIdle(std::int64_t seconds);

namespace partials {

// The staged file of the target at relativeTarget (below the root, no leading
// '/'), into out: folder + "/" + 32 hex digits + ".part". Reserve out to keep
// it from allocating.
void StagedPath(std::string_view folder, std::string_view relativeTarget, std::string& out);
// Its record: the same path with ".info" for ".part".
void RecordPath(std::string_view stagedPath, std::string& out);
// The length of either path in folder: what to reserve.
inline constexpr std::size_t StagedPathCapacity(std::string_view folder) {
  return folder.size() + 1 + 32 + 5;
}

// Records are opened without blocking and without following a link: a FIFO,
// a device or a link in a record's place never holds a connection, the sweep
// or the lister, and never leads elsewhere.
//
// Writes the record at path (a new file, or over the old one; a FIFO, a
// device or a link there is removed and a file made in its place). Throws
// TSystemError when it cannot.
void WriteRecord(const char* path, std::string_view text);
// Reads the record at path into buffer (kMaxPartialRecord bytes) and parses
// it into out, whose views point into buffer. False when there is none, it is
// no regular file, or it does not parse.
[[nodiscard]] bool ReadRecord(const char* path, char* buffer, TPartialRecordView& out);

// A staged partial as the folder shows it.
struct TStagedPartial {
  std::string StagedPath;
  bool HasRecord = false;
  TPartialRecord Record;
  std::uint64_t Bytes = 0;
  std::int64_t LastWrite = 0;  // the later of the file's mtime and the record's "written"
};
// Every staged partial in folder, in no order; nothing when the folder is
// missing. Throws TSystemError when it cannot be read.
std::vector<TStagedPartial> ListStaged(const std::string& folder);

// Removes the staged partial and its record when its last write is limit
// seconds or more before now and no one holds it: the lock decides, across
// instances. True when it was removed; partial then has its length and last
// write as they were at the removal. A last write after now is set to now, in
// the file's time and in its record, so that it goes limit seconds later.
bool RemoveIfIdle(TStagedPartial& partial, std::int64_t now, std::int64_t limit);
// Records whose staged file is gone (a crash between the two removals) and
// that are older than limit (one whose time is after now is set to now).
// Returns how many were removed.
std::size_t RemoveOrphanRecords(const std::string& folder, std::int64_t now, std::int64_t limit);

}  // namespace partials
}  // namespace upload

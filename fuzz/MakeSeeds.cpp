// upload_fuzz_seeds FOLDER: writes the seed corpus of the fuzz harness, one
// file per session, in the input format of SessionInput.h. The corpus in
// fuzz/corpus is its output; run it again after changing a session here.
//
// The sessions are what real clients send (every request code, plain and
// compressed uploads, each case of file placement) and what hostile ones send
// (paths that climb out of the root, UNC and device paths, control bytes,
// invalid or over-long names, sizes that do not fit).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/SessionInput.h"
#include "support/Requests.h"
#include "upload/base/Crc32c.h"
#include "upload/session/Packet.h"

namespace upload::fuzz {
namespace {

using testing_support::Compress;

// The requests of the sessions, as the bytes they travel as.
std::string Request(std::uint16_t command, std::uint32_t param1 = 0, std::uint32_t param2 = 0,
                    std::uint8_t compressed = 0, std::uint32_t param3 = 0,
                    const std::string& payload = {},
                    std::optional<std::uint32_t> dataSize = std::nullopt) {
  // The compressed flag stands between param2 and param3, so positional callers such as
  // Request(14, 0, 0, 0, 0, "x") have to count five values before the payload. The two datasize
  // seeds alone set dataSize, to announce a size that the payload behind it does not have.
  return testing_support::TRequest{.Command = command,
                                   .Param1 = param1,
                                   .Param2 = param2,
                                   .Compressed = compressed,
                                   .Param3 = param3,
                                   .Payload = payload,
                                   .DataSize = dataSize}
      .Bytes();
}
// This wrapper and those below it, down to EndFile, return bytes, so that a session is built by
// joining them with +. The builders they call have the same names, hence the explicit
// testing_support:: in each; without it the name would mean the wrapper itself.
std::string Ping() {
  return testing_support::Ping().Bytes();
}
std::string MakeDir(const std::string& dir) {
  return testing_support::MakeDir(dir).Bytes();
}
// The length is only what the request announces and is not compared with the chunks that follow.
// The placement-cases seed relies on this: it announces 10 bytes for f.txt, sends 5, and begins
// the file again to continue at 5.
std::string BeginFile(const std::string& name, std::uint32_t length, bool restart = false,
                      bool keep = false, bool compressed = false) {
  return testing_support::BeginFile(name, length, restart, keep, compressed).Bytes();
}
// Takes any pair of numbers, sensible or not: the upload helpers send (0, chunks) before their
// first chunk, while the chunk-pacing seed sends (0xFFFFFFFF, 5) and (7, 9).
std::string NextChunk(std::uint32_t last, std::uint32_t final) {
  return testing_support::NextChunk(last, final).Bytes();
}
// Chunk numbers start at 1 in the upload helpers. Nothing here holds a caller to that, so
// chunk-pacing can send number 10 of 9, and number 0 of 0 without data.
std::string Chunk(std::uint32_t number, std::uint32_t final, const std::string& data) {
  return testing_support::Chunk(number, final, data).Bytes();
}
std::string EndFile() {
  return testing_support::EndFile().Bytes();
}

std::string Text(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "line " + std::to_string(text.size()) + " of the upload\n";
  // The loop stops at or past size, so this cuts the last line short; Text(0) gives an empty
  // string.
  text.resize(size);
  return text;
}

// The same with every extension: a 64-bit length, each chunk's CRC32C and
// the file's digest at the end (its corrupt one: the chunk of that number
// goes with a wrong CRC32C, once, and is sent again after the chunk behind it).
std::string CheckedUpload(const std::string& name, const std::string& data, std::size_t chunkSize,
                          bool compressed = false, std::uint32_t corrupt = 0) {
  // Rounds up: 300 bytes in chunks of 100 give (300 + 99) / 100 = 3, and 301 bytes would give 4.
  // chunkSize must not be 0.
  const auto chunks = static_cast<std::uint32_t>((data.size() + chunkSize - 1) / chunkSize);
  // The hello comes first because the large begin, the checked chunks and the checked end all
  // belong to extensions that it has to agree on.
  std::string stream =
      testing_support::Hello(kExtAll).Bytes() + Ping() +
      testing_support::LargeBeginFile(name, data.size(), false, false, compressed).Bytes() +
      NextChunk(0, chunks);
  for (std::uint32_t n = 1; n <= chunks; ++n) {
    // Chunk n starts at (n - 1) * chunkSize, as numbers count from 1; substr shortens the last
    // chunk to what is left.
    const std::string part = data.substr((n - 1) * chunkSize, chunkSize);
    // The default 0 matches no chunk, so nothing is damaged. In checked-resend, 400 bytes by 100
    // with corrupt = 2, the chunks travel as 1, 2 (wrong CRC32C), 3, 2, 3, 4: the chunk sent ahead
    // comes again in its turn.
    if (n == corrupt) {
      stream += testing_support::CheckedChunk(n, chunks, part, 0xBAD).Bytes();
      // The last chunk has none behind it. Without this test, 250 bytes by 100 with corrupt = 3
      // would call substr at 300, past the end, which throws.
      if (n < chunks)
        stream +=
            testing_support::CheckedChunk(n + 1, chunks, data.substr(n * chunkSize, chunkSize))
                .Bytes();
    }
    stream += testing_support::CheckedChunk(n, chunks, part).Bytes();
  }
  // The digest covers data as it is sent. For checked-compressed that is the compressed stream,
  // not the text it inflates to.
  return stream + testing_support::CheckedEndFile(Crc32c(data.data(), data.size())).Bytes();
}

// A whole upload of data as name: begin, the chunks, the end.
std::string Upload(const std::string& name, const std::string& data, std::size_t chunkSize,
                   bool compressed = false) {
  // Empty data gives 0 chunks here, so the session would be only the begin, NextChunk(0, 0) and
  // the end. ZstdUpload and Piped send one empty chunk in that case.
  const auto chunks = static_cast<std::uint32_t>((data.size() + chunkSize - 1) / chunkSize);
  // The announced length is the size of data as passed in, so for a compressed upload it is the
  // compressed size. The stream is fixed beforehand: the chunks follow whatever the server
  // replies.
  std::string stream =
      BeginFile(name, static_cast<std::uint32_t>(data.size()), false, false, compressed) +
      NextChunk(0, chunks);
  for (std::uint32_t n = 1; n <= chunks; ++n)
    stream += Chunk(n, chunks, data.substr((n - 1) * chunkSize, chunkSize));
  return stream + EndFile();
}

// The same with zstd agreed, as one zstd frame.
std::string ZstdUpload(const std::string& name, const std::string& stored, std::size_t chunkSize) {
  // At least one chunk, even when stored is empty; substr(0, chunkSize) of an empty string is
  // valid and gives an empty chunk.
  const auto chunks = static_cast<std::uint32_t>(
      std::max<std::size_t>(1, (stored.size() + chunkSize - 1) / chunkSize));
  // No hello is sent here, so the caller puts one that agrees on zstd in front. The
  // zstd-not-agreed seed leaves it out on purpose, to send the same upload without the agreement.
  std::string stream =
      testing_support::ZstdBeginFile(name, static_cast<std::uint32_t>(stored.size())).Bytes();
  for (std::uint32_t n = 1; n <= chunks; ++n)
    stream += Chunk(n, chunks, stored.substr((n - 1) * chunkSize, chunkSize));
  return stream + EndFile();
}

// Many files on one connection, each sent without waiting: cmdBeginFile with
// the restart flag, its checked chunks and cmdEndFile with its digest.
std::string Piped(const std::string& name, const std::string& data, std::size_t chunkSize,
                  std::uint8_t compressed = 0) {
  // The last argument sets the restart flag, so a file that an earlier session or request left
  // under this name is not continued.
  testing_support::TRequest begin =
      testing_support::BeginFile(name, static_cast<std::uint32_t>(data.size()), true);
  // Set on the request itself because the value is a code, 0, kCompressedZlib or kCompressedZstd,
  // and not just yes or no.
  begin.Compressed = compressed;
  const auto chunks = static_cast<std::uint32_t>(
      std::max<std::size_t>(1, (data.size() + chunkSize - 1) / chunkSize));
  std::string stream = begin.Bytes();
  // "three" in chunks of 2 travels as "th", "re" and "e". Each chunk carries a check, so the
  // caller's hello must include the chunk and file checks, as many does in Seeds.
  for (std::uint32_t n = 1; n <= chunks; ++n)
    stream += testing_support::CheckedChunk(n, chunks, data.substr((n - 1) * chunkSize, chunkSize))
                  .Bytes();
  // Computed from data as given, damaged or not. For d.txt in the many-files seed the checks
  // therefore match the damaged bytes, and what is left to fail is the decompression.
  return stream + testing_support::CheckedEndFile(Crc32c(data.data(), data.size())).Bytes();
}

struct TSeed {
  // Becomes the file name in the corpus folder, so it must be unique: a second seed of the same
  // name would overwrite the first.
  std::string Name;
  std::string Stream;
  // Block lengths in coded form, see BlockLength; empty means one block. {0} delivers single
  // bytes, and {6, 31, 40, 200, 2} gives blocks of 7, 32 and 41 bytes and then one of up to
  // 37,376. At most 15 entries: the count has 4 bits, so 16 would be stored as 0 and the split
  // bytes would be read as stream.
  std::vector<std::uint8_t> Splits = {};
  std::size_t CodePage = 0;  // index into kCodePages; 0 is GBK
};

// Builds the shared pieces first, then the list. A piece used by several seeds, such as plain or
// stored, is the same in each, so those seeds differ only in their splits or in what surrounds it.
std::vector<TSeed> Seeds() {
  const std::string text = Text(5000);
  const std::string stored = Compress(text);
  std::string damaged = stored;
  // XOR with a value other than 0 changes the byte whatever it was. The middle is hit so that the
  // start of the compressed stream stays intact and the damage shows only once inflating is under
  // way.
  damaged[damaged.size() / 2] ^= 0x55;
  const std::string plain = MakeDir("D:\\in\\") + Upload("a.txt", text.substr(0, 300), 100);
  // hostile-file-long-gbk joins two of these and one more character: 202 bytes, 101 characters. In
  // UTF-8 such a character takes three bytes, so the name grows to 303, beyond the 255 that Linux
  // allows for one file name.
  const std::string gbkName(100, '\xB0');  // fifty two-byte characters
  // All these folders go into one session. The entry with a NUL gives its length, 9, because a
  // plain literal would end at the NUL. In the entry with \x90, GBK reads 90 5C as one character,
  // so that backslash is no separator, though a search byte by byte would take it for one.
  std::string hostileDirs;
  for (const std::string& dir : std::vector<std::string>{"..\\..\\..\\",
                                                         "\\..\\..\\",
                                                         "C:\\..\\..\\..\\",
                                                         "C:..\\..\\",
                                                         "../../../",
                                                         "/etc/",
                                                         "\\\\server\\share\\",
                                                         "\\\\?\\C:\\x\\",
                                                         "\\\\.\\PhysicalDrive0\\",
                                                         "//server/share/",
                                                         "C:\\a<b>\\",
                                                         "C:\\a|b?*\\",
                                                         "C:\\a:b\\",
                                                         std::string("C:\\nul\0x\\", 9),
                                                         "C:\\\x01\x1f\\",
                                                         "C:\\\x81\x20\\",
                                                         "C:\\\xff\xff\\",
                                                         "C:\\\x90\\..\\..\\..\\",
                                                         "C:\\trail. . .\\",
                                                         std::string(250, '\xB0') + "\\"})
    hostileDirs += MakeDir(dir);
  // Ends the row of folders with an ordinary one and a one-chunk upload, so the session also
  // covers a file that follows all those requests on the same connection.
  hostileDirs += MakeDir("C:\\ok\\") + Upload("f", "landed", 6);
  const std::string zstdStored = testing_support::CompressZstd(text);
  std::string zstdDamaged = zstdStored;
  zstdDamaged[zstdDamaged.size() / 2] ^= 0x55;
  // Leaves out the chunk and file checks, which fits ZstdUpload: it sends plain chunks and a plain
  // end.
  const std::string zstd = testing_support::Hello(kExtZstd | kExtReasons).Bytes();
  const std::string many =
      testing_support::Hello(kExtManyFiles | kExtZstd | kExtChunkChecks | kExtFileChecks).Bytes();
  // Failing files stand between whole ones, so anything a failure leaves behind meets the next
  // file. short.txt announces 9 bytes and brings 3, the stray chunk and end belong to no file, and
  // the closing ping asks for one more reply after all of it.
  const std::string manyFiles =
      many + MakeDir("D:\\in\\") + Piped("a.txt", text.substr(0, 300), 100) +
      Piped("\\\\server\\share\\x.txt", "refused", 3) +  // dropped after rpRefused
      Piped("d.txt", damaged, 1000, kCompressedZlib) +   // the completion fails
      BeginFile("short.txt", 9) + testing_support::CheckedChunk(1, 1, "abc").Bytes() + EndFile() +
      testing_support::CheckedChunk(1, 1, "stray").Bytes() + EndFile() +  // no upload
      Piped("z.txt", zstdStored, 700, kCompressedZstd) + MakeDir("D:\\other\\") +
      Piped("b.txt", text.substr(0, 50), 50) + Ping();

  // Omitted fields mean one block and GBK. The sjis and big5 seeds choose the code page in which
  // their lead byte and the 5C after it form one character. Literals such as "\x07" "E:" are split
  // because a hex escape takes every hex digit that follows: "\x07E:" would be read as the single
  // escape \x07E. In cut-inside-payload, substr applies to the chunk alone, so the begin before it
  // stays whole.
  return {
      {"ping", Ping()},
      {"unknown-codes", Request(4, 1, 2, 3, 4, "payload") + Request(9) +
                            Request(14, 0, 0, 0, 0, "x") +
                            Request(0xFFFF, 0, 0, 0, 0, std::string(300, 'u')) + Ping()},
      {"upload-plain", Ping() + plain},
      {"upload-plain-bytewise", plain, {0}},
      {"upload-plain-split", plain, {6, 31, 40, 200, 2}},
      {"upload-full-chunk",
       Upload("big.bin", Text(kMaxDataSize) + Text(1000), kMaxDataSize),
       {255, 128}},
      {"upload-compressed", MakeDir("C:\\z\\") + Upload("c.txt", stored, 700, true), {100, 3}},
      {"compressed-empty", Upload("e.txt", Compress(""), 64, true)},
      {"compressed-damaged", Upload("d.txt", damaged, 1000, true)},
      {"compressed-cut-short", Upload("s.txt", stored.substr(0, stored.size() / 2), 1000, true)},
      {"compressed-trailing-bytes", Upload("t.txt", stored + "trailing", 1000, true)},
      {"compressed-not-zlib", Upload("n.txt", text.substr(0, 200), 100, true)},
      {"compressed-thousandfold",
       Upload("zeros.bin", Compress(std::string(1 << 20, '\0')), 4096, true)},
      {"placement-cases", BeginFile("f.txt", 10) + Chunk(1, 1, "01234") +         // new
                              BeginFile("f.txt", 10) + Chunk(1, 1, "56789") +     // continue at 5
                              BeginFile("f.txt", 20, true) + Chunk(1, 1, "ab") +  // restart
                              BeginFile("f.txt", 2) + Chunk(1, 1, "cd") +         // rewrite
                              BeginFile("f.txt", 1, false, true) +
                              Chunk(1, 1, "k") +                                // keep: f(1).txt
                              BeginFile("f.txt", 1, false, true) + EndFile()},  // keep: f(2).txt
      {"keep-no-extension", BeginFile("README", 0) + BeginFile("README", 0, false, true) +
                                BeginFile("a.txt.txt", 0) + BeginFile("a.txt.txt", 0, false, true) +
                                EndFile()},
      {"chunk-pacing", BeginFile("p", 9) + NextChunk(0xFFFFFFFF, 5) + NextChunk(7, 9) +
                           Chunk(9, 9, "abc") + Chunk(10, 9, "def") + Chunk(0, 0, "") + EndFile()},
      {"hostile-dirs", hostileDirs},
      {"hostile-file-dots", MakeDir("D:\\") + Upload("..\\..\\..\\..\\up.txt", "x", 1)},
      {"hostile-file-rooted", MakeDir("\\tmp\\") + Upload("\\tmp\\up.txt", "x", 1)},
      {"hostile-file-unc", Upload("\\\\server\\share\\up.txt", "x", 1)},
      {"hostile-file-device", Upload("\\\\.\\CON", "x", 1)},
      {"hostile-file-gbk-5c", MakeDir("C:\\") + Upload("a\x90\\..\\..\\..\\..\\x.txt", "x", 1)},
      {"hostile-file-long-gbk", MakeDir("C:\\") + Upload(gbkName + gbkName + "\xB0\xB0", "x", 1)},
      {"hostile-file-nul", Upload(std::string("a\0b.txt", 7), "x", 1)},
      {"hostile-file-no-separator", MakeDir("C:\\x") + Upload("..\\..\\y", "x", 1)},
      {"hostile-file-is-folder", MakeDir("C:\\d\\") + Upload("", "x", 1)},
      {"sjis-5c-name", Upload("\x95\\.txt", "x", 1), {}, 2},
      {"big5-5c-name", Upload("\xA5\\.txt", "x", 1), {}, 1},
      {"utf8-name", Upload("\xC3\xA9t\xC3\xA9.txt", "x", 1), {}, 5},
      {"datasize-too-large", Request(cmdChunk, 0, 0, 0, 0, "", kMaxDataSize + 1) + "payload"},
      {"datasize-negative", Request(cmdPing, 0, 0, 0, 0, "", 0x80000000u)},
      {"makedir-empty", MakeDir("") + Ping()},
      {"makedir-no-payload", Request(cmdMakeDir) + Ping()},
      {"chunk-without-file", Chunk(1, 1, "stray") + Ping()},
      {"short-string-too-long",
       Request(cmdMakeDir, 0, 0, 0, 0, std::string(252, 'l')) +
           Request(cmdMakeDir, 0, 0, 0, 0, std::string(1, '\xFF') + "D:\\") +
           Request(cmdBeginFile, 0, 0, 0, 0, std::string(1, '\xFB') + std::string(251, 'n'))},
      {"short-string-partial", MakeDir("D:\\abc\\") +
                                   Request(cmdMakeDir, 0, 0, 0, 0,
                                           "\x07"
                                           "E:") +
                                   Request(cmdBeginFile, 3, 0, 0, 0,
                                           "\x09"
                                           "ab") +
                                   EndFile()},
      {"second-beginfile", BeginFile("one", 5) + Chunk(1, 1, "11") + BeginFile("two", 5) +
                               Chunk(1, 1, "22") + EndFile()},
      {"cut-inside-header", Ping().substr(0, 17)},
      {"cut-inside-payload", BeginFile("p", 10) + Chunk(1, 1, "0123456789").substr(0, 38)},
      {"checked-upload", MakeDir("D:\\in\\") + CheckedUpload("a.txt", text.substr(0, 300), 100)},
      {"checked-resend", CheckedUpload("r.txt", text.substr(0, 400), 100, false, 2), {9, 60}},
      {"checked-compressed", CheckedUpload("c.txt", stored, 700, true, 1)},
      {"checked-wrong-digest", testing_support::Hello(kExtFileChecks | kExtReasons).Bytes() +
                                   BeginFile("w.txt", 3) + Chunk(1, 1, "abc") +
                                   testing_support::CheckedEndFile(1).Bytes()},
      {"hello-large-refused",
       testing_support::Hello(kExtLargeFiles | kExtReasons).Bytes() +
           testing_support::LargeBeginFile("huge.bin", std::uint64_t{5} << 32).Bytes() +
           Chunk(1, 2, "x")},
      {"hello-twice-then-none", testing_support::Hello(kExtAll).Bytes() +
                                    testing_support::Hello(0).Bytes() + Upload("n.txt", "n", 1)},
      {"many-files", manyFiles, {200, 7, 64}},
      {"many-files-bytewise",
       many + Piped("a.txt", "one", 3) + Piped("\\\\s\\x", "two", 3) + Piped("b.txt", "three", 2),
       {0}},
      {"many-files-resend", many + testing_support::BeginFile("r.txt", 6, true).Bytes() +
                                testing_support::CheckedChunk(1, 2, "abc", 0xBAD).Bytes() +
                                testing_support::CheckedChunk(2, 2, "def").Bytes() +
                                testing_support::CheckedEndFile(0).Bytes() +
                                Piped("next.txt", "after", 5)},
      {"zstd-upload", zstd + MakeDir("C:\\z\\") + ZstdUpload("c.txt", zstdStored, 700), {100, 3}},
      {"zstd-empty", zstd + ZstdUpload("e.txt", testing_support::CompressZstd(""), 64)},
      {"zstd-damaged", zstd + ZstdUpload("d.txt", zstdDamaged, 1000)},
      {"zstd-no-checksum",
       zstd + ZstdUpload("n.txt", testing_support::CompressZstd(text, false), 1000)},
      {"zstd-cut-short",
       zstd + ZstdUpload("s.txt", zstdStored.substr(0, zstdStored.size() / 2), 1000)},
      {"zstd-thousandfold",
       zstd + ZstdUpload("zeros.bin", testing_support::CompressZstd(std::string(1 << 20, '\0')),
                         4096)},
      {"zstd-not-agreed", ZstdUpload("z.txt", zstdStored, 1000)},
  };
}

}  // namespace
}  // namespace upload::fuzz

int main(int argc, char** argv) {
  using namespace upload::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: upload_fuzz_seeds FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // Creates missing parents too and accepts a folder that exists. Files already there under other
  // names stay, so after renaming or dropping a seed its old file has to be deleted by hand.
  std::filesystem::create_directories(folder);
  for (const TSeed& seed : Seeds()) {
    // Binary, since the streams hold arbitrary bytes; trunc, so that a shorter session leaves no
    // tail of the file it replaces.
    std::ofstream out(folder / seed.Name, std::ios::binary | std::ios::trunc);
    // Puts the code page and splits in front of the stream. upload-plain-split starts with 05 06
    // 1F 28 C8 02, five splits and GBK; sjis-5c-name starts with 20, code page 2 and no splits.
    const std::string input = EncodeSessionInput(seed.CodePage, seed.Splits, seed.Stream);
    // Written by length, as the input may contain NUL bytes.
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  return 0;
}

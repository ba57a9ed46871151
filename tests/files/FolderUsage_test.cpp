// The walk that the client quotas count from: bytes and files by top-level
// entry, links at the top followed and below not, the staging folder's
// partials counted for their targets.
#include "upload/files/FolderUsage.h"

#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/UploadRoots.h"
#include "upload/files/PartialStore.h"

namespace upload {
namespace {

using namespace testing_support;

TEST(FolderUsageTest, BytesAndFilesByTopLevelEntry) {
  TTempDir dir;
  const TUploadRoot root = StagedRoot(dir.Path());
  const fs::path top = root.Path;
  WriteFile(top / "top.txt", "12345");
  WriteFile(top / "alice" / "a" / "b" / "c.bin", std::string(1000, 'x'));
  WriteFile(top / "alice" / "d.bin", std::string(24, 'x'));
  fs::create_directories(top / "alice" / "empty");
  // A drive's folder pointed at another disk counts; a link below counts nothing.
  WriteFile(dir.Path() / "elsewhere" / "e.bin", std::string(300, 'x'));
  fs::create_directory_symlink(dir.Path() / "elsewhere", top / "E");
  fs::create_directory_symlink(dir.Path() / "elsewhere", top / "alice" / "loop");
  fs::create_symlink(top / "top.txt", top / "alice" / "link.txt");
  // Staged: 700 bytes of bob/new.bin, and 50 of alice/d.bin, whose name holds a file.
  for (const auto& [target, bytes] : {std::pair{"bob/new.bin", 700}, {"alice/d.bin", 50}}) {
    std::string staged, record;
    partials::StagedPath(root.PartialFolder, target, staged);
    partials::RecordPath(staged, record);
    WriteFile(staged, std::string(bytes, 'p'));
    char text[kMaxPartialRecord];
    partials::WriteRecord(
        record.c_str(),
        {text, FormatPartialRecord(target, 1000, TCompression::None, "127.0.0.1", "", 1, 1, text)});
  }

  const TRootUsage usage = CountRootUsage(root.Path, root.PartialFolder);
  EXPECT_EQ(usage.Top.at(""), (TUsage{5, 1}));
  EXPECT_EQ(usage.Top.at("alice"), (TUsage{1074, 2}));
  EXPECT_EQ(usage.Top.at("E"), (TUsage{300, 1}));
  EXPECT_EQ(usage.Top.at("bob"), (TUsage{700, 1}));
  EXPECT_FALSE(usage.Top.contains(".partial"));
  EXPECT_EQ(usage.Unreadable, 0u);

  EXPECT_EQ(TopEntryOf("alice/a/b.txt"), "alice");
  EXPECT_EQ(TopEntryOf("top.txt"), "");
  EXPECT_THROW(static_cast<void>(CountRootUsage((dir.Path() / "none").string(), "")), TError);
}

}  // namespace
}  // namespace upload

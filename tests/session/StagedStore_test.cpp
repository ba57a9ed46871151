// The staged store on its own: an upload grows in the staging folder with its
// record, is continued only by the same upload, reserves a numbered name with
// a staged file of its own, and reaches its name whole.
#include "upload/session/StagedStore.h"

#include "support/StoreFixture.h"
#include "upload/files/PartialStore.h"

namespace upload {
namespace {

using namespace testing_support;

class StagedStoreTest : public TStoreFixture<TPartialUploads::Hidden> {
 protected:
  // The staged files of the staging folder, by extension.
  std::size_t Staged(const char* extension) const {
    std::size_t count = 0;
    for (const auto& name : Names(Staging())) count += fs::path(name).extension() == extension;
    return count;
  }

  char FRecord[kMaxPartialRecord];
  TStagedStore FStore{FFiles, FDisk, FRecord};
};

TEST_F(StagedStoreTest, AnUploadIsStagedWithItsRecordAndReachesItsNameWhole) {
  WriteFile(Root() / "f.txt", "the old complete file");
  EXPECT_EQ(Begin(FStore, "f.txt", 6, {.Client = "192.0.2.7", .ClientName = "branch-07"}).Offset,
            0u);
  Write(FStore, "abc");
  EXPECT_EQ(Staged(".info"), 0u);  // not before the upload outlasts its first chunk
  FStore.Continues();
  ASSERT_EQ(Staged(".part"), 1u);
  ASSERT_EQ(Staged(".info"), 1u);
  std::string staged;
  partials::StagedPath(FRoot.PartialFolder, "f.txt", staged);
  std::string recordPath;
  partials::RecordPath(staged, recordPath);
  char buffer[kMaxPartialRecord];
  TPartialRecordView record;
  ASSERT_TRUE(partials::ReadRecord(recordPath.c_str(), buffer, record));
  EXPECT_EQ(record.Target, "f.txt");
  EXPECT_EQ(record.Announced, 6u);
  EXPECT_EQ(record.Client, "192.0.2.7");
  EXPECT_EQ(record.Name, "branch-07");
  EXPECT_EQ(ReadFile(Root() / "f.txt"), "the old complete file");  // untouched while it runs

  Write(FStore, "def");
  FStore.Received();
  EXPECT_TRUE(FStore.Final());
  EXPECT_EQ(ReadFile(Root() / "f.txt"), "abcdef");
  EXPECT_EQ(Names(Staging()), std::vector<std::string>{});
  EXPECT_EQ(FStore.Complete(nullptr), 6u);
}

TEST_F(StagedStoreTest, OnlyTheSameUploadContinuesAStagedPartial) {
  Begin(FStore, "f.txt", 10);
  Write(FStore, "abcd");
  FStore.Abandon();  // the connection ends: the record says so
  FStore.Close();
  FFile.Close();
  ASSERT_EQ(Staged(".info"), 1u);

  struct TCase {
    const char* Label;
    std::uint64_t Announced;
    TCompression Compressed;
    TUploadStart Start;
    std::uint64_t Offset;
  };
  const TCase cases[] = {
      {"another length: a new upload", 11, TCompression::None, {}, 0},
      {"compressed now: a new upload", 10, TCompression::Zlib, {}, 0},
      {"zstd now: a new upload", 10, TCompression::Zstd, {}, 0},
      {"restart: from the start", 10, TCompression::None, {.Restart = true}, 0},
      {"the same upload: continued", 10, TCompression::None, {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    // Each case finds the partial of the one before it, rewritten as its own.
    fs::remove_all(Staging());
    fs::create_directories(Staging());
    Begin(FStore, "f.txt", 10);
    Write(FStore, "abcd");
    FStore.Abandon();
    FStore.Close();
    FFile.Close();
    EXPECT_EQ(Begin(FStore, "f.txt", c.Announced, c.Start, c.Compressed).Offset, c.Offset);
    EXPECT_EQ(FFile.SeekEnd(), c.Offset);  // a partial not continued is cut
    FStore.Close();
    FFile.Close();
  }
}

TEST_F(StagedStoreTest, KeepReservesTheNumberedNameWithAStagedFile) {
  WriteFile(Root() / "f.txt", "complete");
  const TPlacement placed = Begin(FStore, "f.txt", 3, {.Keep = true});
  EXPECT_EQ(placed.RenameNumber, 1u);
  EXPECT_EQ(FTarget.Name(), "f(1).txt");
  EXPECT_EQ(Staged(".part"), 1u);  // the reservation, held
  // A second upload of the same name, meanwhile, takes the next number.
  TUploadTarget other(FFiles);
  TFile otherFile;
  char record[kMaxPartialRecord];
  TStagedStore second(FFiles, FDisk, record);
  other.Set("", "f.txt", 3, TCompression::None);
  EXPECT_EQ(second.Begin(otherFile, other, {.Keep = true}).RenameNumber, 2u);
  Write(FStore, "new");
  FStore.Received();
  EXPECT_EQ(ReadFile(Root() / "f(1).txt"), "new");
  EXPECT_EQ(ReadFile(Root() / "f.txt"), "complete");
}

}  // namespace
}  // namespace upload

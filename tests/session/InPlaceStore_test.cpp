// The in-place store on its own: where Begin puts an upload at its own name,
// what the completion leaves, and how an inflated file takes the target's place.
#include "upload/session/InPlaceStore.h"

#include <cerrno>

#include "support/StoreFixture.h"

namespace upload {
namespace {

using namespace testing_support;

class InPlaceStoreTest : public TStoreFixture<TPartialUploads::InPlace> {
 protected:
  TInPlaceStore FStore{FFiles, FDisk};
};

TEST_F(InPlaceStoreTest, BeginPlacesTheUploadAtItsNameOrANumberedOne) {
  struct TCase {
    const char* Label;
    const char* Existing;  // the file at the target's name, or null for none
    std::uint64_t Announced;
    TUploadStart Start;
    TPlacement Placed;
    const char* Target;  // the target's content after Begin
    const char* Name;    // where the upload goes
  };
  const TCase cases[] = {
      {"new", nullptr, 5, {}, {0, 0}, "", "f.txt"},
      {"shorter: continued", "abc", 5, {}, {3, 0}, "abc", "f.txt"},
      {"shorter, restart: cut", "abc", 5, {.Restart = true}, {0, 0}, "", "f.txt"},
      {"as long: rewritten", "abcde", 5, {}, {0, 0}, "", "f.txt"},
      {"as long, keep: a numbered name", "abcde", 5, {.Keep = true}, {0, 1}, "abcde", "f(1).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    fs::remove_all(Root());
    fs::create_directories(Root());
    if (c.Existing) WriteFile(Root() / "f.txt", c.Existing);
    const TPlacement placed = Begin(FStore, "f.txt", c.Announced, c.Start);
    EXPECT_EQ(placed.Offset, c.Placed.Offset);
    EXPECT_EQ(placed.RenameNumber, c.Placed.RenameNumber);
    EXPECT_EQ(ReadFile(Root() / "f.txt"), c.Target);
    EXPECT_EQ(FTarget.Name(), c.Name);
    EXPECT_EQ(FFile.Position(), placed.Offset);
    FStore.Close();
    FFile.Close();
  }
}

TEST_F(InPlaceStoreTest, TheCompletionLeavesTheWholeFileAndLetsItGo) {
  Begin(FStore, "f.txt", 6);
  Write(FStore, "abc");
  FStore.Continues();
  Write(FStore, "def");
  FStore.Received();
  EXPECT_FALSE(FStore.Final());
  EXPECT_EQ(FStore.Complete(nullptr), 6u);
  EXPECT_FALSE(FFile.IsOpen());
  EXPECT_EQ(ReadFile(Root() / "f.txt"), "abcdef");
  EXPECT_NO_THROW(FFiles.OpenFile("f.txt"));  // no longer held
}

TEST_F(InPlaceStoreTest, AFolderThatCouldNotBeMadeIsTheUploadsReason) {
  FTarget.Set("missing\\", "f.txt", 5, TCompression::None);
  try {
    (void)FStore.Begin(FFile, FTarget, {.FolderError = EACCES});
    ADD_FAILURE() << "placed";
  } catch (const TSystemError& error) {
    EXPECT_EQ(error.ErrorNumber(), EACCES);
    EXPECT_NE(std::string(error.what()).find("create the folder missing\\"), std::string::npos)
        << error.what();
  }
}

TEST_F(InPlaceStoreTest, AnInflatedFileReplacesTheStoredStream) {
  Begin(FStore, "f.txt", 6, {}, TCompression::Zlib);
  Write(FStore, "stream");
  TTemporaryFile inflated;
  inflated.Create(FStore.EntryFolder());
  inflated.File().Write("inflated", 8);
  FStore.ReplaceWith(inflated);
  EXPECT_EQ(ReadFile(Root() / "f.txt"), "inflated");
  EXPECT_EQ(Names(Root()), std::vector<std::string>{"f.txt"});  // nothing else left
}

}  // namespace
}  // namespace upload

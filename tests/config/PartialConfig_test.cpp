// The settings of partial uploads: the mode, the staging folder and the
// expiry, with errors that name their key, and the staging folder made at
// start on the root's file system.
#include "upload/config/PartialConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/Files.h"
#include "upload/base/Error.h"

namespace upload {
namespace {

using namespace testing_support;

// Each test has its own temporary folder. The default UploadRoot is relative and resolves to
// RootPath() beside Config(), which is why tests that leave UploadRoot unset can still expect
// paths under RootPath(). The fixture itself creates neither the file nor the root.
class PartialConfigTest : public ::testing::Test {
 protected:
  std::string Config() const { return (FDir.Path() / "config.ini").string(); }
  std::string RootPath() const { return (FDir.Path() / "uploads").string(); }
  TTempDir FDir;
};

// In place, the folder setting is ignored. In hidden mode an empty one means ".partial" in the
// upload root, a relative one is joined to the root and an absolute one stands as written. The
// result is normalised: "stage/" loses its slash, and "../staging" becomes a folder next to the
// root.
TEST_F(PartialConfigTest, ModeAndFolder) {
  const struct {
    const char* Mode;
    const char* Folder;
    TPartialUploads Expected;
    std::string ExpectedFolder;  // empty: none
  } cases[] = {
      {"", "", TPartialUploads::InPlace, ""},
      {"in-place", "elsewhere", TPartialUploads::InPlace, ""},
      {"hidden", "", TPartialUploads::Hidden, RootPath() + "/.partial"},
      {" hidden ", "stage/", TPartialUploads::Hidden, RootPath() + "/stage"},
      {"hidden", "../staging", TPartialUploads::Hidden, (FDir.Path() / "staging").string()},
      {"hidden", "/srv/stage", TPartialUploads::Hidden, "/srv/stage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Mode) + " " + c.Folder);
    TSettings settings;
    settings.PartialUploads = c.Mode;
    settings.PartialFolder = c.Folder;
    const TUploadRoot root = ResolveUploadRoot(settings, Config());
    EXPECT_EQ(root.Partials, c.Expected);
    EXPECT_EQ(root.PartialFolder, c.ExpectedFolder);
  }
}

// "." is the root itself and ".." the folder that holds it, so neither can stage uploads. An
// expiry other than zero is refused outside hidden mode even when it is well formed, as "7d" is.
TEST_F(PartialConfigTest, ValuesThatDoNotParseNameTheirKey) {
  const struct {
    const char* Mode;
    const char* Folder;
    const char* Expiry;
    const char* Message;  // the start of the error
  } cases[] = {
      {"yes", "", "", "PartialUploads 'yes': not in-place or hidden"},
      {"hidden", ".", "", "PartialFolder '.': is the upload root or holds it"},
      {"hidden", "..", "", "PartialFolder '..': is the upload root or holds it"},
      {"hidden", "/usr/lib/stage", "", "PartialFolder '/usr/lib/stage': is inside a system folder"},
      {"hidden", "", "7w", "PartialExpiry '7w': not a duration"},
      {"hidden", "", "-1d", "PartialExpiry '-1d': not a duration"},
      {"hidden", "", "d", "PartialExpiry 'd': not a duration"},
      {"", "", "7d", "PartialExpiry '7d' needs PartialUploads=hidden"},
      {"in-place", "", "90s", "PartialExpiry '90s' needs PartialUploads=hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    TSettings settings;
    settings.PartialUploads = c.Mode;
    settings.PartialFolder = c.Folder;
    settings.PartialExpiry = c.Expiry;
    try {
      // Both calls share one try block, so a case passes whichever of them throws, as long as the
      // message starts as expected. The failure below is reached when both accept the settings.
      ResolveUploadRoot(settings, Config());
      ParsePartialExpiry(settings);
      ADD_FAILURE() << "accepted";
    } catch (const TError& error) {
      EXPECT_TRUE(std::string_view(error.what()).starts_with(c.Message)) << error.what();
    }
  }
}

// A bare number is in seconds; s, m, h and d scale it, in either case. Here m means minutes, so
// "30m" is 30 * 60 = 1800, and " 2D " is 2 * 86400 = 172800. Empty text and "0" both give 0.
TEST_F(PartialConfigTest, ExpiryDurations) {
  const struct {
    const char* Text;
    std::int64_t Seconds;
  } cases[] = {{"", 0},        {"0", 0},       {"90s", 90},    {"30m", 1800},
               {"12h", 43200}, {"7d", 604800}, {"3600", 3600}, {" 2D ", 172800}};
  for (const auto& c : cases) {
    TSettings settings;
    settings.PartialUploads = "hidden";
    settings.PartialExpiry = c.Text;
    EXPECT_EQ(ParsePartialExpiry(settings), c.Seconds) << c.Text;
  }
  // In place, never is the only expiry.
  TSettings inPlace;
  // An explicit "0" is allowed without hidden mode, unlike the "7d" refused above.
  inPlace.PartialExpiry = "0";
  EXPECT_EQ(ParsePartialExpiry(inPlace), 0);
}

// One call has to create both the root and the staging folder inside it, since neither exists
// beforehand.
TEST_F(PartialConfigTest, TheStartMakesTheStagingFolder) {
  TSettings settings;
  settings.UploadRoot = RootPath();
  settings.PartialUploads = "hidden";
  const TUploadRoot root = PrepareUploadRoot(settings, Config());
  EXPECT_TRUE(fs::is_directory(root.PartialFolder));
  // The mask keeps the read, write and execute bits of other users; a single one left set fails
  // the check.
  EXPECT_EQ(fs::status(root.PartialFolder).permissions() & fs::perms::others_all, fs::perms::none);
  // The probe that moved into the root is gone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root.Path))
    names.push_back(entry.path().filename().string());
  // Comparing the whole list shows that the staging folder is there and that nothing else was left
  // beside it.
  EXPECT_EQ(names, std::vector<std::string>{".partial"});
  EXPECT_TRUE(fs::is_empty(root.PartialFolder));
  EXPECT_NO_THROW(CheckPartialFolder(settings, root));
}

// A finished upload is moved from the staging folder into the root, and a rename cannot cross file
// systems. Both the check and the start have to refuse such a folder.
TEST_F(PartialConfigTest, AStagingFolderOnAnotherFileSystemStopsTheStart) {
  // /dev/shm is a tmpfs of its own on Linux; skipped where it shares the
  // temporary folder's file system or is missing.
  struct stat shm, temporary;
  // The order matters: the device numbers are read after both stat calls have succeeded and filled
  // the structures.
  if (stat("/dev/shm", &shm) != 0 || stat(FDir.Path().c_str(), &temporary) != 0 ||
      shm.st_dev == temporary.st_dev || access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second file system to stage on";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a string literal.
  char made[] = "/dev/shm/upload-partial-test-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  // Removes the folder on every way out of the test after this point, since it lies outside FDir.
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  const struct TRemoved {
    fs::path Path;
    ~TRemoved() {
      std::error_code ignored;
      fs::remove_all(Path, ignored);
    }
  } elsewhere{made};
  TSettings settings;
  settings.UploadRoot = RootPath();
  settings.PartialUploads = "hidden";
  settings.PartialFolder = (elsewhere.Path / "stage").string();
  const TUploadRoot root = ResolveUploadRoot(settings, Config());
  try {
    CheckPartialFolder(settings, root);
    ADD_FAILURE() << "check passed";
  } catch (const TError& error) {
    // The check describes the problem in its own words, whereas the start below passes on the
    // system's text for the failed move. The two messages are therefore matched separately.
    EXPECT_NE(std::string(error.what()).find("not on the upload root's file system"),
              std::string::npos)
        << error.what();
  }
  try {
    PrepareUploadRoot(settings, Config());
    ADD_FAILURE() << "start passed";
  } catch (const TError& error) {
    EXPECT_TRUE(std::string_view(error.what()).starts_with("PartialFolder '")) << error.what();
    EXPECT_NE(std::string(error.what()).find("Invalid cross-device link"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace upload

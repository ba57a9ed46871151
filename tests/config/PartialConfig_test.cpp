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
#include "upload/config/ServerConfig.h"

namespace upload {
namespace {

using namespace testing_support;

// Builds settings in memory and checks what ResolveUploadRoot, ParseServerConfig,
// PrepareUploadRoot and CheckPartialFolder make of the keys for partial uploads. The first three
// tests look only at the values and problems that come back; the last two go on to the file
// system, where a start makes the staging folder or refuses it. Each test has a temporary folder
// of its own, and paths in the settings are resolved against a config file path inside it, though
// no test writes that file.
class PartialConfigTest : public ::testing::Test {
 protected:
  std::string Config() const { return (FDir.Path() / "config.ini").string(); }
  // Equal to the default UploadRoot, "uploads" beside the config file, so tests that leave
  // UploadRoot unset can still expect paths below it.
  std::string RootPath() const { return (FDir.Path() / "uploads").string(); }
  // An empty string here sets the key to an empty value; it does not leave the key out. The tables
  // below lean on this and pass "" for the columns a row does not care about.
  static TSettings With(std::initializer_list<std::pair<const char*, std::string>> values) {
    TSettings settings;
    for (const auto& [key, value] : values) settings.Set(key, value);
    return settings;
  }
  TTempDir FDir;
};

// A relative folder is taken from the upload root, not from the config file: "../staging" under
// FDir/uploads becomes FDir/staging. Blanks around the mode and a trailing slash on the folder are
// dropped, and in-place mode leaves the folder empty even when one is given.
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
    const TUploadRoot root = ResolveUploadRoot(
        With({{"PartialUploads", c.Mode}, {"PartialFolder", c.Folder}}), Config());
    EXPECT_EQ(root.Partials, c.Expected);
    EXPECT_EQ(root.PartialFolder, c.ExpectedFolder);
  }
}

// "." resolves to the upload root itself and ".." to the folder that holds it, so both are
// refused. The last two rows hold durations that are well formed: they fail only because the mode,
// empty or in-place, is not hidden.
TEST_F(PartialConfigTest, ValuesThatDoNotParseNameTheirKey) {
  const struct {
    const char* Mode;
    const char* Folder;
    const char* Expiry;
    const char* Key;
    const char* Message;  // the start of the error
  } cases[] = {
      {"yes", "", "", "PartialUploads", "PartialUploads 'yes': not in-place or hidden"},
      {"hidden", ".", "", "PartialFolder", "PartialFolder '.': is the upload root or holds it"},
      {"hidden", "..", "", "PartialFolder", "PartialFolder '..': is the upload root or holds it"},
      {"hidden", "/usr/lib/stage", "", "PartialFolder",
       "PartialFolder '/usr/lib/stage': is inside a system folder"},
      {"hidden", "", "7w", "PartialExpiry", "PartialExpiry '7w': not a duration"},
      {"hidden", "", "-1d", "PartialExpiry", "PartialExpiry '-1d': not a duration"},
      {"hidden", "", "d", "PartialExpiry", "PartialExpiry 'd': not a duration"},
      {"", "", "7d", "PartialExpiry", "PartialExpiry '7d' needs PartialUploads=hidden"},
      {"in-place", "", "90s", "PartialExpiry", "PartialExpiry '90s' needs PartialUploads=hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    const TParsedConfig parsed = ParseServerConfig(
        With(
            {{"PartialUploads", c.Mode}, {"PartialFolder", c.Folder}, {"PartialExpiry", c.Expiry}}),
        Config());
    // Stops the test when the count is wrong, since the lines below index the first problem. One
    // problem also means that a bad value is not reported a second time by a check across keys.
    ASSERT_EQ(parsed.Problems.size(), 1u);
    EXPECT_EQ(parsed.Problems[0].Key, c.Key);
    EXPECT_TRUE(parsed.Problems[0].Message.starts_with(c.Message)) << parsed.Problems[0].Message;
  }
}

// A bare number counts seconds, and the unit may be in either case: "30m" is 30 * 60 = 1800 and "
// 2D " is 2 * 86400 = 172800. Empty and "0" both give 0.
TEST_F(PartialConfigTest, ExpiryDurations) {
  const struct {
    const char* Text;
    std::int64_t Seconds;
  } cases[] = {{"", 0},        {"0", 0},       {"90s", 90},    {"30m", 1800},
               {"12h", 43200}, {"7d", 604800}, {"3600", 3600}, {" 2D ", 172800}};
  for (const auto& c : cases) {
    // The mode must be hidden here, because an expiry other than zero is refused without it.
    const auto settings = With({{"PartialUploads", "hidden"}, {"PartialExpiry", c.Text}});
    EXPECT_EQ(ValidServerConfig(settings, Config()).PartialExpiry, c.Seconds) << c.Text;
  }
  // In place, never is the only expiry.
  EXPECT_EQ(ValidServerConfig(With({{"PartialExpiry", "0"}}), Config()).PartialExpiry, 0);
}

TEST_F(PartialConfigTest, TheStartMakesTheStagingFolder) {
  const auto settings = With({{"UploadRoot", RootPath()}, {"PartialUploads", "hidden"}});
  const TUploadRoot root = PrepareUploadRoot(settings, Config());
  EXPECT_TRUE(fs::is_directory(root.PartialFolder));
  // Masks the mode down to the bits for others, so the group's bits may be anything.
  EXPECT_EQ(fs::status(root.PartialFolder).permissions() & fs::perms::others_all, fs::perms::none);
  // The probe that moved into the root is gone.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root.Path))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".partial"});
  EXPECT_TRUE(fs::is_empty(root.PartialFolder));
  // The check must also pass on a root already prepared, with its staging folder in place.
  EXPECT_NO_THROW(CheckPartialFolder(settings, root));
}

TEST_F(PartialConfigTest, AStagingFolderOnAnotherFileSystemStopsTheStart) {
  // /dev/shm is a tmpfs of its own on Linux; skipped where it shares the
  // temporary folder's file system or is missing.
  struct stat shm, temporary;
  // The order matters: st_dev is read only after both stat calls have succeeded, as a failed one
  // leaves its struct unset.
  if (stat("/dev/shm", &shm) != 0 || stat(FDir.Path().c_str(), &temporary) != 0 ||
      shm.st_dev == temporary.st_dev || access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second file system to stage on";
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char made[] = "/dev/shm/upload-partial-test-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  // Removes the folder however the test ends, a failed assertion or an exception included. The
  // error_code overload keeps remove_all from throwing file system errors out of a destructor.
  const struct TRemoved {
    fs::path Path;
    ~TRemoved() {
      std::error_code ignored;
      fs::remove_all(Path, ignored);
    }
  } elsewhere{made};
  const auto settings = With({{"UploadRoot", RootPath()},
                              {"PartialUploads", "hidden"},
                              {"PartialFolder", (elsewhere.Path / "stage").string()}});
  const TUploadRoot root = ResolveUploadRoot(settings, Config());
  try {
    // Called on a root that was only resolved, so the check has to reach its verdict without a
    // start having prepared the folders.
    CheckPartialFolder(settings, root);
    ADD_FAILURE() << "check passed";
  } catch (const TError& error) {
    EXPECT_NE(std::string(error.what()).find("not on the upload root's file system"),
              std::string::npos)
        << error.what();
  }
  try {
    PrepareUploadRoot(settings, Config());
    ADD_FAILURE() << "start passed";
  } catch (const TConfigError& error) {
    EXPECT_EQ(error.Key(), "PartialFolder");
    EXPECT_TRUE(std::string_view(error.what()).starts_with("PartialFolder '")) << error.what();
    // The C library's text for EXDEV, the error of a rename between two file systems. The
    // comparison depends on that wording.
    EXPECT_NE(std::string(error.what()).find("Invalid cross-device link"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace upload

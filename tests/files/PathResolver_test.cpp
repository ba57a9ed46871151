// Where a host path leads: dots and empty parts, links followed as the kernel
// follows them, a missing tail taken as it stands, and the watched folder met
// under any name. A real temporary tree.
#include "upload/files/PathResolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/Files.h"

namespace upload {
namespace {

using namespace testing_support;

class PathResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Top() / "root/D/in");
    fs::create_directories(Top() / "disk/big");
    fs::create_directories(Top() / "root/.partial");
    WriteFile(Top() / "root/D/in/a.txt", "a");
    fs::create_directory_symlink(Top() / "disk", Top() / "root/E");  // absolute
    fs::create_directory_symlink("../disk/big", Top() / "root/F");   // relative
    fs::create_directory_symlink(".partial", Top() / "root/S");
    fs::create_symlink(".partial/0123.part", Top() / "root/dangling.txt");
    fs::create_symlink("loop2", Top() / "root/loop1");
    fs::create_symlink("loop1", Top() / "root/loop2");
    fs::create_symlink("D/in/a.txt", Top() / "root/file-link");
  }
  // The temporary folder, canonical (TMPDIR may name it through a link).
  fs::path Top() const { return ResolvedPath(FTemp.Path().string()); }

  TTempDir FTemp;
};

TEST_F(PathResolverTest, ResolvesAsTheKernelWalks) {
  const std::string top = Top().string();
  const std::pair<std::string, std::string> cases[] = {
      {"/root/D/in/a.txt", "/root/D/in/a.txt"},
      {"/root/./D//in/", "/root/D/in"},
      {"/root/D/in/../../D", "/root/D"},
      {"/root/D/missing/x/y", "/root/D/missing/x/y"},  // the missing tail as it stands
      {"/root/D/missing/../in", "/root/D/in"},
      {"/root/E/big/new.bin", "/disk/big/new.bin"},  // an absolute link
      {"/root/F/new.bin", "/disk/big/new.bin"},      // a relative one
      {"/root/F/../x", "/disk/x"},                   // ".." after the link's target
      {"/root/S/0123.part", "/root/.partial/0123.part"},
      {"/root/dangling.txt", "/root/.partial/0123.part"},  // where a create lands
      {"/root/file-link", "/root/D/in/a.txt"},
      {"/root/D/in/a.txt/x", "/root/D/in/a.txt/x"},  // a file in the way
      {"/root/loop1/x", "/root/loop1/x"},            // no end to the links: leads nowhere
  };
  TPathResolver resolver;
  for (const auto& [path, resolved] : cases)
    EXPECT_EQ(resolver.Resolve(top + path), top + resolved) << path;
  EXPECT_EQ(resolver.Resolve("/"), "/");
  EXPECT_EQ(resolver.Resolve("/.."), "/");
}

TEST_F(PathResolverTest, TheTrustedPrefixIsTakenAsItStands) {
  TPathResolver resolver;
  // Not looked at: a prefix given as resolved stays, even a made-up one.
  const std::string path = "/no/such/prefix/x";
  EXPECT_EQ(resolver.Resolve(path, std::string("/no/such/prefix").size()), path);
  const std::string root = (Top() / "root").string();
  EXPECT_EQ(resolver.Resolve(root + "/F/y", root.size()), (Top() / "disk/big/y").string());
}

TEST_F(PathResolverTest, MeetsTheWatchedFolderUnderEveryName) {
  const auto staging = FolderId((Top() / "root/.partial").c_str());
  ASSERT_TRUE(staging);
  const std::pair<const char*, bool> cases[] = {
      {"/root/.partial", true},
      {"/root/.partial/x.part", true},
      {"/root/S/x.part", true},
      {"/root/S", true},
      {"/root/D/../S/../.partial/y", true},
      {"/root/dangling.txt", true},
      {"/root/D/in/a.txt", false},
      {"/root/.partial2/x", false},
      {"/root/E/big", false},
  };
  TPathResolver resolver;
  for (const auto& [path, met] : cases) {
    resolver.Resolve(Top().string() + path, 0, &*staging);
    EXPECT_EQ(resolver.Met(), met) << path;
  }
  // The identity, not the name: a bind mount or a file system that ignores
  // case shows the folder under another; here, the same folder renamed.
  fs::rename(Top() / "root/.partial", Top() / "root/renamed");
  resolver.Resolve((Top() / "root/renamed/x").string(), 0, &*staging);
  EXPECT_TRUE(resolver.Met());
}

TEST_F(PathResolverTest, ResolvedPathTakesARelativePathFromTheWorkingFolder) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir((Top() / "root").c_str()), 0);
  const std::string relative = ResolvedPath("./F/../x/");
  const std::string dots = ResolvedPath(".");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(relative, (Top() / "disk/x").string());
  EXPECT_EQ(dots, (Top() / "root").string());
}

}  // namespace
}  // namespace upload

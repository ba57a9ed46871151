// TStoreFixture: what an upload store works on, as a processor gives it: a
// fresh upload root (in place, or with hidden partials), its tree, the disk
// guards, a target and the upload file; for the stores' own tests. Used by the
// test's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/Files.h"
#include "support/UploadRoots.h"
#include "upload/files/DiskGuard.h"
#include "upload/files/UploadTree.h"
#include "upload/session/UploadStore.h"

namespace testing_support {

template <upload::TPartialUploads Partials>
class TStoreFixture : public ::testing::Test {
 protected:
  fs::path Root() const { return FRoot.Path; }
  fs::path Staging() const { return FRoot.PartialFolder; }

  // Begins an upload of name (in the root) that announces announced bytes.
  upload::TPlacement Begin(upload::TUploadStore& store, std::string_view name,
                           std::uint64_t announced, upload::TUploadStart start = {},
                           upload::TCompression compression = upload::TCompression::None) {
    FTarget.Set("", name, announced, compression);
    return store.Begin(FFile, FTarget, start);
  }
  // Writes bytes at the upload file's position, as a chunk does, and tells store.
  void Write(upload::TUploadStore& store, std::string_view bytes) {
    FFile.Write(bytes.data(), bytes.size());
    store.Wrote(bytes.size());
  }
  // The names in folder, sorted; empty when it is missing.
  static std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TTempDir FDir;
  upload::TUploadRoot FRoot = Partials == upload::TPartialUploads::Hidden ? StagedRoot(FDir.Path())
                                                                          : FreshRoot(FDir.Path());
  upload::TUploadTree FFiles{FRoot};
  upload::TRootFreeSpace FSpace{FRoot.Path};
  upload::TDiskGuard FDisk{{}, FSpace};
  upload::TUploadTarget FTarget{FFiles};
  upload::TFile FFile;
};

}  // namespace testing_support

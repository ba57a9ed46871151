/*
 * Makes the folders on disk and describes them as an upload root; the staged form builds on the
 * fresh one.
 */
#include "support/UploadRoots.h"

namespace testing_support {

upload::TUploadRoot FreshRoot(const std::filesystem::path& folder) {
  upload::TUploadRoot root;
  root.Path = folder / "root";
  root.CodePage = upload::TCodePage::Gbk;
  // An existing folder is no error here, so a test may call this again.
  std::filesystem::create_directories(root.Path);
  return root;
}

upload::TUploadRoot StagedRoot(const std::filesystem::path& folder) {
  upload::TUploadRoot root = FreshRoot(folder);
  root.Partials = upload::TPartialUploads::Hidden;
  root.PartialFolder = root.Path + "/.partial";
  std::filesystem::create_directories(root.PartialFolder);
  return root;
}

}  // namespace testing_support

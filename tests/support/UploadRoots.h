// Upload roots for tests: a fresh folder below the test's own as the root,
// with names in GBK, partial uploads in place or hidden (its staging folder
// made). Plain functions; the test owns the folder.
#pragma once

#include <filesystem>

#include "upload/files/UploadTree.h"

namespace testing_support {

// folder/root, made.
upload::TUploadRoot FreshRoot(const std::filesystem::path& folder);
// The same with hidden partials staged in folder/root/.partial, made.
upload::TUploadRoot StagedRoot(const std::filesystem::path& folder);

}  // namespace testing_support

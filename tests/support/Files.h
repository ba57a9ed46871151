// Files for tests: a temporary folder that removes itself, and whole files
// read and written in one call. TTempDir is owned by the test that made it;
// none of this is shared between threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder under $TMPDIR (/tmp when unset), removed with everything in
// it when the object goes. Throws when it cannot be made.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
};

// The whole content of a file, read in one call (a ThreadSanitizer build makes
// a byte-wise read slow for megabytes); empty when it cannot be read.
std::string ReadFile(const fs::path& path);

// Writes bytes as the whole file, creating its folders.
void WriteFile(const fs::path& path, std::string_view bytes);

}  // namespace testing_support

/*
 * Gives tests a scratch folder that lives as long as its object, and helpers that move whole files
 * to and from strings in binary mode.
 */
#include "support/Files.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace testing_support {

TTempDir::TTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // The pattern must be a writable string, because mkdtemp replaces the six X in place; the
  // folder's real name is read from it afterwards.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/upload-test-XXXXXX";
  if (!mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  FPath = pattern;
}

TTempDir::~TTempDir() {
  std::error_code ignored;
  fs::remove_all(FPath, ignored);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (!in || error) return {};
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // Keeps only the bytes that were read, should the file have shrunk since its size was taken.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testing_support

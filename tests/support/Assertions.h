// GoogleTest assertions on file contents that never print the bytes: the
// sizes and the first offset at which they differ. For suites that link
// GoogleTest; the rest of the test support does not need it.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

inline ::testing::AssertionResult SameBytes(const std::string& actual,
                                            const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected; the first difference is at " << at;
}

// True when file holds the first bytes of data and nothing else.
inline ::testing::AssertionResult IsPrefixOf(const std::string& file, const std::string& data) {
  if (file.size() <= data.size() && data.compare(0, file.size(), file) == 0)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the file's " << file.size() << " bytes are no prefix of the " << data.size()
         << " bytes sent";
}

}  // namespace testing_support

// The fuzz entry point of the PROXY header parser. The input's first byte
// chooses how the rest is cut into blocks (1 to 256 bytes each); the rest is
// what a balancer's connection begins with. After each input the harness
// aborts when
//   - the parser asks for nothing while it still wants bytes,
//   - it takes more than a header of either version can hold,
//   - the same bytes give another result, another address or another client
//     name (the SSL TLV's CN) when given one at a time, or a good header
//     takes bytes after its end,
//   - a good header, written again by the writers, does not read back the same
//     (its client name too, through v2),
//   - a LOCAL header, or one of v1, names a client.
// Runs under libFuzzer (proxy_header_fuzzer) and under the corpus replay of
// the default test run (proxy_header_fuzz_replay).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "upload/net/ProxyHeader.h"

namespace upload::fuzz {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "proxy header fuzz harness: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

struct TOutcome {
  TProxyHeaderParser::TResult Result = TProxyHeaderParser::TResult::Indeterminate;
  std::size_t Taken = 0;
  TProxyHeader Header;
};

// Feeds bytes in blocks of at most block bytes, never more than MaxTake.
TOutcome Parse(const std::uint8_t* data, std::size_t size, std::size_t block) {
  TProxyHeaderParser parser;
  TOutcome outcome;
  while (outcome.Taken < size) {
    const std::size_t allowed = parser.MaxTake();
    if (allowed == 0) Fail("the parser wants bytes but allows none");
    const std::size_t n = std::min({allowed, block, size - outcome.Taken});
    outcome.Result = parser.Consume(data + outcome.Taken, n);
    outcome.Taken += n;
    if (outcome.Taken > kProxyV2HeaderSize + kMaxProxyV2Body)
      Fail("took more than any header holds");
    if (outcome.Result != TProxyHeaderParser::TResult::Indeterminate) break;
  }
  outcome.Header = parser.Header();
  return outcome;
}

// The same client; withName: named the same too (v1 carries no name).
bool SameHeader(const TProxyHeader& a, const TProxyHeader& b, bool withName = true) {
  return a.Local == b.Local &&
         (a.Local || (a.Source == b.Source && a.SourcePort == b.SourcePort)) &&
         (!withName || a.Name() == b.Name());
}

}  // namespace
}  // namespace upload::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace upload;
  using namespace upload::fuzz;
  if (size == 0) return 0;
  const std::size_t block = static_cast<std::size_t>(data[0]) + 1;
  ++data;
  --size;
  const TOutcome blocks = Parse(data, size, block);
  const TOutcome bytes = Parse(data, size, 1);
  if (blocks.Result != bytes.Result) Fail("the split changed the result");
  if (blocks.Result != TProxyHeaderParser::TResult::Good) return 0;
  // A good header ends with the last byte given: none after it was taken.
  if (blocks.Taken != bytes.Taken) Fail("a good header took bytes after its end");
  if (!SameHeader(blocks.Header, bytes.Header)) Fail("the split changed the header");
  if (data[0] == 'P' && blocks.Taken > kMaxProxyV1Line) Fail("a v1 line longer than 107 bytes");
  if ((data[0] == 'P' || blocks.Header.Local) && !blocks.Header.Name().empty())
    Fail("a header that cannot carry a verified certificate names a client");
  if (!blocks.Header.Local) {
    // What the writers make of it reads back the same.
    const TNetAddress destination =
        *TNetAddress::Parse(blocks.Header.Source.IsIpv4() ? "192.0.2.1" : "2001:db8::1");
    char line[kMaxProxyV1Line];
    std::uint8_t binary[kMaxProxyV2Written];
    const std::size_t lineLength = WriteProxyHeaderV1(blocks.Header, destination, 60606, line);
    const std::size_t binaryLength = WriteProxyHeaderV2(blocks.Header, destination, 60606, binary);
    const TOutcome v1 = Parse(reinterpret_cast<const std::uint8_t*>(line), lineLength, 256);
    const TOutcome v2 = Parse(binary, binaryLength, 256);
    if (v1.Result != TProxyHeaderParser::TResult::Good ||
        !SameHeader(v1.Header, blocks.Header, false))
      Fail("the v1 writer's line does not read back");
    if (v2.Result != TProxyHeaderParser::TResult::Good || !SameHeader(v2.Header, blocks.Header))
      Fail("the v2 writer's header does not read back");
  }
  return 0;
}

// The inflating store on its own, over either store that keeps the stream:
// the stream is inflated as it arrives and the inflated file takes the
// target's place at the completion; a stream cut short or damaged leaves the
// stream as it was sent, and nothing of the inflation.
#include "upload/session/InflatingStore.h"

#include "support/Requests.h"
#include "support/StoreFixture.h"
#include "upload/session/InPlaceStore.h"
#include "upload/session/StagedStore.h"

namespace upload {
namespace {

using namespace testing_support;

// The areas a processor lends an inflation.
struct TInflationAreas {
  std::uint8_t Input[64 * 1024];
  std::uint8_t Output[kInflateBlock];
  alignas(std::max_align_t) unsigned char Arena[kInflateArenaSize];
};

template <TPartialUploads Partials>
class InflatingStoreTest : public TStoreFixture<Partials> {
 protected:
  // Sends stream in chunks of 50,000 bytes, as the processor tells a store;
  // the last one as Received.
  void Send(const std::string& stream) {
    for (std::size_t at = 0; at < stream.size(); at += 50000) {
      this->Write(FStore, std::string_view(stream).substr(at, 50000));
      if (at + 50000 < stream.size()) FStore.Continues();
    }
    FStore.Received();
  }
  // The files of the root and the staging folder, but the stream's own.
  std::vector<std::string> Left() const {
    std::vector<std::string> names = this->Names(this->Root());
    for (const auto& name : this->Names(this->Staging())) names.push_back(".partial/" + name);
    std::erase(names, ".partial");
    return names;
  }

  std::unique_ptr<TInflationAreas> FAreas = std::make_unique<TInflationAreas>();
  char FRecord[kMaxPartialRecord];
  TInPlaceStore FInPlace{this->FFiles, this->FDisk};
  TStagedStore FStaged{this->FFiles, this->FDisk, FRecord};
  TInflatingStore FStore{
      Partials == TPartialUploads::Hidden ? static_cast<TFileStore&>(FStaged) : FInPlace,
      FAreas->Input, sizeof FAreas->Input, FAreas->Output, FAreas->Arena};
};

using Kinds = ::testing::Types<std::integral_constant<TPartialUploads, TPartialUploads::InPlace>,
                               std::integral_constant<TPartialUploads, TPartialUploads::Hidden>>;
template <class Kind>
class InflatingStoreOver : public InflatingStoreTest<Kind::value> {};
TYPED_TEST_SUITE(InflatingStoreOver, Kinds);

TYPED_TEST(InflatingStoreOver, TheInflatedFileTakesTheTargetsPlace) {
  const std::string content = Pattern(400000, 3) + std::string(300000, 'z');
  const std::string stream = Compress(content);
  this->Begin(this->FStore, "f.bin", stream.size(), {}, true);
  this->Send(stream);
  EXPECT_EQ(this->FStore.Complete(nullptr), content.size());
  EXPECT_EQ(ReadFile(this->Root() / "f.bin"), content);
  EXPECT_EQ(this->Left(), std::vector<std::string>{"f.bin"});
}

TYPED_TEST(InflatingStoreOver, AStreamCutShortOrDamagedStaysAsItWasSent) {
  const std::string content = Pattern(300000, 5);
  std::string damaged = Compress(content);
  damaged[damaged.size() / 2] ^= 0x55;
  const std::string whole = Compress(content);
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut short: abandoned" : "damaged: the completion fails");
    fs::remove_all(this->Root());
    fs::create_directories(this->Root());
    if (this->FRoot.Hidden()) fs::create_directories(this->Staging());
    const std::string& sent = cut ? whole : damaged;
    this->Begin(this->FStore, "f.bin", whole.size(), {}, true);
    this->Send(cut ? whole.substr(0, 100000) : sent);
    if (cut)
      this->FStore.Abandon();
    else
      EXPECT_THROW(this->FStore.Complete(nullptr), TError);
    this->FStore.Abandon();
    this->FStore.Close();
    this->FFile.Close();
    // The stream where it was stored, and nothing of the inflation.
    const std::string expected = cut ? whole.substr(0, 100000) : damaged;
    if (TypeParam::value == TPartialUploads::Hidden) {
      EXPECT_FALSE(fs::exists(this->Root() / "f.bin"));
      std::string staged;
      partials::StagedPath(this->FRoot.PartialFolder, "f.bin", staged);
      EXPECT_EQ(ReadFile(staged), expected);
      EXPECT_EQ(this->Left().size(), 2u);  // the staged stream and its record
    } else {
      EXPECT_EQ(ReadFile(this->Root() / "f.bin"), expected);
      EXPECT_EQ(this->Left(), std::vector<std::string>{"f.bin"});
    }
  }
}

}  // namespace
}  // namespace upload

// The inflating store on its own, over either store that keeps the stream and
// with the decoder of either kind (zlib, zstd): the stream is decoded as it
// arrives and the decoded file takes the target's place at the completion; a
// stream cut short or damaged leaves the stream as it was sent, and nothing
// of the decoding.
#include "upload/session/InflatingStore.h"

#include "support/Requests.h"
#include "support/StoreFixture.h"
#include "upload/base/MappedArea.h"
#include "upload/files/Inflater.h"
#include "upload/files/ZstdDecoder.h"
#include "upload/session/InPlaceStore.h"
#include "upload/session/StagedStore.h"

namespace upload {
namespace {

using namespace testing_support;

// The areas a processor lends a decoding.
struct TInflationAreas {
  std::uint8_t Input[64 * 1024];
  std::uint8_t Output[kInflateBlock];
  alignas(std::max_align_t) unsigned char Arena[kInflateArenaSize];
};

// A kind of compressed upload: its decoder, and how a client makes its stream.
struct TZlib {
  static constexpr TCompression Kind = TCompression::Zlib;
  static std::string Stream(std::string_view data) { return Compress(data); }
  struct TDecoder {
    explicit TDecoder(TInflationAreas& areas) : Decoder(areas.Arena) {}
    TInflater Decoder;
  };
};
struct TZstd {
  static constexpr TCompression Kind = TCompression::Zstd;
  static std::string Stream(std::string_view data) { return CompressZstd(data); }
  struct TDecoder {
    explicit TDecoder(TInflationAreas&) : Decoder(Area.Data()) {}
    TMappedArea Area{kZstdArenaSize};
    TZstdDecoder Decoder;
  };
};

template <TPartialUploads Partials, class Kind>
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
  void Begin(std::uint64_t announced) {
    this->TStoreFixture<Partials>::Begin(FStore, "f.bin", announced, {}, Kind::Kind);
  }

  std::unique_ptr<TInflationAreas> FAreas = std::make_unique<TInflationAreas>();
  typename Kind::TDecoder FDecoder{*FAreas};
  char FRecord[kMaxPartialRecord];
  TInPlaceStore FInPlace{this->FFiles, this->FDisk};
  TStagedStore FStaged{this->FFiles, this->FDisk, FRecord};
  TInflatingStore FStore{
      Partials == TPartialUploads::Hidden ? static_cast<TFileStore&>(FStaged) : FInPlace,
      FDecoder.Decoder, FAreas->Input, sizeof FAreas->Input, FAreas->Output};
};

template <TPartialUploads P, class K>
struct TCase {
  static constexpr TPartialUploads Partials = P;
  using Kind = K;
};
using Cases =
    ::testing::Types<TCase<TPartialUploads::InPlace, TZlib>, TCase<TPartialUploads::Hidden, TZlib>,
                     TCase<TPartialUploads::InPlace, TZstd>, TCase<TPartialUploads::Hidden, TZstd>>;
template <class Case>
class InflatingStoreOver : public InflatingStoreTest<Case::Partials, typename Case::Kind> {};
TYPED_TEST_SUITE(InflatingStoreOver, Cases);

TYPED_TEST(InflatingStoreOver, TheInflatedFileTakesTheTargetsPlace) {
  const std::string content = Pattern(400000, 3) + std::string(300000, 'z');
  const std::string stream = TypeParam::Kind::Stream(content);
  this->Begin(stream.size());
  this->Send(stream);
  EXPECT_EQ(this->FStore.Complete(nullptr), content.size());
  EXPECT_EQ(ReadFile(this->Root() / "f.bin"), content);
  EXPECT_EQ(this->Left(), std::vector<std::string>{"f.bin"});
}

TYPED_TEST(InflatingStoreOver, AStreamCutShortOrDamagedStaysAsItWasSent) {
  const std::string content = Pattern(300000, 5);
  std::string damaged = TypeParam::Kind::Stream(content);
  damaged[damaged.size() / 2] ^= 0x55;
  const std::string whole = TypeParam::Kind::Stream(content);
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut short: abandoned" : "damaged: the completion fails");
    fs::remove_all(this->Root());
    fs::create_directories(this->Root());
    if (this->FRoot.Hidden()) fs::create_directories(this->Staging());
    const std::string& sent = cut ? whole : damaged;
    this->Begin(whole.size());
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
    if (TypeParam::Partials == TPartialUploads::Hidden) {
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

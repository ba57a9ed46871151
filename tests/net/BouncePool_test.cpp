// The shared bounce areas: each lease has an area of its own, none is left
// when all are out, and a returned one is lent again.
#include "upload/net/BouncePool.h"

#include <gtest/gtest.h>

#include <cstring>

namespace upload {
namespace {

TEST(BouncePoolTest, AreasAreLentOneAtATimeAndComeBack) {
  TBouncePool pool(2, 4096);
  {
    TBouncePool::TLease first = pool.Borrow();
    TBouncePool::TLease second = pool.Borrow();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first.Size(), 4096u);
    // Apart: a whole area written through one lease leaves the other's alone.
    std::memset(second.Data(), 2, second.Size());
    std::memset(first.Data(), 1, first.Size());
    EXPECT_EQ(second.Data()[0], 2);
    EXPECT_EQ(second.Data()[4095], 2);
    TBouncePool::TLease none = pool.Borrow();
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Size(), 0u);
    TBouncePool::TLease moved = std::move(first);
    EXPECT_FALSE(first);          // the move left it empty
    EXPECT_FALSE(pool.Borrow());  // the moved lease still holds its area
  }
  EXPECT_TRUE(pool.Borrow());
}

}  // namespace
}  // namespace upload

#include "download/ArticleBuffers.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// A buffer comes back with its room but never with what the last lane left in it: a body or
// decoded bytes carried over would be taken for the next article's.
TEST(ArticleBuffersTest, GivesBackRoomWithoutContents) {
    ArticleBuffers buffers;
    ArticleBuffer used;
    used.body.assign(700'000, 'x');
    used.decoded.assign(680'000, 7);
    buffers.giveBack(std::move(used));
    ArticleBuffer again = buffers.take();
    EXPECT_TRUE(again.body.empty());
    EXPECT_TRUE(again.decoded.empty());
    EXPECT_GE(again.body.capacity(), 700'000u);
    EXPECT_GE(again.decoded.capacity(), 680'000u);
    EXPECT_EQ(buffers.take().body.capacity(), std::string().capacity()); // none left: a new one
}

// Memory stays bounded: a buffer grown for a rare giant article is let go, and no more than a
// download's lanes can use are kept.
TEST(ArticleBuffersTest, KeepsNeitherGiantNorSurplusBuffers) {
    ArticleBuffers buffers;
    ArticleBuffer giant;
    giant.body.reserve(ArticleBuffers::kMaxKeptRoom + 1);
    buffers.giveBack(std::move(giant));
    EXPECT_LT(buffers.take().body.capacity(), ArticleBuffers::kMaxKeptRoom);

    for (std::size_t i = 0; i < ArticleBuffers::kMaxKept + 5; ++i) {
        ArticleBuffer some;
        some.body.reserve(1000);
        buffers.giveBack(std::move(some));
    }
    std::size_t kept = 0;
    while (buffers.take().body.capacity() >= 1000)
        ++kept;
    EXPECT_EQ(kept, ArticleBuffers::kMaxKept);
}

} // namespace
} // namespace tarvik

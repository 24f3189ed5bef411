#include "nntp/DotUnstuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik {
namespace {

struct UnstuffCase {
    const char* name;
    std::string wire;       // as the server sends it, terminating line included
    std::string body;       // what the part file must hold
    std::string after = {}; // bytes after the terminating line, left for the next reply
};

std::string EveryByteButLineEnds() {
    std::string line;
    for (int value = 0; value < 256; ++value) {
        if (value != '\r' && value != '\n')
            line.push_back(static_cast<char>(value));
    }
    return line + "\r\n";
}

const std::vector<UnstuffCase>& Cases() {
    static const std::vector<UnstuffCase> cases = {
        {"PlainLines", "abc\r\ndef\r\n.\r\n", "abc\r\ndef\r\n"},
        {"EmptyBody", ".\r\n", ""},
        {"DoubledDotsBecomeSingle", "..abc\r\n...\r\n..\r\n.\r\n", ".abc\r\n..\r\n.\r\n"},
        {"SingleLeadingDotStays", ".abc\r\n. \r\n.\r\n", ".abc\r\n. \r\n"},
        {"DotsInsideLinesStay", "x.\r\na..b\r\n.\r\n", "x.\r\na..b\r\n"},
        {"DotCrWithoutLfIsData", ".\rx\r\n.\r\n", ".\rx\r\n"},
        {"LoneLfIsData", "a\n.\r\n.\r\n", "a\n.\r\n"},
        {"LoneCrIsData", "a\rb\r\r\n.\r\n", "a\rb\r\r\n"},
        {"EveryOtherByte", EveryByteButLineEnds() + "..\x01\xff\r\n.\r\n",
         EveryByteButLineEnds() + ".\x01\xff\r\n"},
        {"BytesAfterTheEndAreLeft", "abc\r\n.\r\n222 0 <next>\r\n..x", "abc\r\n", "222 0 <next>\r\n..x"},
    };
    return cases;
}

// Feeds `pieces` one after another the way the client does, and returns what reached the sink
// and the bytes that were not consumed.
struct FeedResult {
    std::string body;
    std::string after;
    bool finished = false;
};

FeedResult Feed(const std::vector<std::string>& pieces) {
    DotUnstuffer unstuffer;
    StringBodySink sink;
    FeedResult result;
    for (std::string piece : pieces) {
        if (unstuffer.finished()) {
            result.after += piece;
            continue;
        }
        std::size_t consumed = unstuffer.feed(piece.data(), piece.size(), sink);
        if (unstuffer.finished())
            result.after += piece.substr(consumed);
        else
            EXPECT_EQ(consumed, piece.size());
    }
    result.body = sink.body();
    result.finished = unstuffer.finished();
    return result;
}

void ExpectUnstuffed(const UnstuffCase& c, const std::vector<std::string>& pieces, const std::string& how) {
    FeedResult result = Feed(pieces);
    EXPECT_TRUE(result.finished) << c.name << ", " << how;
    EXPECT_EQ(result.body, c.body) << c.name << ", " << how;
    EXPECT_EQ(result.after, c.after) << c.name << ", " << how;
}

TEST(DotUnstuffer, WholeInput) {
    for (const auto& c : Cases())
        ExpectUnstuffed(c, {c.wire}, "in one piece");
}

// Line starts, dots and CR LF pairs split over two reads must read the same as in one.
TEST(DotUnstuffer, InputSplitAtEveryPosition) {
    for (const auto& c : Cases()) {
        for (std::size_t split = 0; split <= c.wire.size(); ++split) {
            ExpectUnstuffed(c, {c.wire.substr(0, split), c.wire.substr(split)},
                            "split at " + std::to_string(split));
        }
    }
}

TEST(DotUnstuffer, InputOneByteAtATime) {
    for (const auto& c : Cases()) {
        std::vector<std::string> bytes;
        for (char byte : c.wire)
            bytes.emplace_back(1, byte);
        ExpectUnstuffed(c, bytes, "byte by byte");
    }
}

TEST(DotUnstuffer, UnfinishedWithoutTerminatingLine) {
    FeedResult result = Feed({"abc\r\n..\r\n.\r"});
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(result.body, "abc\r\n.\r\n"); // the ".\r" that may end the body is held back
}

TEST(DotUnstuffer, ResetStartsANewBody) {
    DotUnstuffer unstuffer;
    StringBodySink sink;
    std::string first = "a\r\n.";
    unstuffer.feed(first.data(), first.size(), sink);
    unstuffer.reset();
    std::string second = ".\r\n";
    StringBodySink secondSink;
    EXPECT_EQ(unstuffer.feed(second.data(), second.size(), secondSink), 3u);
    EXPECT_TRUE(unstuffer.finished());
    EXPECT_EQ(secondSink.body(), "");
}

} // namespace
} // namespace tarvik

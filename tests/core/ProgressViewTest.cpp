// The progress display of long runs, fed with states and a clock of the test's own: what a
// terminal of each width shows, and what a log gets.
#include "core/progress/TerminalProgress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarvik {
namespace {

using namespace std::chrono_literals;
using State = ProgressItem::State;

constexpr std::int64_t MiB = 1024 * 1024;
const ProgressClock::time_point t0{};

ProgressItem item(std::string name, std::int64_t done, std::int64_t total, State state,
                  std::string outcome = {}) {
    ProgressItem i;
    i.key = name;
    i.name = std::move(name);
    i.doneBytes = done;
    i.totalBytes = total;
    i.state = state;
    i.outcome = std::move(outcome);
    return i;
}

std::size_t columns(const std::string& line) {
    std::size_t n = 0;
    for (unsigned char c : line)
        n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// Two looks a second apart: the running item moved 4 MiB in it, the whole 4 MiB as well.
std::vector<std::string> screenAt(int width) {
    ProgressView view(t0);
    view.observe({item("ubuntu.iso", 6 * MiB, 40 * MiB, State::Running),
                  item("notes.txt", 0, MiB, State::Waiting),
                  item("done.par2", 2 * MiB, 2 * MiB, State::Finished, "Complete")},
                 t0 + 1s);
    view.observe({item("ubuntu.iso", 10 * MiB, 40 * MiB, State::Running),
                  item("notes.txt", 0, MiB, State::Waiting),
                  item("done.par2", 2 * MiB, 2 * MiB, State::Finished, "Complete")},
                 t0 + 2s);
    return view.liveLines(width);
}

TEST(ProgressView, EachWidthGetsWhatFitsOfBarSizesSpeedAndTimeLeft) {
    struct Case {
        int width;
        std::vector<std::string> lines;
    } cases[] = {
        {100,
         {"ubuntu.iso [##########-------------------------------]  25%   10.0 MiB/40.0 MiB   4.0 MiB/s    "
          "0:08",
          "Total 1/3  [###########------------------------------]  27%   12.0 MiB/43.0 MiB   4.0 MiB/s    "
          "0:08"}},
        {80,
         {"ubuntu.iso [#####----------------]  25%   10.0 MiB/40.0 MiB   4.0 MiB/s    0:08",
          "Total 1/3  [#####----------------]  27%   12.0 MiB/43.0 MiB   4.0 MiB/s    0:08"}},
        {60,
         {"ubuntu.iso [#####----------------]  25%   4.0 MiB/s    0:08",
          "Total 1/3  [#####----------------]  27%   4.0 MiB/s    0:08"}},
        {40, {"ubuntu.iso [#####----------------]  25%", "Total 1/3  [#####----------------]  27%"}},
        {20, {"ubuntu.iso  25%", "Total 1/3   27%"}},
        {8, {"ubuntu.", "Total 1"}},
    };
    for (const auto& c : cases) {
        auto lines = screenAt(c.width);
        EXPECT_EQ(lines, c.lines) << "width " << c.width;
    }
}

TEST(ProgressView, NoLineIsWiderThanTheTerminalNorHoldsAControlCharacter) {
    const std::string longName =
        "a very long name of a posted file that goes on and on \xC3\xB6\xC3\xB6.part01.rar";
    for (int width = 1; width <= 240; ++width) {
        ProgressView view(t0);
        view.observe({item(longName, 0, 0, State::Running), item("x", 5 * MiB, 3 * MiB, State::Running)}, t0);
        view.observe(
            {item(longName, 1, 7 * 1024 * MiB, State::Running), item("x", 5 * MiB, 3 * MiB, State::Running)},
            t0 + 3s);
        for (const auto& line : view.liveLines(width)) {
            EXPECT_LE(columns(line), static_cast<std::size_t>(std::max(width - 1, 1)))
                << width << ": " << line;
            for (unsigned char c : line)
                EXPECT_GE(c, 0x20) << width << ": " << line;
        }
    }
}

TEST(ProgressView, SpeedFollowsTheLastSecondsAndARestartedItemStartsAfresh) {
    ProgressView view(t0);
    // 1 MiB/s for ten seconds, then 4 MiB/s: the last five seconds count.
    std::int64_t bytes = 0;
    for (int second = 0; second <= 20; ++second) {
        bytes += second <= 10 ? MiB : 4 * MiB;
        view.observe({item("a", bytes, 1000 * MiB, State::Running)}, t0 + std::chrono::seconds(second));
    }
    EXPECT_NE(view.liveLines(200).front().find(" 4.0 MiB/s "), std::string::npos)
        << view.liveLines(200).front();
    // Back to fewer bytes (tried again on another server): no negative speed.
    view.observe({item("a", MiB, 1000 * MiB, State::Running)}, t0 + 21s);
    EXPECT_NE(view.liveLines(200).front().find("  0 B/s   --:--"), std::string::npos)
        << view.liveLines(200).front();
}

TEST(ProgressView, ALongNameKeepsItsBeginningAndItsEnd) {
    ProgressView view(t0);
    view.observe({item("holiday.pictures.2003.part07.rar", MiB, 2 * MiB, State::Running)}, t0);
    EXPECT_EQ(view.liveLines(40).front(), "holid...7.rar [#########---------]  50%");
    EXPECT_EQ(view.liveLines(60).front(), "holiday....rt07.rar [######------]  50%       0 B/s   --:--");
}

// A saved queue downloaded again holds entries finished by earlier runs: the log names only those
// this run finished.
TEST(ProgressView, ItemsFinishedBeforeTheFirstLookGetNoLine) {
    ProgressView view(t0);
    view.observe(
        {item("old.rar", MiB, MiB, State::Finished, "Complete"), item("new.rar", 0, MiB, State::Running)},
        t0);
    EXPECT_TRUE(view.takeFinishedLines().empty());
    view.observe({item("old.rar", MiB, MiB, State::Finished, "Complete"),
                  item("new.rar", MiB, MiB, State::Finished, "Complete")},
                 t0 + 1s);
    EXPECT_EQ(view.takeFinishedLines(), std::vector<std::string>{"Complete  new.rar  (1.0 MiB)"});
    EXPECT_EQ(view.summary(), "2/2 entries, 2.0 MiB, 2.0 MiB/s");
}

TEST(ProgressView, ACrawlTowardsAHugeTotalHasNoTimeLeft) {
    ProgressView view(t0);
    const std::int64_t huge = std::int64_t{1} << 60;
    view.observe({item("a", 0, huge, State::Running)}, t0);
    view.observe({item("a", 1, huge, State::Running)}, t0 + 100s);
    EXPECT_TRUE(view.liveLines(200).front().ends_with(" --:--")) << view.liveLines(200).front();
}

TEST(ProgressView, TextsOfSizesAndTimes) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    } sizes[] = {{0, "0 B"},        {1023, "1023 B"},       {1024, "1.0 KiB"},
                 {1536, "1.5 KiB"}, {10 * MiB, "10.0 MiB"}, {5 * 1024 * MiB, "5.0 GiB"},
                 {-3, "0 B"}};
    for (const auto& c : sizes)
        EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
    struct Time {
        std::optional<std::chrono::seconds> left;
        const char* text;
    } times[] = {
        {std::nullopt, "--:--"}, {7s, "0:07"}, {725s, "12:05"}, {3723s, "1:02:03"}, {400000s, "--:--"}};
    for (const auto& c : times)
        EXPECT_EQ(FormatTimeLeft(c.left), c.text);
}

// A view of counted things (the articles of a header scan) writes counts where bytes would be.
TEST(ProgressView, ACountedViewWritesCountsAndRatesOfItsThings) {
    struct Case {
        std::int64_t count;
        const char* text;
    } counts[] = {{0, "0"}, {999, "999"}, {1000, "1.0k"}, {34150, "34.1k"}, {4500000, "4.5M"}, {-3, "0"}};
    for (const auto& c : counts)
        EXPECT_EQ(FormatCount(c.count), c.text) << c.count;

    ProgressView view(t0, "groups", "articles");
    view.observe(
        {item("alt.binaries.a", 0, 200000, State::Running), item("alt.binaries.b", 0, 0, State::Waiting)},
        t0);
    view.observe(
        {item("alt.binaries.a", 50000, 200000, State::Running), item("alt.binaries.b", 0, 0, State::Waiting)},
        t0 + 1s);
    const auto lines = view.liveLines(100);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" 25%        50.0k/200.0k     50.0k/s    0:03")) << lines[0];
    view.observe({item("alt.binaries.a", 200000, 200000, State::Finished, "done"),
                  item("alt.binaries.b", 0, 0, State::Finished, "FAILED: no such group")},
                 t0 + 4s);
    EXPECT_EQ(view.takeFinishedLines(),
              (std::vector<std::string>{"done  alt.binaries.a  (200000 articles)",
                                        "FAILED: no such group  alt.binaries.b  (0 articles)"}));
    EXPECT_EQ(view.summary(), "2/2 groups, 200000 articles, 50000 articles/s");
}

// The same run as a log gets it and as a terminal shows it.
TEST(TerminalProgress, ALogGetsALinePerFinishedItemOnceAndNoControlCharacters) {
    std::vector<std::vector<ProgressItem>> looks = {
        {item("a.rar", MiB, 2 * MiB, State::Running), item("b.rar", 0, MiB, State::Waiting)},
        {item("a.rar", 2 * MiB, 2 * MiB, State::Finished, "Complete"), item("b.rar", 0, MiB, State::Running)},
        {item("a.rar", 2 * MiB, 2 * MiB, State::Finished, "Complete"), item("b.rar", 0, MiB, State::Running)},
    };
    const auto last =
        std::vector<ProgressItem>{item("a.rar", 2 * MiB, 2 * MiB, State::Finished, "Complete"),
                                  item("b.rar", 0, MiB, State::Finished, "430 No Such Article")};
    struct Case {
        TerminalProgress::Mode mode;
        std::string output;
    } cases[] = {
        {TerminalProgress::Mode::Plain, "Complete  a.rar  (2.0 MiB)\n430 No Such Article  b.rar  (1.0 MiB)\n"
                                        "2/2 entries, 2.0 MiB, 0.5 MiB/s\n"},
        {TerminalProgress::Mode::Quiet, "2/2 entries, 2.0 MiB, 0.5 MiB/s\n"},
        {TerminalProgress::Mode::Live,
         "a.rar     [#####-----]  50%\nTotal 0/2 [###-------]  33%"
         "\r\033[1A\033[JComplete  a.rar  (2.0 MiB)\nb.rar     [----------]   0%\nTotal 1/2 [######----]  66%"
         "\r\033[1A\033[Jb.rar     [----------]   0%\nTotal 1/2 [######----]  66%"
         "\r\033[1A\033[J430 No Such Article  b.rar  (1.0 MiB)\n2/2 entries, 2.0 MiB, 0.5 MiB/s\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        TerminalProgress progress(
            out, c.mode, [] { return 28; }, t0);
        for (std::size_t i = 0; i < looks.size(); ++i)
            progress.show(looks[i], t0 + std::chrono::seconds(i + 1));
        progress.finish(last, t0 + 4s);
        EXPECT_EQ(out.str(), c.output) << static_cast<int>(c.mode);
    }
}

} // namespace
} // namespace tarvik

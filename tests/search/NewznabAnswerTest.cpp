// The newznab answers: release lists, capabilities and errors, in the shapes indexers send them.
#include "search/NewznabAnswer.h"
#include "search/MailDate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarvik {
namespace {

// Wraps channel content in an RSS 2.0 document that declares the newznab prefix, so the items and
// newznab:attr elements of each case are read in the shape indexers send.
std::string rss(const std::string& channel) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<rss version=\"2.0\" xmlns:newznab=\"http://www.newznab.com/DTD/2010/feeds/attributes/\">"
           "<channel>" +
           channel + "</channel></rss>";
}

// The first item tests entity decoding in title and link, a pubDate with an offset, and attributes
// that override the enclosure; the second has no guid, no enclosure address and no attributes, so
// it tests the fallbacks.
TEST(NewznabAnswer, ItemsBecomeReleasesWithTheirAttributes) {
    const auto answer = ReadNewznabAnswer(rss(
        "<newznab:response offset=\"20\" total=\"57\"/>"
        "<item><title>Big &amp; Small [01/10] &quot;x.rar&quot;</title><guid isPermaLink=\"false\">17</guid>"
        "<link>http://i/api?t=get&amp;id=17&amp;apikey=K</link><pubDate>Sun, 11 Oct 2015 19:34:17 "
        "+0200</pubDate>"
        "<enclosure url=\"http://i/api?t=get&amp;id=17&amp;apikey=K\" length=\"99\" "
        "type=\"application/x-nzb\"/>"
        "<newznab:attr name=\"size\" value=\"2893890900\"/><newznab:attr name=\"group\" "
        "value=\"alt.binaries.x\"/>"
        "<newznab:attr name=\"poster\" value=\"a@b (c)\"/><newznab:attr name=\"completion\" value=\"87.5\"/>"
        "</item>"
        "<item><title> Second </title><link>http://i/getnzb/2.nzb</link>"
        "<enclosure length=\"1234\"/></item>"));
    // Streaming Problem shows why the bytes did not read as a release list when this fails.
    ASSERT_EQ(answer.Kind, NewznabAnswerKind::Releases) << answer.Problem;
    // Offset and Total come from the newznab:response element, not from counting items: two items
    // are read while Total is 57.
    EXPECT_EQ(answer.Offset, 20);
    EXPECT_EQ(answer.Total, 57);
    ASSERT_EQ(answer.Releases.size(), 2u);
    const auto& first = answer.Releases[0];
    EXPECT_EQ(first.Title, "Big & Small [01/10] \"x.rar\"");
    EXPECT_EQ(first.Guid, "17");
    EXPECT_EQ(first.NzbUrl, "http://i/api?t=get&id=17&apikey=K");
    EXPECT_EQ(first.Size, 2893890900); // the attribute wins over the enclosure's length
    EXPECT_EQ(first.Group, "alt.binaries.x");
    EXPECT_EQ(first.Poster, "a@b (c)");
    // A completion of 87.5 must come out as 87, so the fraction is dropped, not rounded.
    EXPECT_EQ(first.Completion, 87);
    ASSERT_TRUE(first.Published);
    // 19:34:17 at +0200 is kept as 17:34:17 UTC.
    EXPECT_EQ(FormatUtcDate(*first.Published), "2015-10-11 17:34:17");
    const auto& second = answer.Releases[1];
    // Blanks around the title text are trimmed.
    EXPECT_EQ(second.Title, "Second");
    EXPECT_EQ(second.NzbUrl, "http://i/getnzb/2.nzb"); // no enclosure address: the link
    EXPECT_EQ(second.Size, 1234);
    EXPECT_EQ(second.Group, "");
    // Fields the item lacks stay empty optionals rather than zero, so a missing value can be told
    // from a real zero.
    EXPECT_FALSE(second.Completion);
    EXPECT_FALSE(second.Published);
}

// The root element decides the kind: an error root is found despite a BOM, a missing declaration
// or a namespace prefix, while HTML, JSON, a truncated document and no bytes at all must each be
// Unreadable.
TEST(NewznabAnswer, AnswersOfEveryKindAreToldApart) {
    const struct {
        std::string name;
        std::string bytes;
        NewznabAnswerKind kind;
        // Every case that is not an error expects code 0 and an empty description, so Error must
        // stay at its defaults for those kinds.
        int errorCode;
        std::string errorDescription;
    } cases[] = {
        {"error element",
         R"(<?xml version="1.0"?><error code="100" description="Incorrect user credentials"/>)",
         NewznabAnswerKind::Error, 100, "Incorrect user credentials"},
        {"error with a BOM and no declaration",
         "\xEF\xBB\xBF<error code=\"429\" description=\"Request limit reached\"/>", NewznabAnswerKind::Error,
         429, "Request limit reached"},
        {"error with a prefix", R"(<nn:error xmlns:nn="x" code="501" description="Download limit reached"/>)",
         NewznabAnswerKind::Error, 501, "Download limit reached"},
        {"empty list", rss("<newznab:response offset=\"0\" total=\"0\"/>"), NewznabAnswerKind::Releases, 0,
         ""},
        {"caps", "<caps><limits max=\"100\" default=\"50\"/></caps>", NewznabAnswerKind::Caps, 0, ""},
        {"html login page", "<html><body>Log in</body></html>", NewznabAnswerKind::Unreadable, 0, ""},
        {"not xml", "{\"error\":1}", NewznabAnswerKind::Unreadable, 0, ""},
        {"cut short", rss("<item><title>x</title>").substr(0, 120), NewznabAnswerKind::Unreadable, 0, ""},
        {"nothing", "", NewznabAnswerKind::Unreadable, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = ReadNewznabAnswer(c.bytes);
        EXPECT_EQ(answer.Kind, c.kind);
        EXPECT_EQ(answer.Error.Code, c.errorCode);
        EXPECT_EQ(answer.Error.Description, c.errorDescription);
        // An Unreadable answer must always carry a non-empty Problem text to report.
        if (c.kind == NewznabAnswerKind::Unreadable) {
            EXPECT_FALSE(answer.Problem.empty());
        }
        // Only a Releases answer may hold releases; errors, caps and unreadable bytes must leave
        // the list empty.
        if (c.kind != NewznabAnswerKind::Releases) {
            EXPECT_TRUE(answer.Releases.empty());
        }
    }
}

// The bare attr element has no newznab prefix, so its size of 5 must be ignored and the
// enclosure's length of 7 kept.
TEST(NewznabAnswer, AnAttributeWithTheRssNameOfAnElementIsNotTakenForIt) {
    // <category> of RSS and newznab:attr category live side by side; only prefixed attrs count.
    const auto answer = ReadNewznabAnswer(rss("<item><title>t</title><attr name=\"size\" value=\"5\"/>"
                                              "<enclosure length=\"7\"/></item>"));
    ASSERT_EQ(answer.Releases.size(), 1u);
    EXPECT_EQ(answer.Releases[0].Size, 7);
}

// The text is a fixed phrase chosen by code, followed by the code and, when present, the
// description; code 500 has no description, so its parentheses hold only the code.
TEST(NewznabAnswer, ErrorsAreNamedForWhatTheyAre) {
    struct Case {
        int code;
        const char* description;
        const char* text;
        bool keyRefusal;
        bool limit;
    };
    const std::vector<Case> cases = {
        {100, "Incorrect user credentials", "wrong API key (newznab error 100: Incorrect user credentials)",
         true, false},
        {101, "Account suspended", "account suspended (newznab error 101: Account suspended)", true, false},
        {429, "Request limit reached", "API limit reached (newznab error 429: Request limit reached)", false,
         true},
        {500, "", "API limit reached (newznab error 500)", false, true},
        {501, "Download limit reached", "download limit reached (newznab error 501: Download limit reached)",
         false, true},
        {300, "No such item", "no such release (newznab error 300: No such item)", false, false},
        {900, "Unknown error", "the indexer failed (newznab error 900: Unknown error)", false, false},
    };
    for (const auto& c : cases) {
        NewznabError error;
        error.Code = c.code;
        error.Description = c.description;
        EXPECT_EQ(NewznabErrorText(error), c.text);
        // The two predicates take only the code: 100 and 101 are key refusals, 429, 500 and 501
        // are limits, and 300 and 900 are neither.
        EXPECT_EQ(IsNewznabKeyRefusal(error.Code), c.keyRefusal) << error.Code;
        EXPECT_EQ(IsNewznabLimit(error.Code), c.limit) << error.Code;
    }
}

// Answers of real indexers that other projects recorded, read from the shared folder where it is
// present; they are not part of this project.
std::filesystem::path peerFolder() {
    // The environment variable overrides the default folder, and the newznab subfolder is appended
    // to it.
    if (const char* dir = std::getenv("TARVIK_PEER_FIXTURES"))
        return std::filesystem::path(dir) / "newznab";
    return "/work/shared/peer-fixtures/newznab";
}

// Reads the whole file as bytes; a file that cannot be opened gives empty text, which the
// "nothing" case shows reads as Unreadable.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// One sampled release: i is its index in the answer, and a group of nullopt means an empty Group
// is expected.
struct PeerItem {
    std::size_t i;
    std::string title;
    std::int64_t size;
    std::optional<std::string> group;
    std::string pubdate; // UTC
    std::string nzb;     // checked when not empty
};

// Each recorded list is checked for item count, Total, an Offset of 0 and a sample of items,
// usually the first, second and last.
TEST(NewznabAnswer, ReleaseListsOfRealIndexersReadAsRecorded) {
    const auto folder = peerFolder();
    // GTEST_SKIP returns from the test, so nothing below runs without the manifest.
    if (!std::filesystem::exists(folder / "MANIFEST.tsv"))
        GTEST_SKIP() << "no peer fixtures at " << folder;
    const struct {
        std::string file;
        std::size_t items;
        std::int64_t total;
        std::vector<PeerItem> check;
    } cases[] = {
        {"nzbhydra2/drunkenSlugResponse.xml",
         100,
         125000,
         {{0, "Supernatural S12E15 nl-subs ingebakken", 474957072, "alt.binaries.boneless",
           "2017-04-05 11:06:54",
           "https://drunkenslug.com/getnzb/73fe2a160db9cc5d6de2ce4371215540aa37bde1.nzb&i=1882&r=APIKEY"},
          {1, "COLONY (2016) S02E09 1080p WEB-DL DD5_1 NL Subs Metamorfose English", 1793172559,
           "alt.binaries.boneless", "2017-04-05 11:07:17", ""},
          {99,
           "[03/14] - \"[Cleo]Divine_Gate_-_03_(Dual Audio_10bit_720p_x265).part02.rar\" - 159,13 MB "
           "Japanese",
           173344610, "alt.binaries.anime", "2017-04-05 10:57:24", ""}}},
        {"nzbhydra2/omgwtfResponse.xml",
         100,
         416,
         {{0, "The.Avengers.2012.720p.BluRay.DTS.x264-DJ.part07.rar", 9348807358, "alt.binaries.movies",
           "2017-03-21 10:41:01", "https://api.omgwtfnzbs.org/api?t=get&id=591i2&apikey=APIKEY"},
          {1, "The.Avengers.2012.BDRip.x264-DJ.", 1246967380, "alt.binaries.movies", "2017-03-19 12:23:44",
           ""},
          {99, "Avengers.Age.of.Ultron.2015.720p.WEBRip.x264-iFAiL", 3800347753, "alt.binaries.moovee",
           "2015-08-21 21:59:42", ""}}},
        {"sonarr/newznab_nzb_su.xml",
         100,
         10000,
         {{0, "White.Collar.S03E05.720p.HDTV.X264-DIMENSION", 1183105773, std::nullopt, "2012-02-27 16:09:39",
           "http://nzb.su/getnzb/24967ef4c2e26296c65d3bbfa97aa8fe.nzb&i=37292&r=xxx"},
          {1, "White.Collar.S03E04.720p.HDTV.X264-DIMENSION", 1436708478, std::nullopt, "2012-02-27 16:14:16",
           ""},
          {99, "The.Amazing.Race.S20E02.HDTV.XviD-2HD", 415399111, std::nullopt, "2012-02-27 03:40:59", ""}}},
        {"go-newznab/apikey_gibberish_cat_2040_imdbid_0364569_t_movie.xml",
         10,
         10,
         {{0, "Oldboy.2013.1080p.BluRay.x264-SPARKS", 9362610923, std::nullopt, "2015-08-18 16:52:02",
           "https://dognzb.cr/fetch/91ab653dafdf0b9b0afa81d781aa44c5/d097584317824393f71b88a472575e7a"},
          {1, "Oldboy.2003.Blu-Ray.x264.DXVA.1080p.DTS-de42", 14824262289, std::nullopt,
           "2015-08-12 19:03:56", ""},
          {9, "Oldboy.2003.1080p.BluRay.DTS-ES.x264-HDV", 12826952076, std::nullopt, "2013-10-28 04:39:02",
           ""}}},
        {"nzbhydra2/newznab_3results.xml",
         3,
         1000,
         {{0, "testtitle1", 2893890900, "alt.binaries.mom", "2015-10-11 17:34:17",
           "https://indexerName.com/getnzb/eff551fbdb69d6777d5030c209ee5d4b.nzb&i=1692&r=apikey"},
          {1, "English testtitle2", 5480922420, std::nullopt, "2015-10-03 23:46:31", ""},
          {2, "testtitle3 English", 5161012720, "not available", "2015-10-03 00:18:31", ""}}},
        {"nzbhydra2/drunkenSlug_withSomeLimits.xml", 0, 7800, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto answer = ReadNewznabAnswer(readFile(folder / c.file));
        ASSERT_EQ(answer.Kind, NewznabAnswerKind::Releases) << answer.Problem;
        EXPECT_EQ(answer.Releases.size(), c.items);
        EXPECT_EQ(answer.Total, c.total);
        EXPECT_EQ(answer.Offset, 0);
        for (const auto& item : c.check) {
            SCOPED_TRACE(item.i);
            // ASSERT_LT stops the case before an index past the end is used to read a release.
            ASSERT_LT(item.i, answer.Releases.size());
            const auto& release = answer.Releases[item.i];
            EXPECT_EQ(release.Title, item.title);
            EXPECT_EQ(release.Size, item.size);
            // value_or turns an expected nullopt into the empty Group the reader leaves when there
            // is no group attribute.
            EXPECT_EQ(release.Group, item.group.value_or(""));
            // Every sampled item must have a parsed date before it is dereferenced and formatted.
            ASSERT_TRUE(release.Published);
            EXPECT_EQ(FormatUtcDate(*release.Published), item.pubdate);
            // An empty expected address means the NzbUrl of this item goes unchecked.
            if (!item.nzb.empty()) {
                EXPECT_EQ(release.NzbUrl, item.nzb);
            }
        }
    }
}

TEST(NewznabAnswer, LimitsErrorsAndCapsOfRealIndexersReadAsRecorded) {
    const auto folder = peerFolder();
    if (!std::filesystem::exists(folder / "MANIFEST.tsv"))
        GTEST_SKIP() << "no peer fixtures at " << folder;

    // The same file that reads as an empty list with a total of 7800 also carries the account
    // limits: 44 of 50 API calls used and 5 grabs at most.
    const auto limited = ReadNewznabAnswer(readFile(folder / "nzbhydra2/drunkenSlug_withSomeLimits.xml"));
    // ASSERT_TRUE guards the dereferences of Limits below.
    ASSERT_TRUE(limited.Limits);
    EXPECT_EQ(limited.Limits->ApiCurrent, 44);
    EXPECT_EQ(limited.Limits->ApiMax, 50);
    EXPECT_EQ(limited.Limits->GrabMax, 5);

    const struct {
        std::string file;
        int code;
        std::string description;
    } errors[] = {
        {"sonarr/unauthorized.xml", 100, "Incorrect user credentials"},
        {"go-newznab/apikey_gibberish_cat_5030_episode_2_season_9_t_tvsearch_tvdbid_5678.xml", 100,
         "Invalid API Key"},
        {"derived/nzbhydra2-mock-request-limit.xml", 429, "Request limit reached"},
    };
    // Recorded error answers from files must give the Error kind, the code and description as
    // sent, and no releases.
    for (const auto& c : errors) {
        SCOPED_TRACE(c.file);
        const auto answer = ReadNewznabAnswer(readFile(folder / c.file));
        ASSERT_EQ(answer.Kind, NewznabAnswerKind::Error) << answer.Problem;
        EXPECT_EQ(answer.Error.Code, c.code);
        EXPECT_EQ(answer.Error.Description, c.description);
        EXPECT_TRUE(answer.Releases.empty());
    }

    const struct {
        std::string file;
        std::string params;
        int max;
        int byDefault;
        std::vector<int> categories;
    } caps[] = {
        {"nzbhydra2/omgwtfCapsResponse.xml",
         "q,cat,limit,offset,maxage",
         500,
         500,
         {2000, 3000, 4000, 5000, 6000, 7000, 8000}},
        {"nzbhydra2/nzbFinderCapsResponse.xml", "q", 100, 100, {2000, 3000, 5000, 6000, 7000, 0}},
    };
    // SearchParams is compared as the comma-separated text, and CategoryIds must keep document
    // order, including the 0 at the end of the second file.
    for (const auto& c : caps) {
        SCOPED_TRACE(c.file);
        const auto answer = ReadNewznabAnswer(readFile(folder / c.file));
        ASSERT_EQ(answer.Kind, NewznabAnswerKind::Caps) << answer.Problem;
        EXPECT_TRUE(answer.Caps.SearchAvailable);
        EXPECT_EQ(answer.Caps.SearchParams, c.params);
        EXPECT_EQ(answer.Caps.LimitMax, c.max);
        EXPECT_EQ(answer.Caps.LimitDefault, c.byDefault);
        EXPECT_EQ(answer.Caps.CategoryIds, c.categories);
    }
}

} // namespace
} // namespace tarvik

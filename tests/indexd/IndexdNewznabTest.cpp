// The newznab requests of tarvik-indexd (/api), as newznab clients send them: capabilities,
// release lists, NZBs of releases, API keys and their budgets, and the error elements clients
// read.
#include "SourceAddress.h"
#include "StoreFixture.h"
#include "support/IndexServer.h"
#include "support/NntpTestServer.h"

#include "IndexFileEdit.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sqlite3.h>

namespace tarvik {
namespace {

using test::NzbFileSpec;
using test::RawAnswer;

// Percent-encodes every byte except ASCII letters, digits, '.', '-' and '_', with uppercase hex
// digits. For example, a space (0x20) becomes "%20" and '+' (0x2B) becomes "%2B", so a query term
// reaches the service as written rather than as query-string syntax.
std::string urlEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // The cast to unsigned char keeps std::isalnum within its defined range, and keeps the
        // shift below from sign-extending bytes of 0x80 and above.
        auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '.' || c == '-' || c == '_') {
            out.push_back(c);
        } else {
            // The high nibble goes first and then the low nibble. For example, '"' (0x22) gives
            // '%', hex[2] and hex[2], which is "%22".
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
        }
    }
    return out;
}

// Everything after the first blank line that ends the head is the body. With no blank line the
// result is empty, so readListing then reports the body as not parsed.
std::string bodyOf(const RawAnswer& answer) {
    auto at = answer.text.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.text.substr(at + 4);
}

// One <item> of a listing. attrs maps each newznab:attr name to its value, so a name repeated
// within one item keeps only its last value.
struct Item {
    std::string title, guid, link, pubDate;
    std::map<std::string, std::string> attrs;
};

// The result of readListing. total and offset stay -1 when the response element or its attributes
// are absent. errorCode is set only when the root element is <error>.
struct Listing {
    bool parsed = false;
    std::string errorCode; // the <error> element's code, empty for a list
    std::int64_t total = -1;
    std::int64_t offset = -1;
    std::vector<Item> items;
};

// Parses a newznab XML answer with pugixml. On a failed parse, the empty document's null nodes
// give empty strings and the -1 defaults, so such a listing has no items and parsed is false.
Listing readListing(const std::string& body) {
    Listing listing;
    pugi::xml_document document;
    listing.parsed = static_cast<bool>(document.load_buffer(body.data(), body.size()));
    // An <error> root ends the reading here, so an error listing keeps no items and the -1 total
    // and offset.
    if (auto error = document.child("error")) {
        listing.errorCode = error.attribute("code").value();
        return listing;
    }
    auto channel = document.child("rss").child("channel");
    auto response = channel.child("newznab:response");
    // as_llong(-1) gives -1 both for a missing attribute and for a missing newznab:response
    // element.
    listing.total = response.attribute("total").as_llong(-1);
    listing.offset = response.attribute("offset").as_llong(-1);
    for (auto item : channel.children("item")) {
        // child_value yields "" for any child the item lacks. The attrs member starts empty and is
        // filled below.
        Item read{item.child_value("title"),
                  item.child_value("guid"),
                  item.child_value("link"),
                  item.child_value("pubDate"),
                  {}};
        for (auto attr : item.children("newznab:attr"))
            read.attrs[attr.attribute("name").value()] = attr.attribute("value").value();
        listing.items.push_back(std::move(read));
    }
    return listing;
}

// Empty both for a list answer and for a body that holds no <error> root.
std::string errorCodeOf(const RawAnswer& answer) {
    return readListing(bodyOf(answer)).errorCode;
}

// Builds one NZB file with segments numbered from 1, each `bytes` long, with message ids stem.N@x.
// For example, file(s, d, 3, 700, "hp1") gives hp1.1@x, hp1.2@x and hp1.3@x, totalling 2100 bytes.
// The groups are left as the spec's own default.
NzbFileSpec file(const std::string& subject, std::int64_t date, int segments, int bytes,
                 const std::string& stem, const std::string& poster = "poster@example.com") {
    NzbFileSpec f;
    f.subject = subject;
    f.date = date;
    f.poster = poster;
    for (int i = 1; i <= segments; ++i)
        f.segments.push_back({i, bytes, stem + "." + std::to_string(i) + "@x"});
    return f;
}

// Each test gets a server on the parametrized store with the accounts alice and bob, each holding
// a freshly made API key.
class IndexdNewznab : public test::OnEveryStore {
protected:
    // The base SetUp may skip the test or fail fatally. In that case the users and keys are not
    // made.
    void SetUp() override {
        OnEveryStore::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server.addUser("alice", "pw");
        server.addUser("bob", "pw");
        aliceKey = makeKey("alice");
        bobKey = makeKey("bob");
    }
    // Runs the api-key subcommand and takes the first output line as the key, which must be 32
    // lowercase hex digits. With renew, --renew asks for a replacement of the account's existing
    // key.
    std::string makeKey(const std::string& account, bool renew = false) {
        std::vector<std::string> args = {"api-key", account};
        if (renew)
            args.push_back("--renew");
        auto made = server.run(args);
        EXPECT_EQ(made.exitCode, 0) << made.err;
        auto key = made.out.substr(0, made.out.find('\n'));
        EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << made.out;
        return key;
    }
    // Sends one raw GET /api request from the given source address. The Host header carries the
    // real port, which the service's item links are checked against. Connection: close lets the
    // answer end with the connection.
    RawAnswer api(const std::string& query, const std::string& from = "127.0.0.1") {
        return test::SendRawFrom(from, server.port(),
                                 "GET /api?" + query + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
    }
    // Runs t=search with the key, appending any extra parameters after '&'. It expects HTTP 200
    // and a parsed listing without an <error> element, because newznab errors also come back as
    // 200.
    Listing search(const std::string& query, const std::string& key) {
        auto answer = api("t=search&apikey=" + key + (query.empty() ? "" : "&" + query));
        EXPECT_EQ(answer.status, 200) << answer.text;
        auto listing = readListing(bodyOf(answer));
        EXPECT_TRUE(listing.parsed) << answer.text;
        EXPECT_EQ(listing.errorCode, "") << answer.text;
        return listing;
    }

    test::IndexServer server{onStore()};
    std::string aliceKey;
    std::string bobKey;
};

TARVIK_ON_EVERY_STORE(IndexdNewznab);

// t=caps answers without any apikey.
TEST_P(IndexdNewznab, CapsNameTheSearchParametersWithoutAKey) {
    auto answer = api("t=caps");
    ASSERT_EQ(answer.status, 200);
    pugi::xml_document caps;
    ASSERT_TRUE(caps.load_string(bodyOf(answer).c_str()));
    auto searching = caps.child("caps").child("searching");
    EXPECT_STREQ(searching.child("search").attribute("available").value(), "yes");
    std::string params = searching.child("search").attribute("supportedParams").value();
    // Wrapping both the list and the name in commas makes each name match only as a whole entry,
    // never as part of another one.
    for (const char* p : {"q", "group", "cat", "maxage", "offset", "limit"})
        EXPECT_NE(("," + params + ",").find(std::string(",") + p + ","), std::string::npos) << params;
    EXPECT_STREQ(searching.child("tv-search").attribute("available").value(), "no");
    // The limits element names 500, and the only category listed first is 8000. The cat filter
    // test relies on that category.
    EXPECT_EQ(caps.child("caps").child("limits").attribute("max").as_int(), 500);
    EXPECT_EQ(caps.child("caps").child("categories").child("category").attribute("id").as_int(), 8000);

    // The JSON form lists the same parameters, in this exact order.
    auto json = api("t=caps&o=json");
    EXPECT_NE(bodyOf(json).find("\"supportedParams\":\"q,group,cat,maxage,offset,limit\""), std::string::npos)
        << json.text;
}

TEST_P(IndexdNewznab, AnNzbAddedIsOneReleaseAndItsNzbHoldsEverySegment) {
    // Two files of one post. The size checked below is 3*700 + 300 = 2400 bytes over 2 files.
    auto parts = file("[1/2] - \"Holiday.Pictures.part1.rar\" yEnc (1/3)", 1700000000, 3, 700, "hp1");
    auto repair = file("[2/2] - \"Holiday.Pictures.vol0+1.par2\" yEnc (1/1)", 1700000060, 1, 300, "hp2");
    // The second file lies in another group. The release reports its first file's group.
    repair.groups = {"alt.binaries.other"};
    server.addNzb(test::MakeNzb({parts, repair}));

    auto listing = search("q=holiday", aliceKey);
    ASSERT_EQ(listing.items.size(), 1u);
    const auto& item = listing.items[0];
    // The title is the file name common to both subjects with ".part1.rar" and ".vol0+1.par2"
    // taken off.
    EXPECT_EQ(item.title, "Holiday.Pictures");
    EXPECT_EQ(item.attrs.at("size"), std::to_string(3 * 700 + 300));
    EXPECT_EQ(item.attrs.at("files"), "2");
    EXPECT_EQ(item.attrs.at("group"), "alt.binaries.test"); // its first file's
    EXPECT_EQ(item.attrs.at("completion"), "100");
    EXPECT_EQ(item.pubDate, "Tue, 14 Nov 2023 22:13:20 +0000");
    EXPECT_EQ(listing.total, 1);
    // The link fetches the NZB with the caller's own key.
    EXPECT_EQ(item.link, "http://127.0.0.1:" + std::to_string(server.port()) + "/api?t=get&id=" + item.guid +
                             "&apikey=" + aliceKey);

    // The NZB that t=get returns must give back every file and segment exactly as added.
    auto got = api("t=get&id=" + item.guid + "&apikey=" + aliceKey);
    ASSERT_EQ(got.status, 200) << got.text;
    EXPECT_TRUE(got.hasHeader("Content-Type: application/x-nzb")) << got.text;
    pugi::xml_document nzb;
    ASSERT_TRUE(nzb.load_string(bodyOf(got).c_str()));
    std::vector<NzbFileSpec> read;
    for (auto f : nzb.child("nzb").children("file")) {
        NzbFileSpec parsed;
        parsed.subject = f.attribute("subject").value();
        parsed.poster = f.attribute("poster").value();
        parsed.date = f.attribute("date").as_llong();
        // A fresh spec carries default groups. Clearing them leaves only the groups that the NZB
        // lists.
        parsed.groups.clear();
        for (auto g : f.child("groups").children("group"))
            parsed.groups.push_back(g.child_value());
        for (auto s : f.child("segments").children("segment"))
            parsed.segments.push_back(
                {s.attribute("number").as_int(), s.attribute("bytes").as_int(), s.child_value()});
        read.push_back(parsed);
    }
    ASSERT_EQ(read.size(), 2u);
    // The files must come back in the order they were added, parts first and then the repair file.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& want = i == 0 ? parts : repair;
        EXPECT_EQ(read[i].subject, want.subject);
        EXPECT_EQ(read[i].poster, want.poster);
        EXPECT_EQ(read[i].date, want.date);
        EXPECT_EQ(read[i].groups, want.groups);
        ASSERT_EQ(read[i].segments.size(), want.segments.size());
        for (std::size_t k = 0; k < want.segments.size(); ++k) {
            EXPECT_EQ(read[i].segments[k].number, want.segments[k].number);
            EXPECT_EQ(read[i].segments[k].bytes, want.segments[k].bytes);
            EXPECT_EQ(read[i].segments[k].messageId, want.segments[k].messageId);
        }
    }
}

// Keys are kept only in a form that does not contain them, are shown once, and each opens only its
// own account.
TEST_P(IndexdNewznab, KeysAreStoredAsDigestsAndOpenOnlyTheirOwnAccount) {
    server.addNzb(test::MakeNzb({file("\"keyed.bin\" yEnc (1/1)", 1700000000, 1, 10, "k")}));
    EXPECT_EQ(search("q=keyed", aliceKey).items.size(), 1u);
    EXPECT_NE(aliceKey, bobKey);

    // The index file holds neither key.
    auto bytes = server.storedBytes();
    // storedBytes is the raw index file. Neither 32-digit key may appear in it as text.
    EXPECT_EQ(bytes.find(aliceKey), std::string::npos);
    EXPECT_EQ(bytes.find(bobKey), std::string::npos);
    // A key is shown once; asking again shows nothing.
    auto again = server.run({"api-key", "alice"});
    // Without --renew a second api-key run fails and does not print the existing key again.
    EXPECT_NE(again.exitCode, 0);
    EXPECT_EQ(again.out.find(aliceKey), std::string::npos);

    const std::string renewed = makeKey("alice", true);
    // An uppercase copy of the renewed key. The cases expect it to be accepted as the same key.
    std::string upper = renewed;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string altered = renewed;
    // Position 5 is set to '1' if it was '0' and to '0' otherwise, so `altered` always differs
    // from `renewed` in exactly one digit.
    altered[5] = altered[5] == '0' ? '1' : '0';
    const struct {
        std::string query;
        std::string code;
    } cases[] = {
        {"t=search&apikey=" + renewed, ""},
        {"t=search&apikey=" + upper, ""}, // the same key
        {"t=search&apikey=" + bobKey, ""},
        {"t=search&apikey=" + aliceKey, "100"}, // replaced by --renew
        {"t=search&apikey=" + altered, "100"},
        {"t=search&apikey=" + renewed.substr(0, 31), "100"},
        {"t=search&apikey=" + renewed + "0", "100"},
        {"t=search&apikey=" + renewed + "&apikey=" + bobKey, "100"},
        {"t=search&apikey=", "100"},
        {"t=search", "200"},
        {"t=get&id=1", "200"},
    };
    int source = 20;
    for (const auto& c : cases) {
        // Each from an address of its own: these failures are not what is tested here.
        auto answer = api(c.query, "127.0.0." + std::to_string(source++));
        // A newznab error is an HTTP 200 whose body carries the code: 100 for a key that does not
        // open any account, 200 for a missing key.
        EXPECT_EQ(answer.status, 200) << c.query << "\n" << answer.text;
        EXPECT_EQ(errorCodeOf(answer), c.code) << c.query << "\n" << answer.text;
    }
    // Keys never reach the request log.
    EXPECT_EQ(server.log().find(renewed), std::string::npos);
    EXPECT_EQ(server.log().find(bobKey), std::string::npos);

    // An account that goes takes its key along.
    server.removeUser("bob");
    // Removing bob makes his key answer 100. Adding the name back does not bring the old key back.
    EXPECT_EQ(errorCodeOf(api("t=search&apikey=" + bobKey, "127.0.0.40")), "100");
    server.addUser("bob", "pw");
    EXPECT_EQ(errorCodeOf(api("t=search&apikey=" + bobKey, "127.0.0.41")), "100");
}

// Suspension refuses both API keys (code 101) and Basic logins, even a login remembered before. It
// touches only the suspended account, and resume-user restores both forms of access.
TEST_P(IndexdNewznab, ASuspendedAccountGets101AndNoLoginUntilResumed) {
    const std::string basic = "GET /members/msgsearch.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Authorization: Basic YWxpY2U6cHc=\r\n\r\n"; // alice:pw
    // A successful Basic login first, so the 401 after suspension shows that a remembered login is
    // refused too.
    ASSERT_EQ(test::SendRaw(server.port(), basic).status, 200);            // remembered from now on
    ASSERT_EQ(server.run({"suspend-user", "alice"}).exitCode, 0);
    // Suspending a name with no account must fail.
    EXPECT_NE(server.run({"suspend-user", "nobody"}).exitCode, 0);
    auto answer = api("t=search&apikey=" + aliceKey);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(errorCodeOf(answer), "101") << answer.text;
    EXPECT_EQ(errorCodeOf(api("t=get&id=1&apikey=" + aliceKey)), "101");
    EXPECT_EQ(test::SendRaw(server.port(), basic).status, 401);
    // bob's key still opens his account during alice's suspension.
    EXPECT_EQ(errorCodeOf(api("t=search&apikey=" + bobKey)), "");
    ASSERT_EQ(server.run({"resume-user", "alice"}).exitCode, 0);
    EXPECT_EQ(errorCodeOf(api("t=search&apikey=" + aliceKey)), "");
    EXPECT_EQ(test::SendRaw(server.port(), basic).status, 200);
}

// Wrong API keys spend the same per-address budget as wrong passwords. Once it is spent, the
// address is refused at once with a 429, even for a right key.
TEST_P(IndexdNewznab, WrongKeysTakeFromTheFailedLoginBudgetOfTheAddress) {
    const std::string guesser = "127.0.0.3";
    int refusedAt = 0;
    // The loop stops at the first 429, or after 12 tries if none comes.
    for (int i = 1; i <= 12 && refusedAt == 0; ++i) {
        std::string guess(32, 'a');
        // Guesses 1 to 10 start with the digits 1 to 9 and then 0, so those ten are different
        // wrong keys of the right length.
        guess[0] = static_cast<char>('0' + i % 10);
        auto answer = api("t=search&apikey=" + guess, guesser);
        if (answer.status == 429) {
            refusedAt = i;
            EXPECT_TRUE(std::regex_search(answer.text, std::regex("\r\nRetry-After: [1-9][0-9]*\r\n")))
                << answer.text;
            EXPECT_EQ(errorCodeOf(answer), "429") << answer.text;
        } else {
            EXPECT_EQ(errorCodeOf(answer), "100") << answer.text;
        }
    }
    // Ten wrong keys answer 100, and the eleventh gets the 429.
    EXPECT_EQ(refusedAt, 11); // the budget holds ten
    // Over its budget the address learns nothing, not even of a right key; others are served.
    EXPECT_EQ(api("t=search&apikey=" + aliceKey, guesser).status, 429);
    // Another address is still served with the same right key.
    EXPECT_EQ(errorCodeOf(api("t=search&apikey=" + aliceKey, "127.0.0.4")), "");
    // The same budget as the passwords: a Basic login from the address is held back as well.
    auto login = test::SendRawFrom(guesser, server.port(),
                                   "GET /members/msgsearch.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                   "Authorization: Basic YWxpY2U6cHc=\r\n\r\n");
    // A Basic login with the right password from the spent address is held back as well.
    EXPECT_EQ(login.status, 429) << login.text;
}

// Query text is taken only as words to match. Per the cases, quotes, '+', '-', '*' and '^' around
// words are passed over. Tokens with field or boolean syntax find nothing, and queries of
// punctuation alone find nothing, without error.
TEST_P(IndexdNewznab, SearchTermsAreDataNeverQuerySyntax) {
    server.addNzb(test::MakeNzb({file("\"Show.Name.S01E01.720p.mkv\" yEnc (1/1)", 1700000000, 1, 10, "s")}));
    const struct {
        std::string q;
        std::size_t found;
    } cases[] = {
        {"show +s01e01", 1},
        {"\"show name\"", 1},
        {"show*", 1},
        {"show -s01e01", 1},
        {"subject:show", 0},
        {"{subject}: show", 0},
        {"(show OR nothing)", 0},
        {"show AND", 0},
        {"NEAR(show name)", 0},
        {"show NOT name", 0},
        {"^show", 1},
        {"\"", 0},
        {"+", 0},
        {"*", 0},
        {"(", 0},
        {"show\"name", 1},
        {"'show'", 1},
        {"s01e01 720p", 1},
    };
    for (const auto& c : cases) {
        // urlEncoded keeps spaces, quotes and '+' from being read as query-string syntax on the
        // way to the service.
        auto listing = search("q=" + urlEncoded(c.q), aliceKey);
        EXPECT_EQ(listing.items.size(), c.found) << c.q;
    }
    // The service is still there and still finds.
    EXPECT_EQ(search("q=show", aliceKey).items.size(), 1u);
}

TEST_P(IndexdNewznab, ParametersPageAndFilterTheReleases) {
    // Dates are taken relative to the wall clock, so the maxage filter has a known outcome.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::vector<std::string> names;
    // set0 is 1 hour old and set3 is 4 hours old. set4 is moved to 40 days old and to its own
    // group, so it alone falls outside maxage=30 and alone matches that group.
    for (int i = 0; i < 5; ++i) {
        auto f = file("\"paged.set" + std::to_string(i) + ".bin\" yEnc (1/1)", now - 3600 * (i + 1), 1, 10,
                      "p" + std::to_string(i));
        if (i == 4) {
            f.date = now - 40 * 86400;
            f.groups = {"alt.binaries.old"};
        }
        server.addNzb(test::MakeNzb({f}));
    }
    auto titles = [](const Listing& l) {
        std::vector<std::string> t;
        for (const auto& item : l.items)
            t.push_back(item.title);
        return t;
    };
    // Releases come newest first. offset 1 with limit 2 skips set0 and returns set1 and set2,
    // while total still counts all 5 matches.
    auto page = search("q=paged&limit=2&offset=1", aliceKey);
    EXPECT_EQ(page.total, 5);
    EXPECT_EQ(page.offset, 1);
    EXPECT_EQ(titles(page), (std::vector<std::string>{"paged.set1", "paged.set2"}));
    EXPECT_EQ(search("q=paged&maxage=30", aliceKey).total, 4);
    EXPECT_EQ(titles(search("q=paged&group=alt.binaries.old", aliceKey)),
              (std::vector<std::string>{"paged.set4"}));
    // Only the list that includes 8000, the category that caps names, matches these releases.
    EXPECT_EQ(search("q=paged&cat=2000,5000", aliceKey).items.size(), 0u);
    EXPECT_EQ(search("q=paged&cat=5000,8000", aliceKey).items.size(), 5u);
    // No words: the newest releases, as a downloader's feed asks.
    EXPECT_EQ(titles(search("limit=1", aliceKey)), (std::vector<std::string>{"paged.set0"}));
    // A limit above the 500 that caps names is accepted and still returns all 5 matches.
    EXPECT_EQ(search("q=paged&limit=100000", aliceKey).items.size(), 5u);
}

// Each malformed or unanswerable request gets an HTTP 200 with a newznab code. 200 is for a
// missing parameter, 201 for a bad or repeated one, 202 for an unknown function, 203 for an
// unsupported one and 300 for an id with no release.
TEST_P(IndexdNewznab, RequestsThatCannotBeAnsweredGetNewznabsErrorCodes) {
    const std::string key = "&apikey=" + aliceKey;
    const struct {
        std::string query;
        std::string code;
    } cases[] = {
        {"", "200"},
        {"t=nothing" + key, "202"},
        {"t=tvsearch&q=x" + key, "203"},
        {"t=movie" + key, "203"},
        {"t=search&t=caps" + key, "201"},
        {"t=search&limit=ten" + key, "201"},
        {"t=search&limit=-1" + key, "201"},
        {"t=search&offset=99999999999" + key, "201"},
        {"t=search&maxage=1d" + key, "201"},
        {"t=search&cat=movies" + key, "201"},
        {"t=search&cat=2000,,5000" + key, "201"},
        {"t=search&group=a%20b" + key, "201"},
        {"t=search&q=" + std::string(600, 'x') + key, "201"},
        {"t=search&q=a%01b" + key, "201"},
        {"t=search&q=x&q=y" + key, "201"},
        {"t=search&o=html" + key, "201"},
        {"t=get" + key, "200"},
        {"t=get&id=abc" + key, "201"},
        {"t=get&id=99999" + key, "300"},
        {"t=get&id=-1" + key, "201"},
    };
    // Every case, however malformed, answers HTTP 200. Only the body's <error> code tells them
    // apart.
    for (const auto& c : cases) {
        auto answer = api(c.query);
        EXPECT_EQ(answer.status, 200) << c.query << "\n" << answer.text;
        EXPECT_EQ(errorCodeOf(answer), c.code) << c.query << "\n" << answer.text;
    }
    // With o=json the error takes the form {"error":{"@attributes":{"code":...}}}.
    auto json = api("t=get&o=json" + key);
    EXPECT_NE(bodyOf(json).find("{\"error\":{\"@attributes\":{\"code\":\"200\""), std::string::npos)
        << json.text;
}

// An account's daily NZB limit refuses further fetches with a 429 and a Retry-After of at most a
// day. It leaves searching and other accounts alone, and "none" lifts it.
TEST_P(IndexdNewznab, ADailyLimitOfNzbsAnswers429WithRetryAfter) {
    auto ids = server.addNzb(test::MakeNzb({file("\"limited.bin\" yEnc (1/1)", 1700000000, 1, 10, "l")}));
    auto id = search("q=limited", aliceKey).items.at(0).guid;
    // A limit of 2 for alice. Setting a limit for an unknown account must fail.
    ASSERT_EQ(server.run({"nzb-limit", "alice", "2"}).exitCode, 0);
    EXPECT_NE(server.run({"nzb-limit", "nobody", "2"}).exitCode, 0);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(
            api("t=get&id=" + id + "&apikey=" + aliceKey).hasHeader("Content-Type: application/x-nzb"));
    // The third fetch of the day is over the limit of 2.
    auto refused = api("t=get&id=" + id + "&apikey=" + aliceKey);
    EXPECT_EQ(refused.status, 429) << refused.text;
    EXPECT_EQ(errorCodeOf(refused), "429");
    std::smatch retry;
    ASSERT_TRUE(std::regex_search(refused.text, retry, std::regex("\r\nRetry-After: ([0-9]+)\r\n")))
        << refused.text;
    EXPECT_GE(std::stoll(retry[1]), 1);
    // 86400 seconds is one day, the longest the limit can hold a fetch back.
    EXPECT_LE(std::stoll(retry[1]), 86400);
    // Searching goes on, and the limit is the account's own.
    EXPECT_EQ(search("q=limited", aliceKey).items.size(), 1u);
    // bob has no limit set, so his fetch is answered.
    EXPECT_EQ(api("t=get&id=" + id + "&apikey=" + bobKey).status, 200);
    ASSERT_EQ(server.run({"nzb-limit", "alice", "none"}).exitCode, 0);
    EXPECT_EQ(api("t=get&id=" + id + "&apikey=" + aliceKey).status, 200);
}

// In JSON the subject's quote and backslash are escaped while '<', '>' and '&' stay literal. The
// XML form gives the same title back once parsed.
TEST_P(IndexdNewznab, JsonAnswersEscapeWhatTheSubjectsHold) {
    server.addNzb(test::MakeNzb({file("Odd \"name\\ </x>& yEnc (1/1)", 1700000000, 1, 10, "j")}));
    auto answer = api("t=search&o=json&q=odd&apikey=" + aliceKey);
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.hasHeader("Content-Type: application/json; charset=utf-8")) << answer.text;
    auto body = bodyOf(answer);
    // The title is the subject without its " yEnc (1/1)" counter.
    EXPECT_NE(body.find("\"title\":\"Odd \\\"name\\\\ </x>&\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"response\":{\"@attributes\":{\"offset\":\"0\",\"total\":\"1\"}}"),
              std::string::npos)
        << body;
    auto xml = readListing(bodyOf(api("t=search&q=odd&apikey=" + aliceKey)));
    ASSERT_EQ(xml.items.size(), 1u);
    EXPECT_EQ(xml.items[0].title, "Odd \"name\\ </x>&");
}

// An index file with the release, key and limit tables and columns dropped must still take api-key
// and nzb-limit. Its existing files must end up grouped into one release.
TEST(IndexdNewznabUpgrade, AnIndexFileOfAnEarlierReleaseGetsReleasesAndKeys) {
    test::TempDir folder;
    const auto index = folder.path() / "index.db";
    // Runs the built program on the temporary index file, with --db put before the given
    // arguments. Every run must exit 0.
    auto indexd = [&](std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {"--db", index.string()});
        auto result = test::RunProgram(test::BuiltProgram("src/tarvik-indexd"), args, input);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result;
    };
    // The password "pw" is given on standard input, with "-" as the password argument.
    indexd({"add-user", "alice", "-"}, "pw\n");
    auto nzb = folder.write(
        "set.nzb",
        test::MakeNzb({file("[1/2] - \"Upgrade.Set.part1.rar\" yEnc (1/1)", 1700000000, 1, 10, "u1"),
                       file("[2/2] - \"Upgrade.Set.part2.rar\" yEnc (1/1)", 1700000100, 1, 10, "u2")}));
    indexd({"add-nzb", nzb.string()});
    // As a release before releases and keys left it.
    changeIndexFile(
        index,
        "DROP TABLE schema_version; DROP INDEX files_by_release; ALTER TABLE files DROP COLUMN release_id; "
        "DROP TABLE releases; DROP TABLE api_keys; DROP TABLE nzb_counts; "
        "ALTER TABLE accounts DROP COLUMN daily_nzbs; ALTER TABLE accounts DROP COLUMN suspended;");
    // Making a key needs the key table, so this run shows the file was brought up to the current
    // layout.
    auto made = indexd({"api-key", "alice"});
    EXPECT_TRUE(std::regex_match(made.out, std::regex("[0-9a-f]{32}\n"))) << made.out;
    // Setting a limit needs the accounts' daily-limit column that was dropped above.
    indexd({"nzb-limit", "alice", "3"});

    sqlite3* db = nullptr;
    // The file is read directly. Both files must carry one shared release id, and the release must
    // be named after their common file name.
    ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT count(DISTINCT release_id), count(*), "
                                 "(SELECT name FROM releases LIMIT 1) FROM files",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 1);
    EXPECT_EQ(sqlite3_column_int(statement, 1), 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)), "Upgrade.Set");
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// The header scan's files of one post become one release: same poster, same subject without the
// counters and the file's own name, posted within a day.
using IndexdNewznabScan = test::OnEveryStore;
TARVIK_ON_EVERY_STORE(IndexdNewznabScan);

// Headers scanned from a news server are grouped into releases by poster, by subject without
// counters and file name, and by time. Completeness is the share of segments seen, and a rescan
// after articles expire drops what they held.
TEST_P(IndexdNewznabScan, TheFilesOfOnePostAreOneReleaseWithItsCompleteness) {
    test::IndexServer service(onStore());
    service.addUser("alice", "pw");
    auto made = service.run({"api-key", "alice"});
    // The key is the first 32 characters of the api-key output.
    const auto key = made.out.substr(0, 32);
    test::NntpTestServer news;
    const std::string group = "alt.binaries.scan";
    // Adds one overview line with tab-separated subject, from, date, message id <tN@x>, empty
    // references, 1000 bytes and 10 lines.
    auto overview = [&](int n, const std::string& subject, const std::string& from, const std::string& date) {
        news.addOverview(
            group, n, subject + "\t" + from + "\t" + date + "\t<t" + std::to_string(n) + "@x>\t\t1000\t10\t");
    };
    const std::string a = "poster <a@example>";
    const std::string day = "Sun, 13 Dec 2026 12:00:00 +0000";
    // Articles 1 to 4 come from one poster within two minutes. That is 3 files with 4 of their 5
    // segments, and 4 * 1000 = 4000 bytes.
    overview(1, "[1/3] - \"Trip.Photos.part1.rar\" yEnc (1/2)", a, day);
    overview(2, "[1/3] - \"Trip.Photos.part1.rar\" yEnc (2/2)", a, day);
    overview(3, "[2/3] - \"Trip.Photos.part2.rar\" yEnc (1/2)", a, "Sun, 13 Dec 2026 12:01:00 +0000");
    overview(4, "[3/3] - \"Trip.Photos.par2\" yEnc (1/1)", a, "Sun, 13 Dec 2026 12:02:00 +0000");
    // Same subject but another poster, so it becomes a release of its own.
    overview(5, "[1/3] - \"Trip.Photos.part1.rar\" yEnc (1/1)", "other <b@example>", day);
    // Same poster, but three days later, so it becomes a separate release with 1 of 3 segments,
    // which is 33 percent.
    overview(6, "[1/3] - \"Trip.Photos.part1.rar\" yEnc (1/3)", a, "Wed, 16 Dec 2026 12:00:00 +0000");
    auto scanned = service.run({"scan", "--server", news.host() + ":" + std::to_string(news.port()), group});
    ASSERT_EQ(scanned.exitCode, 0) << scanned.out << scanned.err;

    auto answer = test::SendRaw(service.port(), "GET /api?t=search&q=trip&apikey=" + key +
                                                    " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto listing = readListing(bodyOf(answer));
    // The three releases are the post, the other poster's file and the later repost.
    ASSERT_EQ(listing.items.size(), 3u) << answer.text;
    // Newest first: the repost three days later, then the two of the 13th.
    EXPECT_EQ(listing.items[0].attrs.at("files"), "1");
    EXPECT_EQ(listing.items[0].attrs.at("completion"), "33");
    std::map<std::string, Item> byPoster;
    // The order of the two releases from the same moment is not fixed, so they are told apart by
    // poster.
    for (std::size_t i = 1; i < 3; ++i)
        byPoster[listing.items[i].attrs.at("poster")] = listing.items[i];
    ASSERT_EQ(byPoster.size(), 2u);
    const auto& post = byPoster.at(a);
    EXPECT_EQ(post.title, "Trip.Photos");
    EXPECT_EQ(post.attrs.at("files"), "3");
    EXPECT_EQ(post.attrs.at("size"), "4000");
    EXPECT_EQ(post.attrs.at("completion"), "80"); // 4 of 5 segments
    EXPECT_EQ(post.attrs.at("group"), group);
    EXPECT_EQ(post.pubDate, day);
    EXPECT_EQ(byPoster.at("other <b@example>").attrs.at("files"), "1");

    // The server lets the post's articles go: the release goes with its files.
    news.expireOverview(group, 5);
    ASSERT_EQ(
        service.run({"scan", "--server", news.host() + ":" + std::to_string(news.port()), group}).exitCode,
        0);
    auto after = test::SendRaw(service.port(), "GET /api?t=search&apikey=" + key +
                                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(readListing(bodyOf(after)).items.size(), 2u) << after.text;
    auto gone = test::SendRaw(service.port(), "GET /api?t=get&id=" + post.guid + "&apikey=" + key +
                                                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(errorCodeOf(gone), "300") << gone.text;
}

} // namespace
} // namespace tarvik

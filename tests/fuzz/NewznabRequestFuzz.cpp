// The newznab requests of the index service (/api): the input is the query string of a request,
// answered against a small index with one account, its key and a release. Every answer must be a
// well-formed XML document, valid JSON or an NZB, and no parameter may make the database fail
// (search words reaching the full-text syntax would).
#include "indexd/ApiKeys.h"
#include "indexd/NewznabRoutes.h"
#include "indexd/store/SqliteStore.h"

#include <pugixml.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace tarvik::indexd;

namespace {

// The key the seeds carry, so that the fuzzer starts past the key check.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Gives the value of one hex digit of either case, or -1 for any other character, so callers test
// for `>= 0` before using it; 'B' gives 11 and 'g' gives -1.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// As the HTTP library decodes a query component: "%XX" and "+".
std::string decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" is decoded only when two more characters follow and both are hex digits; "%41"
        // gives 4*16+1 = 65, which is 'A', while a "%4" at the end or a "%zz" is kept as it
        // stands.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            // Steps over the two hex digits; the loop's own ++i then moves past the second one.
            i += 2;
        } else {
            // Only a literal '+' becomes a space; a decoded "%2B" stays a plus, because decoded
            // bytes are never looked at again.
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// Splits the query on '&' and decodes each name and value apart, so an encoded "&" or "=" stays
// inside its pair. Empty pieces are dropped, and a pair without "=" gets an empty value:
// "t=search&q=a+b&&x" gives (t, search), (q, "a b"), (x, "").
ApiRequest requestOf(std::string_view query) {
    ApiRequest request;
    request.address = "192.0.2.1";
    request.base = "http://127.0.0.1:8119";
    std::size_t start = 0;
    // Uses `<=` so that the empty piece after a trailing '&' is still visited, then dropped as
    // empty; the loop ends through the break once no '&' is left.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        auto pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // With no "=", the substr up to npos takes the whole pair as the name.
        auto equals = pair.find('=');
        if (!pair.empty())
            request.params.emplace_back(decoded(pair.substr(0, equals)),
                                        equals == std::string_view::npos ? std::string()
                                                                         : decoded(pair.substr(equals + 1)));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return request;
}

// A strict reader of one JSON value; true when `text` is exactly one.
class JsonCheck {
public:
    // Reads only objects, arrays and strings: a number, true, false or null is refused, because
    // value() reads anything that is not a container as a string.
    explicit JsonCheck(std::string_view text) : text_(text) {}
    // Whitespace is allowed around the value, but any other byte after it fails, so `"a" "b"` is
    // refused.
    bool valid() {
        space();
        if (!value(0))
            return false;
        space();
        return at_ == text_.size();
    }

private:
    bool value(int depth) {
        // Nesting deeper than 64 containers is refused, which bounds the recursion for deeply
        // nested input.
        if (depth > 64 || at_ >= text_.size())
            return false;
        char c = text_[at_];
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at_;
            space();
            // An empty `{}` or `[]` is accepted at once, before any member is required.
            if (peek(close))
                return ++at_, true;
            while (true) {
                // In an object, each member begins with a string key and a colon before its value.
                if (c == '{') {
                    if (!string())
                        return false;
                    space();
                    if (!peek(':'))
                        return false;
                    ++at_;
                    space();
                }
                if (!value(depth + 1))
                    return false;
                space();
                if (peek(close))
                    return ++at_, true;
                // After each element only the closing bracket or a comma may follow; a trailing
                // comma such as `["a",]` fails, because the next value() reaches ']' and string()
                // refuses it.
                if (!peek(','))
                    return false;
                ++at_;
                space();
            }
        }
        return string();
    }
    bool string() {
        if (!peek('"'))
            return false;
        ++at_;
        while (at_ < text_.size()) {
            auto b = static_cast<unsigned char>(text_[at_]);
            // Raw bytes below 0x20 are refused inside strings, while bytes from 0x80 up pass
            // without any UTF-8 check.
            if (b < 0x20)
                return false;
            if (b == '"')
                return ++at_, true;
            if (b == '\\') {
                if (++at_ >= text_.size())
                    return false;
                char e = text_[at_];
                if (e == 'u') {
                    for (int k = 1; k <= 4; ++k)
                        if (at_ + k >= text_.size() || hexValue(text_[at_ + k]) < 0)
                            return false;
                    // Leaves at_ on the last of the four hex digits; the ++at_ below then steps
                    // past it.
                    at_ += 4;
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            }
            ++at_;
        }
        // Reaching the end of the text before a closing quote fails.
        return false;
    }
    bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
    void space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }

    std::string_view text_;
    // Offset of the next unread byte; it only ever moves forward.
    std::size_t at_ = 0;
};

// Built once and shared by every run: a database in a fresh temporary folder holding one account,
// its key digest, one posted file of two segments and its release, plus the two throttles and the
// routes.
struct Service {
    Service() {
        // mkdtemp fills in the X's of this buffer in place; no run can go on without the folder,
        // so a failure aborts.
        char folder[] = "/tmp/fuzz-newznab-XXXXXX";
        if (!::mkdtemp(folder))
            std::abort();
        path = std::filesystem::path(folder) / "index.db";
        database = std::make_unique<SqliteStore>(path);
        database->PutAccount("alice", "unused");
        database->SetApiKeyDigest("alice", ApiKeyDigest(kKey));
        // A very high daily NZB limit, so that many runs fetching NZBs stay under it.
        database->SetDailyNzbLimit("alice", 1000000000);
        PostedFile file;
        file.subject = "[1/1] - \"Fuzz.Release.part1.rar\" yEnc (1/2)";
        file.poster = "poster <p@example>";
        file.posted = 1700000000;
        file.group = "alt.binaries.test";
        file.segments = {{1, 1000, "a1@example"}, {2, 500, "a2@example"}};
        database->AddFile(file, ReleaseOfPost(file.poster, file.subject));
        // Wide budgets: the key check is tried, not the throttle's arithmetic.
        ThrottleLimits wide{1000000000, std::chrono::milliseconds(1), 16};
        addresses = std::make_unique<FailedLoginThrottle>(wide);
        whole = std::make_unique<FailedLoginThrottle>(wide, FailedLoginThrottle::Clock::now,
                                                      FailureHolder::Service);
        // The routes get a clock that always returns the same value, so answers do not depend on
        // when a run happens.
        routes = std::make_unique<NewznabRoutes>(*database, NewznabLimits{500, 100}, *addresses, *whole,
                                                 [] { return std::int64_t{1800000000}; });
    }
    // Removes the whole temporary folder, which is the parent of the database file.
    ~Service() { std::filesystem::remove_all(path.parent_path()); }

    std::filesystem::path path;
    std::unique_ptr<IndexStore> database;
    std::unique_ptr<FailedLoginThrottle> addresses;
    std::unique_ptr<FailedLoginThrottle> whole;
    // Declared last, so it is destroyed first, before the throttles and the store it holds
    // references to.
    std::unique_ptr<NewznabRoutes> routes;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A static, so the database is built once per process and any state the throttles or the store
    // keep carries from one run into the next.
    static Service service;
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    ApiAnswer answer;
    try {
        // Any exception that escapes the routes fails the run.
        answer = service.routes->Answer(requestOf(query));
    } catch (...) {
        std::abort();
    }
    // Any status other than 200 or 429 aborts.
    if (answer.status != 200 && answer.status != 429)
        std::abort();
    // A JSON content type is checked with JsonCheck; every other answer, an NZB included, must
    // load as XML and have a root element.
    if (answer.contentType.starts_with("application/json")) {
        if (!JsonCheck(answer.body).valid())
            std::abort();
    } else {
        pugi::xml_document document;
        if (!document.load_buffer(answer.body.data(), answer.body.size()) || !document.document_element())
            std::abort();
    }
    return 0;
}

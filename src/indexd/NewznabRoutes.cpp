/*
 * Answers the newznab API. Answer reads the output format and the function, and serves caps and
 * refused functions without a key. For search and get, it first checks the address's failed-login
 * throttle, then the API key, charging both throttles when the key fails. search turns the request
 * parameters into a ReleaseQuery bounded by the configured result limits and renders the matching
 * page. get looks up one release, counts it against the account's daily NZB allowance and sends it
 * as an NZB attachment. Every refusal is a newznab error document in the format asked for, with
 * status 200 except the 429 of a limit.
 */
#include "indexd/NewznabRoutes.h"

#include "indexd/ApiKeys.h"
#include "indexd/NewznabAnswers.h"
#include "indexd/NzbReader.h"
#include "indexd/SearchQuery.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace tarvik::indexd {
namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
// Nine digits keep every accepted number below one billion, so stoll cannot overflow and later
// products, such as days times seconds, stay well inside 64 bits.
constexpr std::size_t kMaxNumberDigits = 9;
constexpr std::int64_t kMaxAgeDays = 100000;
constexpr std::int64_t kMaxOffset = 1000000;

// A parameter that is absent, given once, or given more than once (which is refused: two values
// of one parameter say two things).
struct Param {
    bool present = false;
    bool repeated = false;
    std::string value;
};

// Scans every pair so that a repeat is noticed; the value kept is the last one given.
Param param(const ApiRequest& request, const std::string& name) {
    Param found;
    for (const auto& [key, value] : request.params) {
        if (key != name)
            continue;
        found.repeated = found.present;
        found.present = true;
        found.value = value;
    }
    return found;
}

std::optional<std::int64_t> number(const std::string& text) {
    // Only plain decimal digits are accepted: "", "-1", "+5", " 5" and "1e3" are refused, and
    // "007" gives 7.
    if (text.empty() || text.size() > kMaxNumberDigits ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(text);
}

class Answers {
public:
    explicit Answers(AnswerFormat format) : format_(format) {}

    ApiAnswer error(int code, const std::string& description, int status = 200) const {
        ApiAnswer answer;
        // Clients read the error element of an answer with status 200; only the limits and a
        // failure of the service itself get a status of their own.
        answer.status = status;
        answer.contentType = contentType();
        answer.body = WriteApiError(code, description, format_);
        return answer;
    }
    ApiAnswer document(std::string body) const {
        ApiAnswer answer;
        answer.contentType = contentType();
        answer.body = std::move(body);
        return answer;
    }
    std::string contentType() const {
        return format_ == AnswerFormat::Json ? "application/json; charset=utf-8"
                                             : "application/rss+xml; charset=utf-8";
    }
    AnswerFormat format() const { return format_; }

private:
    AnswerFormat format_;
};

ApiAnswer limited(const Answers& answers, const std::string& description, std::int64_t retryAfter) {
    auto answer = answers.error(kLimitReached, description, 429);
    // Retry-After is at least one second, so a wait that rounds to zero still tells the client to
    // back off.
    answer.headers.emplace_back("Retry-After", std::to_string(std::max<std::int64_t>(retryAfter, 1)));
    return answer;
}

// A name for the NZB's file: letters, digits and ".-_ " of the release's name.
std::string fileNameOf(const std::string& name) {
    std::string out;
    // Non-ASCII bytes are replaced even where the locale counts them as letters, and no quote
    // survives, so the name fits inside the quoted filename of Content-Disposition. For example,
    // "A:B 1" gives "A_B 1".
    for (char c : name)
        out.push_back((std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) ||
                              c == '.' || c == '-' || c == '_' || c == ' '
                          ? c
                          : '_');
    // An empty name or a leading dot would give a nameless or hidden file, so an r goes in front:
    // "" gives "r.nzb" and ".x" gives "r.x.nzb".
    if (out.empty() || out.front() == '.')
        out.insert(out.begin(), 'r');
    // The name is cut to at most 200 characters before the extension is added.
    return out.substr(0, 200) + ".nzb";
}

} // namespace

// The routes hold references to the store and both throttles, which must outlive them. now is
// called for each search with maxage and for each get.
NewznabRoutes::NewznabRoutes(IndexStore& database, NewznabLimits limits, FailedLoginThrottle& addressFailures,
                             FailedLoginThrottle& serviceFailures, Now now)
    : database_(database), limits_(limits), addressFailures_(addressFailures),
      serviceFailures_(serviceFailures), now_(std::move(now)) {}

ApiAnswer NewznabRoutes::Answer(const ApiRequest& request) {
    // The format is settled first, so every later error comes in the format asked for, including
    // an error about o itself when o says json. Any other o value is answered in XML.
    auto output = param(request, "o");
    AnswerFormat format = AnswerFormat::Xml;
    if (output.present && output.value == "json")
        format = AnswerFormat::Json;
    Answers answers(format);
    if (output.repeated || (output.present && output.value != "json" && output.value != "xml"))
        return answers.error(kWrongParameter, "Incorrect parameter (o)");

    auto function = param(request, "t");
    if (!function.present)
        return answers.error(kMissingParameter, "Missing parameter (t)");
    if (function.repeated)
        return answers.error(kWrongParameter, "Incorrect parameter (t)");
    const auto& t = function.value;
    // caps and the functions not offered need no key, so a client can learn what the service does
    // before it has one.
    if (t == "caps") {
        CapsFigures figures{request.base, limits_.maxResults,
                            std::min(limits_.defaultResults, limits_.maxResults)};
        return answers.document(WriteCaps(figures, format));
    }
    if (t == "tvsearch" || t == "movie" || t == "music" || t == "book" || t == "details" || t == "getnfo" ||
        t == "register" || t == "cartdel" || t == "cartadd" || t == "comments" || t == "commentadd" ||
        t == "user")
        return answers.error(kFunctionNotAvailable, "Function not available");
    if (t != "search" && t != "get")
        return answers.error(kNoSuchFunction, "No such function");

    // The key: an address over its budget of failed logins learns nothing of it. A right key
    // costs no digest to check, so the service's budget, which bounds the digests, does not hold
    // right keys back.
    auto verdict = addressFailures_.Check(request.address);
    if (!verdict.admitted)
        return limited(answers, "Too many failed logins from this address", verdict.retryAfter.count());
    auto key = param(request, "apikey");
    if (!key.present)
        return answers.error(kMissingParameter, "Missing parameter (apikey)");
    std::optional<IndexStore::KeyHolder> account;
    // A repeated apikey, or one that does not have the shape of a key, is never looked up and
    // counts as a failed login, just like a wrong key.
    if (!key.repeated && LooksLikeApiKey(key.value))
        account = database_.AccountOfApiKey(ApiKeyDigest(key.value));
    if (!account) {
        // A failure charges both the address budget and the service-wide budget, whose key is
        // empty. If this failure used up the address's budget, the answer is already the 429.
        verdict = addressFailures_.Charge(request.address);
        serviceFailures_.Charge({});
        if (!verdict.admitted)
            return limited(answers, "Too many failed logins from this address", verdict.retryAfter.count());
        return answers.error(kWrongCredentials, "Incorrect user credentials");
    }
    // A suspended account is refused without charging either budget, since its key matched.
    if (account->suspended)
        return answers.error(kAccountSuspended, "Account suspended");
    // The key as sent is carried on into the NZB links of a search answer.
    Caller caller{account->account, key.value};
    return t == "search" ? search(request, caller) : get(request, caller);
}

ApiAnswer NewznabRoutes::search(const ApiRequest& request, const Caller& caller) {
    // Answer has already checked o, so here it is json, xml or absent.
    Answers answers(param(request, "o").value == "json" ? AnswerFormat::Json : AnswerFormat::Xml);
    for (const char* name : {"q", "group", "cat", "maxage", "offset", "limit"})
        if (param(request, name).repeated)
            return answers.error(kWrongParameter, std::string("Incorrect parameter (") + name + ")");

    ReleaseQuery query;
    // For example, with maxResults 100 and defaultResults 50: no limit gives 50, limit=0 gives 50,
    // and limit=500 gives 100.
    query.limit = std::min(limits_.defaultResults, limits_.maxResults);
    auto limit = param(request, "limit");
    if (limit.present && !limit.value.empty()) {
        auto n = number(limit.value);
        if (!n)
            return answers.error(kWrongParameter, "Incorrect parameter (limit)");
        // Beyond the most an answer holds, a client gets the most; 0 asks for the usual.
        if (*n > 0)
            query.limit = std::min<std::int64_t>(*n, limits_.maxResults);
    }
    auto offset = param(request, "offset");
    if (offset.present && !offset.value.empty()) {
        auto n = number(offset.value);
        // An offset above kMaxOffset is refused rather than clamped.
        if (!n || *n > kMaxOffset)
            return answers.error(kWrongParameter, "Incorrect parameter (offset)");
        query.offset = *n;
    }
    auto maxAge = param(request, "maxage");
    if (maxAge.present && !maxAge.value.empty()) {
        auto days = number(maxAge.value);
        if (!days || *days > kMaxAgeDays)
            return answers.error(kWrongParameter, "Incorrect parameter (maxage)");
        if (*days > 0)
            query.postedSince = std::max<std::int64_t>(now_() - *days * kSecondsPerDay, 1);
    }
    auto group = param(request, "group");
    if (group.present && !group.value.empty()) {
        if (!IsValidGroupName(group.value))
            return answers.error(kWrongParameter, "Incorrect parameter (group)");
        query.group = group.value;
    }
    // Every release sits under kOtherCategory and kMiscCategory. A cat list naming neither matches
    // nothing, while one naming either, among any others, searches as usual: "2000,8010" searches
    // and "2000" gives an empty page.
    bool inOurCategories = true;
    auto categories = param(request, "cat");
    if (categories.present && !categories.value.empty()) {
        inOurCategories = false;
        std::size_t start = 0;
        while (start <= categories.value.size()) {
            auto comma = categories.value.find(',', start);
            auto one = categories.value.substr(start, comma == std::string::npos ? std::string::npos
                                                                                 : comma - start);
            // Every piece must be a number, including an empty one between commas, so "8000,,8010"
            // is refused.
            auto id = number(one);
            if (!id)
                return answers.error(kWrongParameter, "Incorrect parameter (cat)");
            if (*id == kOtherCategory || *id == kMiscCategory)
                inOurCategories = true;
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    auto words = param(request, "q");
    bool nothingMatches = !inOurCategories;
    if (words.present && !words.value.empty()) {
        std::string why;
        auto built = BuildSearchQuery(words.value, why);
        if (!built)
            return answers.error(kWrongParameter, "Incorrect parameter (q): " + why);
        // Words of punctuation only match nothing, not everything.
        if (built->phrases.empty())
            nothingMatches = true;
        query.words = std::move(*built);
    }
    // When nothing can match, the store is not asked and the default page, with a total of 0, is
    // sent.
    ReleasePage page;
    try {
        if (!nothingMatches)
            page = database_.SearchReleases(query);
    } catch (const SearchTimedOut&) {
        // A search the store gives up on is reported with the not-available code instead of
        // failing the request.
        return answers.error(kFunctionNotAvailable,
                             "The search matched too much to answer in time: add words or use longer ones");
    }
    ReleaseListFigures figures{request.base, caller.key, query.offset};
    return answers.document(WriteReleaseList(figures, page, answers.format()));
}

ApiAnswer NewznabRoutes::get(const ApiRequest& request, const Caller& caller) {
    Answers answers(param(request, "o").value == "json" ? AnswerFormat::Json : AnswerFormat::Xml);
    auto idParam = param(request, "id");
    if (!idParam.present || idParam.value.empty())
        return answers.error(kMissingParameter, "Missing parameter (id)");
    // A repeated id is refused in the same way as a malformed one.
    auto id = idParam.repeated ? std::nullopt : number(idParam.value);
    if (!id)
        return answers.error(kWrongParameter, "Incorrect parameter (id)");
    auto release = database_.Release(*id);
    // An unknown id, or a release without files, is refused before TakeNzb, so it costs none of
    // the day's allowance.
    if (!release || release->files.empty())
        return answers.error(kNoSuchItem, "No such item");
    const std::int64_t now = now_();
    // Days are counted in UTC from 1970, the unit TakeNzb takes.
    const std::int64_t day = now / kSecondsPerDay;
    if (!database_.TakeNzb(caller.account, day))
        return limited(answers, "Download limit reached", (day + 1) * kSecondsPerDay - now);
    ApiAnswer answer;
    answer.contentType = "application/x-nzb";
    answer.body = WriteReleaseNzb(*release);
    answer.headers.emplace_back("Content-Disposition",
                                "attachment; filename=\"" + fileNameOf(release->name) + "\"");
    return answer;
}

} // namespace tarvik::indexd

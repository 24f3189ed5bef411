#include "indexd/store/PostgresStore.h"

#include "indexd/ApiKeys.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace tarvik::indexd {
namespace {

constexpr const char* kDefaultVersion = "1.0.0";
// Files posted this close in time to a release with their key join it; further apart, the same
// subject is a repost, a release of its own.
constexpr std::int64_t kReleaseWindowSeconds = 24 * 60 * 60;
// The first number of the two-number advisory locks the store takes, so that they name nothing
// another program on the same database locks.
constexpr int kUpgradeLock = 0x74610001;
constexpr int kReleaseLock = 0x74610002; // with the hash of the release's or file's key
constexpr int kScanLock = 0x74610003;    // with the scan source
constexpr int kUpgradeOnly = 0;
// The words of a subject that go into its index; positions beyond it are not kept anyway.
constexpr std::size_t kMostWords = 256;
// Longer words are cut there; the index cannot hold words of 2 KB.
constexpr std::size_t kMostWordBytes = 200;

// Version 1: the layout of the SQLite store with a word vector per file in place of the FTS
// table. Identifiers of files go round within 32 bits, as the client reads them.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE schema_version(version integer NOT NULL);
CREATE TABLE meta(key text PRIMARY KEY, value text NOT NULL);
CREATE TABLE accounts(
    name text PRIMARY KEY,
    password_hash text NOT NULL,
    daily_nzbs bigint,
    suspended boolean NOT NULL DEFAULT false);
CREATE SEQUENCE file_ids AS integer MINVALUE 1 MAXVALUE 2147483647 CYCLE;
CREATE TABLE releases(
    id bigserial PRIMARY KEY,
    release_key text NOT NULL,
    name text NOT NULL,
    poster text NOT NULL,
    newsgroup text NOT NULL,
    posted bigint NOT NULL);
CREATE INDEX releases_by_key ON releases(release_key, posted);
CREATE INDEX releases_by_date ON releases(posted DESC, id DESC);
CREATE TABLE files(
    id integer PRIMARY KEY,
    file_key text NOT NULL UNIQUE,
    subject text NOT NULL,
    words tsvector NOT NULL,
    poster text NOT NULL,
    posted bigint NOT NULL,
    newsgroup text NOT NULL,
    segment_count integer NOT NULL,
    total_bytes bigint NOT NULL,
    total_segments integer,
    release_id bigint);
CREATE INDEX files_by_date ON files(posted DESC, id DESC);
CREATE INDEX files_by_words ON files USING gin(words);
CREATE INDEX files_by_release ON files(release_id);
CREATE TABLE segments(
    file_id integer NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    position integer NOT NULL,
    number integer NOT NULL,
    bytes integer NOT NULL,
    message_id text NOT NULL,
    source bigint,
    PRIMARY KEY(file_id, position));
CREATE TABLE scan_sources(
    id bigserial PRIMARY KEY,
    server text NOT NULL,
    newsgroup text NOT NULL,
    last_article bigint NOT NULL DEFAULT 0,
    UNIQUE(server, newsgroup));
CREATE TABLE segment_sources(
    file_id integer NOT NULL,
    position integer NOT NULL,
    source bigint NOT NULL,
    article bigint NOT NULL,
    PRIMARY KEY(file_id, position, source),
    FOREIGN KEY(file_id, position) REFERENCES segments(file_id, position) ON DELETE CASCADE);
CREATE INDEX segment_sources_by_article ON segment_sources(source, article);
CREATE TABLE api_keys(
    account text PRIMARY KEY REFERENCES accounts(name) ON DELETE CASCADE,
    digest text NOT NULL UNIQUE);
CREATE TABLE nzb_counts(
    account text NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
    day bigint NOT NULL,
    count bigint NOT NULL,
    PRIMARY KEY(account, day));
)sql";

// Version 2: how many files hold each word, so that a search can tell a rare word from a common one
// before it picks its way through the index, and can name the words a prefix stands for. The empty
// word, which no subject holds, counts every file.
constexpr const char* kVersion2 = R"sql(
CREATE TABLE word_files(word text COLLATE "C" PRIMARY KEY, files bigint NOT NULL);
INSERT INTO word_files(word, files) SELECT word, ndoc FROM ts_stat('SELECT words FROM files');
INSERT INTO word_files(word, files) SELECT '', count(*) FROM files;
)sql";

struct SchemaStep {
    int version;
    const char* sql;
};
constexpr SchemaStep kSchemaSteps[] = {{1, kVersion1}, {2, kVersion2}};
static_assert(std::size(kSchemaSteps) == kPostgresSchemaVersion);

// The values of a statement, as text; the statement itself holds only fixed text.
class Params {
public:
    Params& add(const std::string& text) {
        values_.push_back(text);
        return *this;
    }
    Params& add(std::int64_t value) { return add(std::to_string(value)); }
    Params& add(bool value) { return add(std::string(value ? "true" : "false")); }
    Params& addNull() {
        values_.push_back(std::nullopt);
        return *this;
    }
    int count() const { return static_cast<int>(values_.size()); }
    std::vector<const char*> pointers() const {
        std::vector<const char*> result;
        for (const auto& value : values_)
            result.push_back(value ? value->c_str() : nullptr);
        return result;
    }

private:
    std::vector<std::optional<std::string>> values_;
};

class Result {
public:
    explicit Result(PGresult* result) : result_(result) {}
    ~Result() { PQclear(result_); }
    Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    int rows() const { return PQntuples(result_); }
    bool isNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
    std::string text(int row, int column) const {
        return std::string(PQgetvalue(result_, row, column),
                           static_cast<std::size_t>(PQgetlength(result_, row, column)));
    }
    std::int64_t integer(int row, int column) const {
        std::int64_t value = 0;
        const char* text = PQgetvalue(result_, row, column);
        std::from_chars(text, text + std::strlen(text), value);
        return value;
    }
    bool boolean(int row, int column) const { return PQgetvalue(result_, row, column)[0] == 't'; }
    PGresult* raw() const { return result_; }
    PGresult* release() { return std::exchange(result_, nullptr); }
    std::int64_t affected() const {
        std::int64_t value = 0;
        const char* text = PQcmdTuples(result_);
        std::from_chars(text, text + std::strlen(text), value);
        return value;
    }

private:
    PGresult* result_;
};

constexpr const char* kQueryCanceled = "57014";

Result check(PGconn* connection, PGresult* raw, const char* what) {
    Result result(raw);
    auto status = PQresultStatus(raw);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return result;
    const char* state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
    std::string message = raw ? PQresultErrorMessage(raw) : PQerrorMessage(connection);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    if (state && std::strcmp(state, kQueryCanceled) == 0)
        throw SearchTimedOut(SearchOutOfTime(SearchTimeLimit()));
    throw DatabaseError(std::string("database ") + what + " failed: " + message);
}

Result run(PGconn* connection, const char* sql, const Params& params = {}) {
    auto values = params.pointers();
    return check(connection,
                 PQexecParams(connection, sql, params.count(), nullptr, values.data(), nullptr, nullptr, 0),
                 "statement");
}

// A statement prepared on the connection by PreparedSearch's name.
Result runPrepared(PGconn* connection, const char* name, const Params& params) {
    auto values = params.pointers();
    return check(connection,
                 PQexecPrepared(connection, name, params.count(), values.data(), nullptr, nullptr, 0),
                 "statement");
}

// Several statements without values: the schema.
void runScript(PGconn* connection, const char* sql) {
    check(connection, PQexec(connection, sql), "setup");
}

// Commits at the end of a scope unless an exception left it; then rolls back.
class Transaction {
public:
    // `begin` is fixed text and may go on with settings for the transaction ("BEGIN; SET LOCAL ..."):
    // they cost no round trip of their own.
    explicit Transaction(PGconn* connection, const char* begin = "BEGIN") : connection_(connection) {
        runScript(connection_, begin);
    }
    ~Transaction() {
        if (!committed_)
            PQclear(PQexec(connection_, "ROLLBACK"));
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        run(connection_, "COMMIT");
        committed_ = true;
    }

private:
    PGconn* connection_;
    bool committed_ = false;
};

// An array value for "$n::text[]": each element quoted, its quotes and backslashes escaped.
std::string textArray(const std::vector<std::string>& items) {
    std::string array = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            array.push_back(',');
        array.push_back('"');
        for (char c : items[i]) {
            if (c == '"' || c == '\\')
                array.push_back('\\');
            array.push_back(c);
        }
        array.push_back('"');
    }
    array.push_back('}');
    return array;
}

std::string numberArray(const std::vector<std::int64_t>& items) {
    std::string array = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            array.push_back(',');
        array.append(std::to_string(items[i]));
    }
    array.push_back('}');
    return array;
}

// A word as a quoted lexeme of a tsvector or tsquery value. Words hold letters, digits and bytes
// from 0x80 up only, but quotes are escaped all the same.
std::string lexeme(const std::string& word) {
    std::string quoted = "'";
    for (char c : word.substr(0, kMostWordBytes)) {
        if (c == '\'' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

// The subject's words as its index keeps them: the first kMostWords, each cut to kMostWordBytes.
std::vector<std::string> indexedWords(const std::string& subject) {
    auto words = SubjectWords(subject);
    if (words.size() > kMostWords)
        words.resize(kMostWords);
    for (auto& word : words)
        if (word.size() > kMostWordBytes)
            word.resize(kMostWordBytes);
    return words;
}

// The subject's words with their positions, so that phrases match words in a row, as in the
// SQLite store's index.
std::string wordVector(const std::string& subject) {
    auto words = indexedWords(subject);
    std::string vector;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            vector.push_back(' ');
        vector.append(lexeme(words[i]) + ":" + std::to_string(i + 1));
    }
    return vector;
}

// Adds `sign` times one file to the count of each word of each subject, and to the count of all
// files. Processes that store files side by side lock the counts in one order, word by word.
void countWords(PGconn* connection, const std::vector<std::string>& subjects, int sign) {
    if (subjects.empty())
        return;
    std::map<std::string, std::int64_t> counts;
    counts[""] = static_cast<std::int64_t>(subjects.size());
    for (const auto& subject : subjects) {
        auto words = indexedWords(subject);
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
        for (const auto& word : words)
            ++counts[word];
    }
    std::vector<std::string> words;
    std::vector<std::int64_t> files;
    for (const auto& [word, count] : counts) {
        words.push_back(word);
        files.push_back(count * sign);
    }
    run(connection,
        "INSERT INTO word_files(word, files) SELECT t.word, t.files FROM unnest($1::text[], $2::bigint[]) "
        "AS t(word, files) ORDER BY t.word COLLATE \"C\" "
        "ON CONFLICT(word) DO UPDATE SET files = word_files.files + excluded.files",
        Params().add(textArray(words)).add(numberArray(files)));
    if (sign < 0)
        run(connection, "DELETE FROM word_files WHERE word = ANY($1::text[]) AND files <= 0 AND word <> ''",
            Params().add(textArray(words)));
}

// Every phrase must match: its words in a row, the last one as a prefix when it is long enough.
std::string wordQuery(const SearchQuery& query) {
    std::string text;
    for (const auto& phrase : query.phrases) {
        if (!text.empty())
            text.append(" & ");
        text.push_back('(');
        for (std::size_t i = 0; i < phrase.tokens.size(); ++i) {
            if (i > 0)
                text.append(" <-> ");
            text.append(lexeme(phrase.tokens[i]));
        }
        if (phrase.prefix)
            text.append(":*");
        text.push_back(')');
    }
    return text;
}

// The statements of a search, prepared on each search connection and planned once there: planning
// them for every search took as long as a search of common words. The way each goes through the
// index is set for it, not left to the plan (see Search).
constexpr const char* kLookupWords = "lookup_words";
constexpr const char* kByDate = "files_by_date";
constexpr const char* kWordsFirst = "files_by_words";
constexpr const char* kFoundColumns =
    "SELECT id, segment_count, total_bytes, subject, poster, posted, newsgroup, "
    "coalesce(total_segments, segment_count) FROM files ";
struct PreparedSearch {
    const char* name;
    std::string sql;
    const char* setting; // the ways through the index it may not take
};
const PreparedSearch kPreparedSearches[] = {
    {kLookupWords,
     "SELECT t.n, w.word, w.files, s.words, s.files "
     "FROM unnest($1::text[], $2::boolean[], $3::text[]) WITH ORDINALITY AS t(token, prefix, "
     "upto, n) CROSS JOIN LATERAL (SELECT count(*) AS words, coalesce(sum(files), 0) AS files "
     "FROM (SELECT files FROM word_files WHERE word >= t.token COLLATE \"C\" "
     "AND word < t.upto COLLATE \"C\" LIMIT $5) AS r) AS s "
     "LEFT JOIN LATERAL (SELECT word, files FROM word_files WHERE word >= t.token COLLATE \"C\" "
     "ORDER BY word LIMIT CASE WHEN t.prefix THEN $4::integer + 1 ELSE 1 END) AS w ON true",
     ""},
    {kByDate,
     std::string(kFoundColumns) +
         "WHERE words @@ $1::tsquery AND posted >= coalesce((SELECT posted FROM files "
         "ORDER BY posted DESC, id DESC OFFSET $3 LIMIT 1), -9223372036854775808) "
         "ORDER BY posted DESC, id DESC LIMIT $2",
     "SET LOCAL enable_bitmapscan = off; SET LOCAL enable_seqscan = off"},
    {kWordsFirst,
     std::string(kFoundColumns) + "WHERE words @@ $1::tsquery ORDER BY posted DESC, id DESC LIMIT $2",
     "SET LOCAL enable_indexscan = off; SET LOCAL enable_seqscan = off"},
};

void prepareSearches(PGconn* connection) {
    for (const auto& prepared : kPreparedSearches)
        check(connection, PQprepare(connection, prepared.name, prepared.sql.c_str(), 0, nullptr), "prepare");
}

const char* settingOf(const char* name) {
    for (const auto& prepared : kPreparedSearches)
        if (std::strcmp(prepared.name, name) == 0)
            return prepared.setting;
    return "";
}

// A search goes one of two ways through the index. By date: newest file first, each file's words
// tested, until the answer is full; quick when the words are common, hopeless when they are rare or
// missing (every file is read). Words first: the word index names every match, which is then read
// and sorted; quick when the words are rare, slow when they name much of the index. The counts of
// the words' files price both ways; the planner's guess does not, since it cannot see what a prefix
// stands for. The prices are in the time of reading one file by date, measured on an index of a
// million files.
constexpr double kWordEntryCost = 0.015;          // one file of a word in the word index
constexpr double kPrefixEntryCost = 0.1;          // the same through a prefix, which reads entries apart
constexpr double kMatchCost = 1.0;                // reading and sorting one match the word index named
constexpr std::size_t kMostPrefixWords = 64;      // a prefix that stands for more is looked up as a prefix
constexpr std::int64_t kMostCountedWords = 10000; // a prefix of more words counts as naming every file
// The prices are guesses from counts, and words come together or apart more than chance has it: a
// search by date stops after this many times the files it was expected to read (at least
// kLeastDateBudget), and the words show the way instead.
constexpr double kDateBudgetFactor = 4;
constexpr double kLeastDateBudget = 2000;

struct SearchPlan {
    std::string words; // the query, with each prefix as the words it stands for where they are few
    bool byDate = false;
    std::int64_t dateBudget = 0; // files to read by date before the words show the way
    bool budgetCoversAll = false;
};

// `beyond`: text that sorts after every word that starts with what it is appended to.
SearchPlan planSearch(PGconn* connection, const SearchQuery& query, int limit, const std::string& beyond) {
    // The lookups: the count of all files (the empty word), then each token of each phrase. A
    // prefix gets its first words, to stand for them, and the count of the files of all of them.
    std::vector<std::string> tokens{""}, prefixes{"false"}, ends{""};
    for (const auto& phrase : query.phrases)
        for (std::size_t i = 0; i < phrase.tokens.size(); ++i) {
            tokens.push_back(phrase.tokens[i].substr(0, kMostWordBytes));
            const bool prefix = phrase.prefix && i + 1 == phrase.tokens.size();
            prefixes.push_back(prefix ? "true" : "false");
            ends.push_back(prefix ? tokens.back() + beyond : tokens.back());
        }
    auto found = runPrepared(connection, kLookupWords,
                             Params()
                                 .add(textArray(tokens))
                                 .add(textArray(prefixes))
                                 .add(textArray(ends))
                                 .add(static_cast<std::int64_t>(kMostPrefixWords))
                                 .add(kMostCountedWords));
    struct Lookup {
        std::int64_t files = 0;
        std::int64_t words = 0;
        std::vector<std::string> named; // a prefix's first words
    };
    std::vector<Lookup> lookups(tokens.size());
    for (int row = 0; row < found.rows(); ++row) {
        const auto n = static_cast<std::size_t>(found.integer(row, 0) - 1);
        auto& lookup = lookups[n];
        if (prefixes[n] == "true") {
            lookup.words = found.integer(row, 3);
            lookup.files = found.integer(row, 4);
            if (!found.isNull(row, 1) && found.text(row, 1).starts_with(tokens[n]))
                lookup.named.push_back(found.text(row, 1));
        } else if (!found.isNull(row, 1) && found.text(row, 1) == tokens[n]) {
            lookup.files = found.integer(row, 2);
        }
    }
    const double total = std::max<double>(1, static_cast<double>(lookups[0].files));

    SearchPlan plan;
    double share = 1;      // of all files that match, were the words independent
    double fewest = total; // files of the rarest phrase
    double entryCost = 0;
    std::size_t n = 1;
    for (const auto& phrase : query.phrases) {
        if (!plan.words.empty())
            plan.words.append(" & ");
        plan.words.push_back('(');
        double files = total;
        for (std::size_t i = 0; i < phrase.tokens.size(); ++i, ++n) {
            const auto& lookup = lookups[n];
            const bool prefix = prefixes[n] == "true";
            const bool named = prefix && lookup.words > 0 && lookup.named.size() == std::size_t(lookup.words);
            const double counted = prefix && lookup.words >= kMostCountedWords
                                       ? total
                                       : std::min(total, static_cast<double>(lookup.files));
            files = std::min(files, counted);
            entryCost += counted * (prefix && !named ? kPrefixEntryCost : kWordEntryCost);
            if (i > 0)
                plan.words.append(" <-> ");
            if (!named) {
                plan.words.append(lexeme(phrase.tokens[i]));
                if (prefix)
                    plan.words.append(":*");
                continue;
            }
            plan.words.push_back('(');
            for (std::size_t w = 0; w < lookup.named.size(); ++w)
                plan.words.append((w > 0 ? " | " : "") + lexeme(lookup.named[w]));
            plan.words.push_back(')');
        }
        plan.words.push_back(')');
        share *= files / total;
        fewest = std::min(fewest, files);
    }
    const double byDate = share > 0 ? std::min(total, limit / share) : total;
    const double wordsFirst = entryCost + std::min(fewest, total * share) * kMatchCost;
    plan.byDate = byDate < wordsFirst;
    plan.dateBudget = static_cast<std::int64_t>(std::max(kLeastDateBudget, byDate * kDateBudgetFactor));
    plan.budgetCoversAll = static_cast<double>(plan.dateBudget) >= total;
    return plan;
}

// One line of COPY's text format: fields apart by tabs, with backslash, tab and line ends escaped.
class CopyRow {
public:
    explicit CopyRow(std::string& rows) : rows_(rows) {}
    ~CopyRow() { rows_.push_back('\n'); }
    CopyRow(const CopyRow&) = delete;
    CopyRow& operator=(const CopyRow&) = delete;
    CopyRow& field(const std::string& value) {
        if (!first_)
            rows_.push_back('\t');
        first_ = false;
        for (char c : value) {
            switch (c) {
            case '\\':
                rows_.append("\\\\");
                break;
            case '\t':
                rows_.append("\\t");
                break;
            case '\n':
                rows_.append("\\n");
                break;
            case '\r':
                rows_.append("\\r");
                break;
            default:
                rows_.push_back(c);
            }
        }
        return *this;
    }

private:
    std::string& rows_;
    bool first_ = true;
};

void copyIn(PGconn* connection, const char* sql, const std::string& rows) {
    Result start(PQexec(connection, sql));
    if (PQresultStatus(start.raw()) != PGRES_COPY_IN)
        check(connection, start.release(), "copy");
    constexpr std::size_t kChunk = 1 << 20;
    for (std::size_t at = 0; at < rows.size(); at += kChunk) {
        const auto size = std::min(kChunk, rows.size() - at);
        if (PQputCopyData(connection, rows.data() + at, static_cast<int>(size)) != 1)
            break;
    }
    PQputCopyEnd(connection, nullptr);
    while (PGresult* result = PQgetResult(connection))
        check(connection, result, "copy");
}

[[noreturn]] void refuseNewer(int version) {
    throw DatabaseError("the index database has layout version " + std::to_string(version) +
                        ", newer than this tarvik-indexd knows (" + std::to_string(kPostgresSchemaVersion) +
                        "): a newer release of tarvik-indexd upgraded it; run that one");
}

int schemaVersion(PGconn* connection) {
    auto exists = run(connection, "SELECT to_regclass('schema_version') IS NOT NULL");
    if (!exists.boolean(0, 0))
        return 0;
    auto version = run(connection, "SELECT coalesce(max(version), 0) FROM schema_version");
    return static_cast<int>(version.integer(0, 0));
}

// An identifier for a new file. The sequence goes round within 32 bits like the SQLite store's
// counter; after going round, identifiers still in use are stepped over.
std::int64_t newFileId(PGconn* connection) {
    constexpr int kTries = 1000;
    for (int i = 0; i < kTries; ++i) {
        auto next = run(connection, "SELECT nextval('file_ids')");
        const std::int64_t id = next.integer(0, 0);
        if (run(connection, "SELECT 1 FROM files WHERE id = $1", Params().add(id)).rows() == 0)
            return id;
    }
    auto gap = run(connection, "SELECT f.id + 1 FROM files AS f WHERE f.id < 2147483647 AND NOT EXISTS("
                               "SELECT 1 FROM files AS g WHERE g.id = f.id + 1) ORDER BY f.id LIMIT 1");
    if (gap.rows() == 0)
        throw DatabaseError("the index is full: every 32-bit identifier is in use");
    run(connection, "SELECT setval('file_ids', $1)", Params().add(gap.integer(0, 0)));
    return gap.integer(0, 0);
}

// Puts the file into the release with the tag's key: the one posted closest in time within a day
// when `nearInTime`, else the one with the key. Processes that store files of one release side by
// side take turns on its key, so that they make one release, not two.
void joinRelease(PGconn* connection, std::int64_t fileId, const ReleaseTag& tag, const std::string& poster,
                 const std::string& groups, std::int64_t posted, bool nearInTime) {
    run(connection, "SELECT pg_advisory_xact_lock($1, hashtext($2))",
        Params().add(std::int64_t{kReleaseLock}).add(tag.key));
    std::optional<std::int64_t> release;
    if (nearInTime) {
        auto found =
            run(connection,
                "SELECT id FROM releases WHERE release_key = $1 AND posted BETWEEN $2::bigint - $3::bigint "
                "AND $2::bigint + $3::bigint ORDER BY abs(posted - $2::bigint), id LIMIT 1",
                Params().add(tag.key).add(posted).add(kReleaseWindowSeconds));
        if (found.rows() > 0)
            release = found.integer(0, 0);
    } else {
        auto found =
            run(connection, "SELECT id FROM releases WHERE release_key = $1 LIMIT 1", Params().add(tag.key));
        if (found.rows() > 0)
            release = found.integer(0, 0);
    }
    if (release) {
        run(connection, "UPDATE releases SET posted = least(posted, $2) WHERE id = $1",
            Params().add(*release).add(posted));
    } else {
        auto made = run(connection,
                        "INSERT INTO releases(release_key, name, poster, newsgroup, posted) "
                        "VALUES($1, $2, $3, $4, $5) RETURNING id",
                        Params().add(tag.key).add(tag.name).add(poster).add(groups).add(posted));
        release = made.integer(0, 0);
    }
    run(connection, "UPDATE files SET release_id = $2 WHERE id = $1", Params().add(fileId).add(*release));
}

std::vector<IndexedSegment> segmentsOf(PGconn* connection, std::int64_t fileId) {
    auto list =
        run(connection, "SELECT number, bytes, message_id FROM segments WHERE file_id = $1 ORDER BY position",
            Params().add(fileId));
    std::vector<IndexedSegment> segments;
    segments.reserve(static_cast<std::size_t>(list.rows()));
    for (int row = 0; row < list.rows(); ++row)
        segments.push_back({static_cast<std::int32_t>(list.integer(row, 0)),
                            static_cast<std::int32_t>(list.integer(row, 1)), list.text(row, 2)});
    return segments;
}

// A file that a scan batch names.
struct ScanFileState {
    std::int64_t id = 0;
    std::int64_t lowestKnown = std::numeric_limits<std::int64_t>::max();
    bool isNew = false;
};

// Stores the new files of a scan batch, each from the first of its parts, and puts each into its
// release as joinRelease would one by one (the release of its key posted closest in time within
// the window, made when there is none), in a few statements for the whole batch. Their subjects,
// as stored, are added to `subjects`.
void storeNewFilesOf(PGconn* db, const std::vector<ScannedPart>& parts,
                     const std::vector<std::size_t>& firsts, std::map<std::string, ScanFileState>& files,
                     const std::function<std::string(const std::string&)>& storable,
                     std::vector<std::string>& subjects) {
    const auto count = static_cast<std::int64_t>(firsts.size());
    std::vector<std::int64_t> fileIds;
    {
        auto next = run(db, "SELECT nextval('file_ids') FROM generate_series(1, $1)", Params().add(count));
        for (int row = 0; row < next.rows(); ++row)
            fileIds.push_back(next.integer(row, 0));
        auto taken =
            run(db, "SELECT id FROM files WHERE id = ANY($1::integer[])", Params().add(numberArray(fileIds)));
        std::set<std::int64_t> inUse;
        for (int row = 0; row < taken.rows(); ++row)
            inUse.insert(taken.integer(row, 0));
        for (auto& id : fileIds)
            if (inUse.contains(id))
                id = newFileId(db);
    }
    std::vector<ReleaseTag> tags;
    std::vector<std::string> keys;
    for (auto i : firsts) {
        auto tag = ReleaseOfPost(parts[i].poster, parts[i].subject);
        tag.key = storable(tag.key);
        tag.name = storable(tag.name);
        keys.push_back(tag.key);
        tags.push_back(std::move(tag));
    }
    // Processes that store files of the same releases take turns, key by key in one order.
    std::vector<std::string> distinct(keys.begin(), keys.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    run(db, "SELECT pg_advisory_xact_lock($1, hashtext(k)) FROM unnest($2::text[]) AS k",
        Params().add(std::int64_t{kReleaseLock}).add(textArray(distinct)));
    struct Release {
        std::int64_t id;
        std::int64_t posted;
    };
    std::map<std::string, std::vector<Release>> releases;
    {
        auto known =
            run(db, "SELECT release_key, id, posted FROM releases WHERE release_key = ANY($1::text[])",
                Params().add(textArray(distinct)));
        for (int row = 0; row < known.rows(); ++row)
            releases[known.text(row, 0)].push_back({known.integer(row, 1), known.integer(row, 2)});
    }
    std::vector<std::int64_t> releaseIds;
    {
        auto next =
            run(db, "SELECT nextval(pg_get_serial_sequence('releases', 'id')) FROM generate_series(1, $1)",
                Params().add(count));
        for (int row = 0; row < next.rows(); ++row)
            releaseIds.push_back(next.integer(row, 0));
    }
    std::size_t made = 0;
    std::vector<std::int64_t> newIds, newPosted;
    std::vector<std::string> newKeys, newNames, newPosters, newGroups;
    std::map<std::int64_t, std::int64_t> earlier; // releases known before: their earliest date now
    std::string fileRows;
    for (std::size_t n = 0; n < firsts.size(); ++n) {
        const ScannedPart& first = parts[firsts[n]];
        auto& candidates = releases[keys[n]];
        Release* best = nullptr;
        for (auto& candidate : candidates) {
            const auto distance = std::abs(candidate.posted - first.posted);
            if (distance > kReleaseWindowSeconds)
                continue;
            if (!best || distance < std::abs(best->posted - first.posted) ||
                (distance == std::abs(best->posted - first.posted) && candidate.id < best->id))
                best = &candidate;
        }
        std::int64_t releaseId = 0;
        if (best) {
            best->posted = std::min(best->posted, first.posted);
            releaseId = best->id;
            if (std::find(newIds.begin(), newIds.end(), releaseId) == newIds.end())
                earlier[releaseId] = best->posted;
            else
                newPosted[static_cast<std::size_t>(std::find(newIds.begin(), newIds.end(), releaseId) -
                                                   newIds.begin())] = best->posted;
        } else {
            releaseId = releaseIds[made++];
            candidates.push_back({releaseId, first.posted});
            newIds.push_back(releaseId);
            newKeys.push_back(keys[n]);
            newNames.push_back(tags[n].name);
            newPosters.push_back(storable(first.poster));
            newGroups.push_back(storable(first.groups));
            newPosted.push_back(first.posted);
        }
        auto& state = files[first.fileKey];
        state.id = fileIds[n];
        const std::string subject = storable(first.subject);
        subjects.push_back(subject);
        CopyRow(fileRows)
            .field(std::to_string(state.id))
            .field(first.fileKey)
            .field(subject)
            .field(wordVector(subject))
            .field(storable(first.poster))
            .field(std::to_string(first.posted))
            .field(storable(first.groups))
            .field("0")
            .field("0")
            .field(std::to_string(first.total))
            .field(std::to_string(releaseId));
    }
    if (!newIds.empty())
        run(db,
            "INSERT INTO releases(id, release_key, name, poster, newsgroup, posted) "
            "SELECT * FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[], $5::text[], "
            "$6::bigint[])",
            Params()
                .add(numberArray(newIds))
                .add(textArray(newKeys))
                .add(textArray(newNames))
                .add(textArray(newPosters))
                .add(textArray(newGroups))
                .add(numberArray(newPosted)));
    if (!earlier.empty()) {
        std::vector<std::int64_t> ids, dates;
        for (const auto& [id, date] : earlier) {
            ids.push_back(id);
            dates.push_back(date);
        }
        run(db,
            "UPDATE releases SET posted = least(releases.posted, t.posted) "
            "FROM unnest($1::bigint[], $2::bigint[]) AS t(id, posted) WHERE releases.id = t.id",
            Params().add(numberArray(ids)).add(numberArray(dates)));
    }
    copyIn(db,
           "COPY files(id, file_key, subject, words, poster, posted, newsgroup, segment_count, total_bytes, "
           "total_segments, release_id) FROM STDIN",
           fileRows);
}

} // namespace

PostgresStore::Lease::Lease(PostgresStore& store, Purpose purpose, pg_conn* connection)
    : store_(store), purpose_(purpose), connection_(connection) {}

PostgresStore::Lease::~Lease() {
    // A connection left inside a transaction or cut by the server is not handed on.
    if (PQstatus(connection_) != CONNECTION_OK || PQtransactionStatus(connection_) != PQTRANS_IDLE) {
        PQfinish(connection_);
        return;
    }
    std::lock_guard lock(store_.poolMutex_);
    store_.idle_[static_cast<int>(purpose_)].push_back(connection_);
}

PostgresStore::Lease PostgresStore::take(Purpose purpose) {
    {
        std::lock_guard lock(poolMutex_);
        auto& idle = idle_[static_cast<int>(purpose)];
        if (!idle.empty()) {
            auto* connection = idle.back();
            idle.pop_back();
            return Lease(*this, purpose, connection);
        }
    }
    return Lease(*this, purpose, connect(purpose));
}

pg_conn* PostgresStore::connect(Purpose purpose) {
    // The address is expanded by libpq (a URL or keywords); the password comes from the password
    // file or the service file, never from the program's arguments.
    // Searches come many at a time and each is short once it has picked its way: workers of their
    // own and compiled expressions, which the server starts for what it guesses a large query, cost
    // more to start than such a search takes.
    const std::string options =
        purpose == Purpose::Search
            ? "-c statement_timeout=" + std::to_string(std::max<std::int64_t>(SearchTimeLimit().count(), 1)) +
                  " -c max_parallel_workers_per_gather=0 -c jit=off"
            : "";
    const char* keywords[] = {"dbname", "application_name", "options", nullptr};
    const char* values[] = {address_.c_str(), "tarvik-indexd", options.c_str(), nullptr};
    PGconn* connection = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(connection) != CONNECTION_OK) {
        std::string message = connection ? PQerrorMessage(connection) : "out of memory";
        PQfinish(connection);
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        throw DatabaseError("cannot connect to the index database: " + message);
    }
    PQclear(PQexec(connection, "SET client_min_messages = warning"));
    if (purpose == Purpose::Search)
        prepareSearches(connection);
    return connection;
}

PostgresStore::PostgresStore(std::string address) : address_(std::move(address)) {
    Lease lease = take();
    const char* encoding = PQparameterStatus(lease.get(), "server_encoding");
    utf8_ = !encoding || std::string_view(encoding) != "SQL_ASCII";
    upgrade(lease.get());
}

PostgresStore::~PostgresStore() {
    for (auto& idle : idle_)
        for (auto* connection : idle)
            PQfinish(connection);
}

void PostgresStore::upgrade(PGconn* connection) {
    int version = schemaVersion(connection);
    if (version > kPostgresSchemaVersion)
        refuseNewer(version);
    if (version == kPostgresSchemaVersion)
        return;
    // Processes that start side by side upgrade one after the other.
    Transaction transaction(connection);
    run(connection, "SELECT pg_advisory_xact_lock($1, $2)",
        Params().add(std::int64_t{kUpgradeLock}).add(std::int64_t{kUpgradeOnly}));
    version = schemaVersion(connection);
    if (version > kPostgresSchemaVersion)
        refuseNewer(version);
    for (const auto& step : kSchemaSteps) {
        if (step.version <= version)
            continue;
        runScript(connection, step.sql);
        run(connection, "DELETE FROM schema_version");
        run(connection, "INSERT INTO schema_version(version) VALUES($1)",
            Params().add(std::int64_t{step.version}));
    }
    transaction.commit();
}

std::string PostgresStore::storable(const std::string& text) const {
    return utf8_ ? AsUtf8(text) : text;
}

bool PostgresStore::PutAccount(const std::string& name, const std::string& passwordHash) {
    Lease lease = take();
    auto put = run(lease.get(),
                   "INSERT INTO accounts(name, password_hash) VALUES($1, $2) ON CONFLICT(name) DO UPDATE "
                   "SET password_hash = excluded.password_hash RETURNING (xmax = 0)",
                   Params().add(name).add(passwordHash));
    return put.boolean(0, 0);
}

bool PostgresStore::RemoveAccount(const std::string& name) {
    Lease lease = take();
    return run(lease.get(), "DELETE FROM accounts WHERE name = $1", Params().add(name)).affected() > 0;
}

std::optional<std::string> PostgresStore::PasswordHashOf(const std::string& name) {
    Lease lease = take();
    auto found = run(lease.get(), "SELECT password_hash FROM accounts WHERE name = $1 AND NOT suspended",
                     Params().add(name));
    if (found.rows() == 0)
        return std::nullopt;
    return found.text(0, 0);
}

bool PostgresStore::HasAccount(const std::string& name) {
    Lease lease = take();
    return run(lease.get(), "SELECT 1 FROM accounts WHERE name = $1", Params().add(name)).rows() > 0;
}

bool PostgresStore::SetSuspended(const std::string& name, bool suspended) {
    Lease lease = take();
    return run(lease.get(), "UPDATE accounts SET suspended = $2 WHERE name = $1",
               Params().add(name).add(suspended))
               .affected() > 0;
}

void PostgresStore::SetVersion(const std::string& version) {
    Lease lease = take();
    run(lease.get(),
        "INSERT INTO meta(key, value) VALUES('version', $1) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        Params().add(version));
}

std::string PostgresStore::Version() {
    Lease lease = take();
    auto found = run(lease.get(), "SELECT value FROM meta WHERE key = 'version'");
    return found.rows() > 0 ? found.text(0, 0) : kDefaultVersion;
}

PostgresStore::AddOutcome PostgresStore::AddFile(const PostedFile& file, const ReleaseTag& release) {
    return AddFiles({file}, release).front();
}

std::vector<PostgresStore::AddOutcome> PostgresStore::AddFiles(const std::vector<PostedFile>& files,
                                                               const ReleaseTag& release) {
    RequireIndexable(files);
    Lease lease = take();
    PGconn* db = lease.get();
    Transaction transaction(db);
    // Processes that add the files of one release take turns.
    run(db, "SELECT pg_advisory_xact_lock($1, hashtext($2))",
        Params().add(std::int64_t{kReleaseLock}).add(release.key));

    std::vector<std::string> keys;
    keys.reserve(files.size());
    for (const auto& file : files)
        keys.push_back(storable(file.segments.front().messageId));
    std::map<std::string, std::int64_t> ids; // by key: known before, or given in this batch
    {
        auto known = run(db, "SELECT file_key, id FROM files WHERE file_key = ANY($1::text[])",
                         Params().add(textArray(keys)));
        for (int row = 0; row < known.rows(); ++row)
            ids[known.text(row, 0)] = known.integer(row, 1);
    }
    std::vector<AddOutcome> outcomes(files.size());
    std::vector<std::size_t> fresh; // the files to store, first of their key
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto found = ids.find(keys[i]);
        if (found != ids.end()) {
            outcomes[i] = {static_cast<std::int32_t>(found->second), false};
            continue;
        }
        ids[keys[i]] = 0;
        fresh.push_back(i);
    }
    if (fresh.empty())
        return outcomes;

    // Identifiers in one go; after the sequence went round, those still in use are replaced.
    std::vector<std::int64_t> given;
    {
        auto next = run(db, "SELECT nextval('file_ids') FROM generate_series(1, $1)",
                        Params().add(static_cast<std::int64_t>(fresh.size())));
        for (int row = 0; row < next.rows(); ++row)
            given.push_back(next.integer(row, 0));
        auto taken =
            run(db, "SELECT id FROM files WHERE id = ANY($1::integer[])", Params().add(numberArray(given)));
        std::set<std::int64_t> inUse;
        for (int row = 0; row < taken.rows(); ++row)
            inUse.insert(taken.integer(row, 0));
        for (auto& id : given)
            if (inUse.contains(id))
                id = newFileId(db);
    }
    std::string fileRows, segmentRows;
    std::vector<std::string> subjects;
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    for (std::size_t n = 0; n < fresh.size(); ++n) {
        const std::size_t i = fresh[n];
        const PostedFile& file = files[i];
        const std::int64_t id = given[n];
        ids[keys[i]] = id;
        outcomes[i] = {static_cast<std::int32_t>(id), true};
        earliest = std::min(earliest, file.posted);
        const std::string subject = storable(file.subject);
        subjects.push_back(subject);
        const std::string idText = std::to_string(id);
        CopyRow(fileRows)
            .field(idText)
            .field(keys[i])
            .field(subject)
            .field(wordVector(subject))
            .field(storable(file.poster))
            .field(std::to_string(file.posted))
            .field(storable(file.group))
            .field(std::to_string(file.segments.size()))
            .field(std::to_string(file.totalBytes()));
        std::int64_t position = 0;
        for (const auto& segment : file.segments)
            CopyRow(segmentRows)
                .field(idText)
                .field(std::to_string(position++))
                .field(std::to_string(segment.number))
                .field(std::to_string(segment.bytes))
                .field(storable(segment.messageId));
    }
    copyIn(db,
           "COPY files(id, file_key, subject, words, poster, posted, newsgroup, segment_count, total_bytes) "
           "FROM STDIN",
           fileRows);
    copyIn(db, "COPY segments(file_id, position, number, bytes, message_id) FROM STDIN", segmentRows);
    // In the files' order, outcomes of repeated keys name the identifier their first one got.
    for (std::size_t i = 0; i < files.size(); ++i)
        if (outcomes[i].id == 0)
            outcomes[i] = {static_cast<std::int32_t>(ids[keys[i]]), false};

    const PostedFile& first = files[fresh.front()];
    joinRelease(db, given.front(), release, storable(first.poster), storable(first.group), earliest, false);
    run(db,
        "UPDATE files SET release_id = (SELECT release_id FROM files WHERE id = $1) WHERE id = "
        "ANY($2::integer[])",
        Params().add(given.front()).add(numberArray(given)));
    // Last, as the counts of common words are where others that store files wait for this one.
    countWords(db, subjects, 1);
    transaction.commit();
    return outcomes;
}

std::vector<FoundFile> PostgresStore::Search(const SearchQuery& query, int limit) {
    if (query.phrases.empty())
        return {};
    const auto limitTime = SearchTimeLimit();
    const auto deadline = std::chrono::steady_clock::now() + limitTime;
    Lease lease = take(Purpose::Search);
    PGconn* db = lease.get();
    // The counts and the files are read as of one moment, so that a prefix stands for every word
    // of the files the search can see.
    Transaction transaction(
        db,
        "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET LOCAL plan_cache_mode = force_generic_plan");
    const auto plan = planSearch(db, query, limit, utf8_ ? "\xF4\x8F\xBF\xBF" : "\xFF");
    std::optional<Result> found;
    if (plan.byDate) {
        runScript(db, settingOf(kByDate));
        found.emplace(
            runPrepared(db, kByDate, Params().add(plan.words).add(std::int64_t{limit}).add(plan.dateBudget)));
        // Short of a full answer, the files beyond the budget may hold more matches.
        if (found->rows() < limit && !plan.budgetCoversAll) {
            found.reset();
            runScript(db, "SET LOCAL enable_bitmapscan = on; SET LOCAL enable_seqscan = on");
        }
    }
    if (!found) {
        runScript(db, settingOf(kWordsFirst));
        found.emplace(runPrepared(db, kWordsFirst, Params().add(plan.words).add(std::int64_t{limit})));
    }
    transaction.commit();
    // Each statement has the time limit; the search as a whole has it too.
    if (std::chrono::steady_clock::now() > deadline)
        throw SearchTimedOut(SearchOutOfTime(limitTime));
    std::vector<FoundFile> files;
    files.reserve(static_cast<std::size_t>(found->rows()));
    for (int row = 0; row < found->rows(); ++row) {
        FoundFile file;
        file.id = static_cast<std::int32_t>(found->integer(row, 0));
        file.segmentCount = static_cast<std::int32_t>(found->integer(row, 1));
        file.totalBytes = found->integer(row, 2);
        file.subject = found->text(row, 3);
        file.poster = found->text(row, 4);
        file.posted = found->integer(row, 5);
        file.group = found->text(row, 6);
        file.totalSegments = static_cast<std::int32_t>(found->integer(row, 7));
        files.push_back(std::move(file));
    }
    return files;
}

std::optional<std::vector<IndexedSegment>> PostgresStore::Segments(std::int64_t id) {
    Lease lease = take();
    if (run(lease.get(), "SELECT 1 FROM files WHERE id = $1", Params().add(id)).rows() == 0)
        return std::nullopt;
    return segmentsOf(lease.get(), id);
}

ReleasePage PostgresStore::SearchReleases(const ReleaseQuery& query) {
    // Only fixed text goes into the statement; what the request asked for is bound.
    Params params;
    std::string where = " FROM releases AS r WHERE true";
    auto next = [&] { return "$" + std::to_string(params.count()); };
    if (!query.words.phrases.empty()) {
        params.add(wordQuery(query.words));
        where +=
            " AND r.id IN (SELECT f.release_id FROM files AS f WHERE f.words @@ " + next() + "::tsquery)";
    }
    if (!query.group.empty()) {
        params.add(query.group);
        where += " AND position(',' || " + next() + " || ',' IN ',' || r.newsgroup || ',') > 0";
    }
    if (query.postedSince > 0) {
        params.add(query.postedSince);
        where += " AND r.posted >= " + next();
    }
    const auto limitTime = SearchTimeLimit();
    const auto deadline = std::chrono::steady_clock::now() + limitTime;
    Lease lease = take(Purpose::Search);
    ReleasePage page;
    page.total = run(lease.get(), ("SELECT count(*)" + where).c_str(), params).integer(0, 0);
    params.add(query.limit);
    const std::string limit = next();
    params.add(query.offset);
    const std::string offset = next();
    auto list =
        run(lease.get(),
            ("SELECT r.id, r.name, r.poster, r.newsgroup, r.posted, count(f.id), "
             "coalesce(sum(f.total_bytes), 0), coalesce(sum(f.segment_count), 0), "
             "coalesce(sum(coalesce(f.total_segments, f.segment_count)), 0) "
             "FROM (SELECT r.*" +
             where + " ORDER BY r.posted DESC, r.id DESC LIMIT " + limit + " OFFSET " + offset +
             ") AS r LEFT JOIN files AS f ON f.release_id = r.id "
             "GROUP BY r.id, r.name, r.poster, r.newsgroup, r.posted ORDER BY r.posted DESC, r.id DESC")
                .c_str(),
            params);
    for (int row = 0; row < list.rows(); ++row) {
        FoundRelease release;
        release.id = list.integer(row, 0);
        release.name = list.text(row, 1);
        release.poster = list.text(row, 2);
        release.group = list.text(row, 3);
        release.posted = list.integer(row, 4);
        release.files = list.integer(row, 5);
        release.bytes = list.integer(row, 6);
        release.segments = list.integer(row, 7);
        release.announcedSegments = list.integer(row, 8);
        page.releases.push_back(std::move(release));
    }
    // Each statement has the time limit; the search as a whole has it too.
    if (std::chrono::steady_clock::now() > deadline)
        throw SearchTimedOut(SearchOutOfTime(limitTime));
    return page;
}

std::optional<ReleaseContent> PostgresStore::Release(std::int64_t id) {
    Lease lease = take();
    PGconn* db = lease.get();
    auto found = run(db, "SELECT name FROM releases WHERE id = $1", Params().add(id));
    if (found.rows() == 0)
        return std::nullopt;
    ReleaseContent content;
    content.name = found.text(0, 0);
    auto files = run(db,
                     "SELECT id, subject, poster, newsgroup, posted FROM files WHERE release_id = $1 "
                     "ORDER BY posted, id",
                     Params().add(id));
    for (int row = 0; row < files.rows(); ++row) {
        ReleaseFile file;
        file.subject = files.text(row, 1);
        file.poster = files.text(row, 2);
        file.groups = files.text(row, 3);
        file.posted = files.integer(row, 4);
        file.segments = segmentsOf(db, files.integer(row, 0));
        content.files.push_back(std::move(file));
    }
    return content;
}

bool PostgresStore::SetApiKeyDigest(const std::string& account, const std::string& digest) {
    Lease lease = take();
    PGconn* db = lease.get();
    Transaction transaction(db);
    if (run(db, "SELECT 1 FROM accounts WHERE name = $1 FOR UPDATE", Params().add(account)).rows() == 0)
        return false;
    run(db,
        "INSERT INTO api_keys(account, digest) VALUES($1, $2) ON CONFLICT(account) DO UPDATE "
        "SET digest = excluded.digest",
        Params().add(account).add(digest));
    transaction.commit();
    return true;
}

bool PostgresStore::HasApiKey(const std::string& account) {
    Lease lease = take();
    return run(lease.get(), "SELECT 1 FROM api_keys WHERE account = $1", Params().add(account)).rows() > 0;
}

std::optional<PostgresStore::KeyHolder> PostgresStore::AccountOfApiKey(const std::string& digest) {
    Lease lease = take();
    auto found = run(lease.get(),
                     "SELECT k.account, k.digest, a.suspended FROM api_keys AS k "
                     "JOIN accounts AS a ON a.name = k.account WHERE k.digest = $1",
                     Params().add(digest));
    if (found.rows() == 0 || !SameDigest(found.text(0, 1), digest))
        return std::nullopt;
    return KeyHolder{found.text(0, 0), found.boolean(0, 2)};
}

bool PostgresStore::SetDailyNzbLimit(const std::string& account, std::optional<std::int64_t> limit) {
    Lease lease = take();
    Params params;
    params.add(account);
    if (limit)
        params.add(*limit);
    else
        params.addNull();
    return run(lease.get(), "UPDATE accounts SET daily_nzbs = $2::bigint WHERE name = $1", params)
               .affected() > 0;
}

bool PostgresStore::TakeNzb(const std::string& account, std::int64_t day) {
    Lease lease = take();
    PGconn* db = lease.get();
    Transaction transaction(db);
    // Serving processes count one account's NZBs one after the other.
    auto limit = run(db, "SELECT daily_nzbs FROM accounts WHERE name = $1 FOR UPDATE", Params().add(account));
    if (limit.rows() == 0)
        return false;
    if (limit.isNull(0, 0))
        return true;
    const std::int64_t most = limit.integer(0, 0);
    auto used = run(db, "SELECT count FROM nzb_counts WHERE account = $1 AND day = $2",
                    Params().add(account).add(day));
    const std::int64_t count = used.rows() > 0 ? used.integer(0, 0) : 0;
    if (count >= most)
        return false;
    run(db,
        "INSERT INTO nzb_counts(account, day, count) VALUES($1, $2, 1) "
        "ON CONFLICT(account, day) DO UPDATE SET count = nzb_counts.count + 1",
        Params().add(account).add(day));
    run(db, "DELETE FROM nzb_counts WHERE account = $1 AND day < $2", Params().add(account).add(day));
    transaction.commit();
    return true;
}

ScanSource PostgresStore::OpenScanSource(const std::string& server, const std::string& group) {
    Lease lease = take();
    run(lease.get(), "INSERT INTO scan_sources(server, newsgroup) VALUES($1, $2) ON CONFLICT DO NOTHING",
        Params().add(server).add(group));
    auto found =
        run(lease.get(), "SELECT id, last_article FROM scan_sources WHERE server = $1 AND newsgroup = $2",
            Params().add(server).add(group));
    if (found.rows() == 0)
        throw DatabaseError("the scan source was not stored");
    return {found.integer(0, 0), found.integer(0, 1)};
}

namespace {

// A session lock on a connection of its own, which is closed with the claim: a killed scanner's
// connection ends, and the server lets go of its lock.
class SessionScanClaim final : public ScanClaim {
public:
    explicit SessionScanClaim(PGconn* connection) : connection_(connection) {}
    ~SessionScanClaim() override { PQfinish(connection_); }
    SessionScanClaim(const SessionScanClaim&) = delete;
    SessionScanClaim& operator=(const SessionScanClaim&) = delete;

private:
    PGconn* connection_;
};

} // namespace

std::unique_ptr<ScanClaim> PostgresStore::ClaimScanSource(std::int64_t sourceId) {
    PGconn* connection = connect(Purpose::General);
    try {
        auto taken = run(connection, "SELECT pg_try_advisory_lock($1, $2::integer)",
                         Params().add(std::int64_t{kScanLock}).add(sourceId));
        if (!taken.boolean(0, 0)) {
            PQfinish(connection);
            return nullptr;
        }
    } catch (...) {
        PQfinish(connection);
        throw;
    }
    return std::make_unique<SessionScanClaim>(connection);
}

ScanBatchOutcome PostgresStore::StoreScanBatch(std::int64_t sourceId, std::vector<ScannedPart>& parts,
                                               std::int64_t lastArticle) {
    // The parts of one file together, lowest part first: the first part gives the file its date.
    std::stable_sort(parts.begin(), parts.end(), [](const ScannedPart& a, const ScannedPart& b) {
        return a.fileKey != b.fileKey ? a.fileKey < b.fileKey : a.part < b.part;
    });
    Lease lease = take();
    PGconn* db = lease.get();
    Transaction transaction(db);
    ScanBatchOutcome outcome;

    // The files the batch names, as far as they are known, with their lowest position.
    std::map<std::string, ScanFileState> files;
    {
        std::vector<std::string> keys;
        for (const auto& part : parts)
            if (keys.empty() || keys.back() != part.fileKey)
                keys.push_back(part.fileKey);
        auto known = run(db,
                         "SELECT f.file_key, f.id, (SELECT min(position) FROM segments WHERE file_id = f.id) "
                         "FROM files AS f WHERE f.file_key = ANY($1::text[])",
                         Params().add(textArray(keys)));
        for (int row = 0; row < known.rows(); ++row) {
            ScanFileState state;
            state.id = known.integer(row, 1);
            if (!known.isNull(row, 2))
                state.lowestKnown = known.integer(row, 2);
            files[known.text(row, 0)] = state;
        }
    }
    // The new files, by the first of their parts.
    std::vector<std::size_t> firsts;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (files.emplace(parts[i].fileKey, ScanFileState{0, std::numeric_limits<std::int64_t>::max(), true})
                .second)
            firsts.push_back(i);
    std::vector<std::string> subjects; // of the new files
    if (!firsts.empty())
        storeNewFilesOf(
            db, parts, firsts, files, [this](const std::string& text) { return storable(text); }, subjects);

    // Every part tries for its segment; the first of a number in the batch wins, as a known one does.
    std::vector<std::int64_t> fileIds, positions, bytes, articles;
    std::vector<std::string> messageIds;
    for (const auto& part : parts) {
        fileIds.push_back(files[part.fileKey].id);
        positions.push_back(part.part);
        bytes.push_back(part.bytes);
        articles.push_back(part.article);
        messageIds.push_back(storable(part.messageId));
    }
    const std::string fileArray = numberArray(fileIds), positionArray = numberArray(positions);
    auto inserted =
        run(db,
            "INSERT INTO segments(file_id, position, number, bytes, message_id, source) "
            "SELECT DISTINCT ON (t.file_id, t.position) t.file_id, t.position, t.position, t.bytes, "
            "t.message_id, $5 FROM unnest($1::integer[], $2::integer[], $3::integer[], $4::text[]) "
            "WITH ORDINALITY AS t(file_id, position, bytes, message_id, n) "
            "ORDER BY t.file_id, t.position, t.n ON CONFLICT DO NOTHING "
            "RETURNING file_id, position",
            Params()
                .add(fileArray)
                .add(positionArray)
                .add(numberArray(bytes))
                .add(textArray(messageIds))
                .add(sourceId));
    std::set<std::pair<std::int64_t, std::int64_t>> fresh;
    for (int row = 0; row < inserted.rows(); ++row)
        fresh.emplace(inserted.integer(row, 0), inserted.integer(row, 1));
    // Each segment now names one message-id; a part holds it when it is that article (another
    // server's copy of it), not a repost under the same number.
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> named;
    {
        auto list = run(db,
                        "SELECT s.file_id, s.position, s.message_id FROM segments AS s "
                        "JOIN unnest($1::integer[], $2::integer[]) AS t(file_id, position) "
                        "ON s.file_id = t.file_id AND s.position = t.position",
                        Params().add(fileArray).add(positionArray));
        for (int row = 0; row < list.rows(); ++row)
            named[{list.integer(row, 0), list.integer(row, 1)}] = list.text(row, 2);
    }
    std::map<std::tuple<std::int64_t, std::int64_t>, std::int64_t> holds; // the last article read wins
    struct Growth {
        std::int64_t added = 0, bytes = 0;
        std::int64_t lowestAdded = std::numeric_limits<std::int64_t>::max();
        std::int64_t lowestAddedDate = 0;
    };
    std::map<std::int64_t, Growth> growth;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto key = std::make_pair(fileIds[i], positions[i]);
        const bool isNew = fresh.erase(key) > 0;
        auto name = named.find(key);
        if (name != named.end() && name->second == messageIds[i])
            holds[{fileIds[i], positions[i]}] = articles[i];
        if (!isNew) {
            ++outcome.knownSegments;
            continue;
        }
        auto& grown = growth[fileIds[i]];
        ++grown.added;
        grown.bytes += bytes[i];
        if (positions[i] < grown.lowestAdded) {
            grown.lowestAdded = positions[i];
            grown.lowestAddedDate = parts[i].posted;
        }
    }
    if (!holds.empty()) {
        std::vector<std::int64_t> holdFiles, holdPositions, holdArticles;
        for (const auto& [key, article] : holds) {
            holdFiles.push_back(std::get<0>(key));
            holdPositions.push_back(std::get<1>(key));
            holdArticles.push_back(article);
        }
        // A part read again (a renumbered group) is held under its new number.
        run(db,
            "INSERT INTO segment_sources(file_id, position, source, article) "
            "SELECT t.file_id, t.position, $4, t.article FROM unnest($1::integer[], $2::integer[], "
            "$3::bigint[]) "
            "AS t(file_id, position, article) "
            "ON CONFLICT(file_id, position, source) DO UPDATE SET article = excluded.article",
            Params()
                .add(numberArray(holdFiles))
                .add(numberArray(holdPositions))
                .add(numberArray(holdArticles))
                .add(sourceId));
    }
    if (!growth.empty()) {
        std::vector<std::int64_t> ids, added, addedBytes, earlier, dates;
        for (const auto& [id, grown] : growth) {
            ids.push_back(id);
            added.push_back(grown.added);
            addedBytes.push_back(grown.bytes);
            std::int64_t lowestKnown = std::numeric_limits<std::int64_t>::max();
            for (const auto& [key, state] : files)
                if (state.id == id)
                    lowestKnown = state.lowestKnown;
            earlier.push_back(grown.lowestAdded < lowestKnown ? 1 : 0);
            dates.push_back(grown.lowestAddedDate);
        }
        run(db,
            "UPDATE files SET segment_count = segment_count + t.added, total_bytes = total_bytes + t.bytes, "
            "posted = CASE WHEN t.earlier = 1 THEN t.posted ELSE files.posted END "
            "FROM unnest($1::integer[], $2::bigint[], $3::bigint[], $4::integer[], $5::bigint[]) "
            "AS t(id, added, bytes, earlier, posted) WHERE files.id = t.id",
            Params()
                .add(numberArray(ids))
                .add(numberArray(added))
                .add(numberArray(addedBytes))
                .add(numberArray(earlier))
                .add(numberArray(dates)));
        for (const auto& [id, grown] : growth) {
            outcome.newSegments += grown.added;
            bool isNew = false;
            for (const auto& [key, state] : files)
                if (state.id == id)
                    isNew = state.isNew;
            if (isNew)
                ++outcome.newFiles;
            else
                ++outcome.grownFiles;
        }
    }
    // Last, as the counts of common words are where scans of other groups wait for this one.
    countWords(db, subjects, 1);
    run(db, "UPDATE scan_sources SET last_article = $2 WHERE id = $1",
        Params().add(sourceId).add(lastArticle));
    transaction.commit();
    return outcome;
}

std::optional<HeldArticle> PostgresStore::HighestHeldArticle(std::int64_t sourceId, std::int64_t low,
                                                             std::int64_t high) {
    Lease lease = take();
    auto found = run(lease.get(),
                     "SELECT h.article, s.message_id FROM segment_sources AS h "
                     "JOIN segments AS s ON s.file_id = h.file_id AND s.position = h.position "
                     "WHERE h.source = $1 AND h.article BETWEEN $2 AND $3 ORDER BY h.article DESC LIMIT 1",
                     Params().add(sourceId).add(std::max<std::int64_t>(low, 1)).add(high));
    if (found.rows() == 0)
        return std::nullopt;
    return HeldArticle{found.integer(0, 0), found.text(0, 1)};
}

void PostgresStore::ForgetArticleNumbers(std::int64_t sourceId) {
    Lease lease = take();
    run(lease.get(), "UPDATE segment_sources SET article = 0 WHERE source = $1", Params().add(sourceId));
}

ExpiryOutcome PostgresStore::ExpireBelow(std::int64_t sourceId, std::int64_t lowWater) {
    Lease lease = take();
    PGconn* db = lease.get();
    Transaction transaction(db);
    ExpiryOutcome outcome;
    auto touched = run(db, "DELETE FROM segment_sources WHERE source = $1 AND article < $2 RETURNING file_id",
                       Params().add(sourceId).add(lowWater));
    if (touched.rows() == 0)
        return outcome;
    std::set<std::int64_t> ids;
    for (int row = 0; row < touched.rows(); ++row)
        ids.insert(touched.integer(row, 0));
    const std::string idArray = numberArray(std::vector<std::int64_t>(ids.begin(), ids.end()));
    // Segments of NZB files have no source and never expire.
    outcome.segments =
        run(db,
            "DELETE FROM segments AS s WHERE s.file_id = ANY($1::integer[]) AND s.source IS NOT NULL "
            "AND NOT EXISTS(SELECT 1 FROM segment_sources AS h "
            "WHERE h.file_id = s.file_id AND h.position = s.position)",
            Params().add(idArray))
            .affected();
    run(db,
        "UPDATE files SET segment_count = t.count, total_bytes = t.bytes FROM ("
        "SELECT file_id, count(*) AS count, sum(bytes) AS bytes FROM segments "
        "WHERE file_id = ANY($1::integer[]) GROUP BY file_id) AS t WHERE files.id = t.file_id",
        Params().add(idArray));
    auto gone = run(db,
                    "DELETE FROM files AS f WHERE f.id = ANY($1::integer[]) AND NOT EXISTS("
                    "SELECT 1 FROM segments WHERE file_id = f.id) RETURNING f.release_id, f.subject",
                    Params().add(idArray));
    outcome.files = gone.rows();
    std::vector<std::int64_t> releases;
    std::vector<std::string> subjects;
    for (int row = 0; row < gone.rows(); ++row) {
        if (!gone.isNull(row, 0))
            releases.push_back(gone.integer(row, 0));
        subjects.push_back(gone.text(row, 1));
    }
    countWords(db, subjects, -1);
    if (!releases.empty())
        run(db,
            "DELETE FROM releases AS r WHERE r.id = ANY($1::bigint[]) AND NOT EXISTS("
            "SELECT 1 FROM files WHERE release_id = r.id)",
            Params().add(numberArray(releases)));
    transaction.commit();
    return outcome;
}

} // namespace tarvik::indexd

#include "indexd/HeaderScanner.h"

#include "indexd/PostHeaders.h"
#include "nntp/NntpErrors.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <thread>

namespace tarvik::indexd {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The file's name in the database: a digest of what every part of one posted file shares. "<"
// cannot start a message-id, which names the files of NZB files.
std::string FileKey(const std::string& group, const std::string& poster, const std::string& subjectKey,
                    std::int32_t total) {
    sha256_ctx digest;
    sha256_init(&digest);
    std::string totalText = std::to_string(total);
    for (const std::string* text :
         {&group, &poster, &subjectKey, static_cast<const std::string*>(&totalText)}) {
        sha256_update(&digest, text->size(), reinterpret_cast<const std::uint8_t*>(text->data()));
        sha256_update(&digest, 1, reinterpret_cast<const std::uint8_t*>("\0"));
    }
    std::uint8_t bytes[SHA256_DIGEST_SIZE];
    sha256_digest(&digest, sizeof bytes, bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string key = "<";
    for (int i = 0; i < 16; ++i) {
        key.push_back(hex[bytes[i] >> 4]);
        key.push_back(hex[bytes[i] & 0x0F]);
    }
    return key;
}

} // namespace

void ScanCounts::add(const ScanCounts& other) {
    headers += other.headers;
    parts += other.parts;
    notBinary += other.notBinary;
    badCounter += other.badCounter;
    malformed += other.malformed;
    stored.newSegments += other.stored.newSegments;
    stored.knownSegments += other.stored.knownSegments;
    stored.newFiles += other.stored.newFiles;
    stored.grownFiles += other.stored.grownFiles;
    expired.segments += other.expired.segments;
    expired.files += other.expired.files;
}

std::string ServerKey(const NntpServer& server) {
    std::string host = server.host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return host + ":" + std::to_string(server.port);
}

std::string DescribeScan(const GroupScanResult& result) {
    const auto& c = result.counts;
    std::string text = result.group + ": ";
    if (!result.ok)
        text += "FAILED: " + result.error + "; before that: ";
    text += std::to_string(c.headers) + " headers, " + std::to_string(c.parts) + " binary parts, " +
            std::to_string(c.stored.newSegments) + " new segments, " +
            std::to_string(c.stored.knownSegments) + " already indexed; " +
            std::to_string(c.stored.newFiles) + " new files, " + std::to_string(c.stored.grownFiles) +
            " grown; skipped " + std::to_string(c.notBinary) + " without a part counter, " +
            std::to_string(c.badCounter) + " with a bad counter, " + std::to_string(c.malformed) +
            " malformed; expired " + std::to_string(c.expired.segments) + " segments, " +
            std::to_string(c.expired.files) + " files; read up to article " +
            std::to_string(result.lastArticle);
    char rate[64];
    std::snprintf(rate, sizeof rate, " in %.1f s (%.0f headers/s%s)", result.seconds,
                  result.seconds > 0 ? static_cast<double>(c.headers) / result.seconds : 0.0,
                  result.compressed ? ", compressed" : "");
    return text + rate;
}

void PartCollector::take(const OverviewLine& line) {
    if (!line.valid || line.number < first_ || line.number > last_) {
        ++counts_.malformed;
        return;
    }
    ++counts_.headers;
    std::string_view id = line.messageId;
    if (id.size() < 3 || id.front() != '<' || id.back() != '>' ||
        !IsValidMessageId(id.substr(1, id.size() - 2))) {
        ++counts_.malformed;
        return;
    }
    auto subject = CleanHeaderText(line.subject, kMaxSubjectBytes);
    auto poster = CleanHeaderText(line.from, kMaxPosterBytes);
    if (!subject || !poster) {
        ++counts_.malformed;
        return;
    }
    auto binary = ParseBinarySubject(*subject);
    if (binary.verdict == SubjectVerdict::NoCounter) {
        ++counts_.notBinary;
        return;
    }
    if (binary.verdict == SubjectVerdict::BadCounter) {
        ++counts_.badCounter;
        return;
    }
    ++counts_.parts;
    ScannedPart part;
    part.fileKey = FileKey(group_, *poster, binary.key, binary.total);
    part.subject = std::move(binary.shown);
    part.poster = std::move(*poster);
    std::string groups;
    for (const auto& name : XrefGroups(line.xref, group_)) {
        if (!groups.empty())
            groups.push_back(',');
        groups.append(name);
    }
    part.groups = std::move(groups);
    part.posted = ParsePostDate(line.date).value_or(0);
    part.part = binary.part;
    part.total = binary.total;
    part.bytes = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(line.bytes, 0, std::numeric_limits<std::int32_t>::max()));
    part.messageId = std::string(id.substr(1, id.size() - 2));
    part.article = line.number;
    parts_.push_back(std::move(part));
}

struct HeaderScanner::Lane {
    std::unique_ptr<NntpClient> client;
    std::unique_ptr<OverviewReader> reader;
};

HeaderScanner::HeaderScanner(IndexStore& database, NntpServer server, ScanOptions options)
    : database_(database), server_(std::move(server)), options_(std::move(options)),
      serverKey_(ServerKey(server_)) {
    if (options_.batchArticles < 1)
        options_.batchArticles = kDefaultScanBatch;
    options_.connections = std::clamp(options_.connections, 1, kMaxScanConnections);
}

HeaderScanner::~HeaderScanner() = default;

void HeaderScanner::Abort() {
    std::lock_guard lock(clientsMutex_);
    aborted_ = true;
    for (auto* client : clients_)
        client->abort();
}

void HeaderScanner::enlist(NntpClient& client) {
    std::lock_guard lock(clientsMutex_);
    clients_.push_back(&client);
    if (aborted_)
        client.abort();
}

void HeaderScanner::dismiss(NntpClient& client) {
    std::lock_guard lock(clientsMutex_);
    clients_.erase(std::find(clients_.begin(), clients_.end(), &client));
}

void HeaderScanner::progress(const ScanProgress& progress) {
    if (!options_.onProgress)
        return;
    std::lock_guard lock(reportMutex_);
    options_.onProgress(progress);
}

void HeaderScanner::ended(const GroupScanResult& result) {
    if (!options_.onGroupEnded)
        return;
    std::lock_guard lock(reportMutex_);
    options_.onGroupEnded(result);
}

bool HeaderScanner::compresses() const {
    switch (options_.compression) {
    case ScanCompression::WithoutTls:
        return !server_.tls;
    case ScanCompression::Always:
        return true;
    case ScanCompression::Never:
        break;
    }
    return false;
}

void HeaderScanner::open(NntpClient& client) {
    client.connect();
    if (compresses())
        client.startCompression();
}

void HeaderScanner::ensureConnected(Lane& lane) {
    if (lane.client->connected() && lane.reader)
        return;
    lane.reader.reset();
    open(*lane.client);
    lane.reader = std::make_unique<OverviewReader>(*lane.client);
    lane.reader->readFormat();
}

std::vector<GroupScanResult> HeaderScanner::Scan(const std::vector<std::string>& given) {
    std::vector<std::string> groups;
    for (const auto& group : given)
        if (std::find(groups.begin(), groups.end(), group) == groups.end())
            groups.push_back(group);
    std::vector<GroupScanResult> results(groups.size());
    std::atomic<std::size_t> next{0};
    const int connections = options_.connections;
    const int lanes =
        static_cast<int>(std::clamp<std::size_t>(groups.size(), 1, static_cast<std::size_t>(connections)));
    if (lanes == 1) {
        runLane(groups, results, next, connections);
        return results;
    }
    std::mutex failureMutex;
    std::exception_ptr failure;
    std::vector<std::thread> threads;
    for (int i = 0; i < lanes; ++i) {
        // The connections are shared out evenly; a lane left with a group to itself reads it on
        // its share side by side.
        const int share = connections / lanes + (i < connections % lanes ? 1 : 0);
        threads.emplace_back([&, share] {
            try {
                runLane(groups, results, next, share);
            } catch (...) {
                {
                    std::lock_guard lock(failureMutex);
                    if (!failure)
                        failure = std::current_exception();
                }
                Abort(); // a database failure ends the whole scan
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
    return results;
}

void HeaderScanner::runLane(const std::vector<std::string>& groups, std::vector<GroupScanResult>& results,
                            std::atomic<std::size_t>& next, int share) {
    Lane lane;
    lane.client = std::make_unique<NntpClient>(server_, options_.timeouts);
    enlist(*lane.client);
    try {
        for (std::size_t index = next++; index < groups.size(); index = next++) {
            auto& result = results[index];
            if (aborted_) {
                result.group = groups[index];
                result.error = "the scan was stopped";
            } else {
                result = scanGroup(groups[index], lane, share);
            }
            ended(result);
        }
    } catch (...) {
        lane.client->disconnect();
        dismiss(*lane.client);
        throw;
    }
    lane.client->disconnect();
    dismiss(*lane.client);
}

GroupScanResult HeaderScanner::scanGroup(const std::string& group, Lane& lane, int share) {
    GroupScanResult result;
    result.group = group;
    auto started = Clock::now();
    if (!IsValidGroupName(group)) {
        result.error = "not a newsgroup name";
        return result;
    }
    try {
        ensureConnected(lane);
        result.compressed = lane.client->compressed();
        GroupRange range;
        try {
            range = lane.reader->selectGroup(group);
        } catch (const NntpReplyError& refused) {
            result.error = refused.code() == 411 ? "no such group (" + std::string(refused.what()) + ")"
                                                 : refused.what();
            return result;
        }
        ScanSource source = database_.OpenScanSource(serverKey_, group);
        auto claim = database_.ClaimScanSource(source.id);
        if (!claim) {
            result.error = "another scan of this group on this server is running";
            return result;
        }
        // A scan that ended just before the claim moved the mark.
        source = database_.OpenScanSource(serverKey_, group);
        result.lastArticle = source.lastArticle;
        // An empty group reports low above high: everything below low has gone.
        if (range.low > 0)
            result.counts.expired = database_.ExpireBelow(source.id, range.low);

        std::int64_t first = std::max(source.lastArticle + 1, range.low);
        // A renumbered group is read again from its start; parts already indexed keep their
        // segments. A high-water mark a little below ours (a lagging frontend of a server farm)
        // is waited out: the articles above it are read once it has them.
        if (range.count > 0 && source.lastArticle > range.high && renumbered(source, range, *lane.reader)) {
            database_.ForgetArticleNumbers(source.id);
            first = std::max<std::int64_t>(range.low, 1);
        }
        progress(ScanProgress{group, 0, std::max<std::int64_t>(range.high - first + 1, 0), result.counts,
                              SecondsSince(started)});
        // More than a batch: the next batches are read while one is stored, on one connection too.
        if (range.high - first + 1 > options_.batchArticles)
            readBatchesSideBySide(group, source, first, range.high, result, started, *lane.reader, share);
        else
            readBatches(group, source, first, range.high, result, started, *lane.reader);
        result.ok = true;
    } catch (const NntpReplyError& error) {
        result.error = std::string("the server refused: ") + error.what();
    } catch (const NntpError& error) {
        if (aborted_)
            result.error = "the scan was stopped";
        else
            result.error = error.what();
        lane.client->disconnect();
    }
    result.seconds = SecondsSince(started);
    return result;
}

bool HeaderScanner::renumbered(const ScanSource& source, const GroupRange& range, OverviewReader& reader) {
    auto held = database_.HighestHeldArticle(source.id, range.low, range.high);
    if (!held) {
        // Nothing read is held where the server's range lies: it overlaps what was read only
        // if it stepped back by less than a batch.
        return source.lastArticle - range.high >= options_.batchArticles;
    }
    // The article numbers now carry other message-ids, or still the ones read.
    std::optional<std::string> now;
    reader.fetch(held->article, held->article, [&](const OverviewLine& line) {
        if (line.valid && line.number == held->article)
            now = std::string(line.messageId);
    });
    return now && *now != "<" + held->messageId + ">";
}

void HeaderScanner::readBatches(const std::string& group, const ScanSource& source, std::int64_t first,
                                std::int64_t high, GroupScanResult& result, Clock::time_point started,
                                OverviewReader& reader) {
    std::int64_t toDo = high >= first ? high - first + 1 : 0;
    std::int64_t done = 0;
    while (first <= high) {
        std::int64_t last = std::min(first + options_.batchArticles - 1, high);
        ScanCounts batch;
        PartCollector collector(group, batch);
        collector.setRange(first, last);
        reader.fetch(first, last, [&](const OverviewLine& line) { collector.take(line); });
        batch.stored = database_.StoreScanBatch(source.id, collector.parts(), last);
        result.counts.add(batch);
        result.lastArticle = last;
        done += last - first + 1;
        first = last + 1;
        progress(ScanProgress{group, done, toDo, result.counts, SecondsSince(started)});
    }
}

void HeaderScanner::readBatchesSideBySide(const std::string& group, const ScanSource& source,
                                          std::int64_t first, std::int64_t high, GroupScanResult& result,
                                          Clock::time_point started, OverviewReader& reader,
                                          int connections) {
    struct Fetched {
        std::int64_t last = 0;
        ScanCounts counts;
        std::vector<ScannedPart> parts;
    };
    const std::int64_t size = options_.batchArticles;
    const std::int64_t batches = (high - first + size) / size;
    // Batches read ahead of the one to store next: bounds the memory however slow the store is.
    const std::int64_t window = 2 * connections;

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int64_t, Fetched> ready;
    std::int64_t nextToTake = 0;
    std::int64_t nextToStore = 0;
    // Batches taken and not yet ready or failed: until none is, a missing batch may still come.
    int inFlight = 0;
    std::exception_ptr failure;
    bool stop = false;

    auto work = [&](OverviewReader& on) {
        for (;;) {
            std::int64_t index = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(
                    lock, [&] { return stop || nextToTake >= batches || nextToTake < nextToStore + window; });
                if (stop || nextToTake >= batches)
                    return;
                index = nextToTake++;
                ++inFlight;
            }
            Fetched fetched;
            std::int64_t from = first + index * size;
            fetched.last = std::min(from + size - 1, high);
            PartCollector collector(group, fetched.counts);
            collector.setRange(from, fetched.last);
            try {
                on.fetch(from, fetched.last, [&](const OverviewLine& line) { collector.take(line); });
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure)
                    failure = std::current_exception();
                stop = true;
                --inFlight;
                changed.notify_all();
                return;
            }
            fetched.parts = std::move(collector.parts());
            std::lock_guard lock(mutex);
            ready.emplace(index, std::move(fetched));
            --inFlight;
            changed.notify_all();
        }
    };
    auto helper = [&](std::unique_ptr<NntpClient> client) {
        std::optional<OverviewReader> helperReader;
        try {
            open(*client);
            helperReader.emplace(*client);
            helperReader->readFormat();
            helperReader->selectGroup(group);
        } catch (const NntpError&) {
            // Providers allow an account only so many connections at once: the batches go to the
            // connections that did open, the first one at least.
            helperReader.reset();
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure)
                failure = std::current_exception();
            stop = true;
            changed.notify_all();
        }
        if (helperReader)
            work(*helperReader);
        client->disconnect();
        dismiss(*client);
    };

    std::vector<std::thread> threads;
    for (int i = 1; i < connections && !aborted_; ++i) {
        auto client = std::make_unique<NntpClient>(server_, options_.timeouts);
        enlist(*client);
        threads.emplace_back(helper, std::move(client));
    }
    threads.emplace_back([&] { work(reader); });

    std::int64_t toDo = high - first + 1;
    std::int64_t done = 0;
    try {
        for (;;) {
            Fetched batch;
            {
                std::unique_lock lock(mutex);
                // After a failure the batches still being read are waited for: every batch before
                // the first one that failed is stored.
                changed.wait(lock, [&] {
                    return nextToStore >= batches || ready.count(nextToStore) > 0 || (stop && inFlight == 0);
                });
                auto found = ready.find(nextToStore);
                if (found == ready.end())
                    break; // all stored, or the next one will not come
                batch = std::move(found->second);
                ready.erase(found);
            }
            batch.counts.stored = database_.StoreScanBatch(source.id, batch.parts, batch.last);
            {
                std::lock_guard lock(mutex);
                ++nextToStore;
                changed.notify_all();
            }
            result.counts.add(batch.counts);
            done = batch.last - first + 1;
            result.lastArticle = batch.last;
            progress(ScanProgress{group, done, toDo, result.counts, SecondsSince(started)});
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex);
            stop = true;
            changed.notify_all();
        }
        Abort(); // a failing store ends the whole scan; the batches being read are not waited for
        for (auto& thread : threads)
            thread.join();
        throw;
    }
    for (auto& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tarvik::indexd

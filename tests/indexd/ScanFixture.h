// The header scan under test: a real tarvik-indexd with a database of its own, the scan run as its
// command, and what it found read back through the service's search and segment list answers.
#pragma once

#include "core/util/ByteStream.h"
#include "search/SearchAnswer.h"
#include "search/SearchRequest.h"
#include "search/SegmentListAnswer.h"
#include "search/ServiceClient.h"
#include "support/IndexServer.h"
#include "support/TestStores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarvik::test {

inline const ServiceAccount kScanAccount{"scanner", "scan password"};

struct Found {
    std::string body; // the answer as sent
    std::vector<SearchAnswerRecord> records;
};

// On each store in turn.
class ScanFixture : public ::testing::TestWithParam<StoreKind> {
public:
    void SetUp() override {
        TARVIK_NEED_STORE(GetParam());
        service.addUser(kScanAccount.Username, kScanAccount.Password);
    }
    IndexServer::Options onStore() const {
        IndexServer::Options options;
        options.store = GetParam();
        return options;
    }

    CliResult scan(const std::string& server, std::vector<std::string> args, IndexServer* on = nullptr) {
        args.insert(args.begin(), {"scan", "--server", server});
        return (on ? *on : service).run(args);
    }

    static Found search(const IndexServer& where, const std::string& words) {
        Found found;
        found.body = ServiceClient(where.url(), kScanAccount).Get(SearchRequestPath(words));
        MemoryStream stream(found.body);
        SearchAnswerReader reader(stream);
        EXPECT_TRUE(reader.ReadHeader());
        reader.ReadRecords([&](const SearchAnswerRecord& record) {
            found.records.push_back(record);
            return true;
        });
        return found;
    }
    Found search(const std::string& words) const { return search(service, words); }

    static std::vector<std::string> messageIds(const IndexServer& where, std::int32_t id) {
        auto body = ServiceClient(where.url(), kScanAccount)
                        .PostForm(kSegmentListPath, SegmentListRequestBody(std::to_string(id)));
        auto list = ParseSegmentList(body);
        std::vector<std::string> ids;
        for (const auto& segment : list)
            ids.push_back(segment.MessageID);
        return ids;
    }
    std::vector<std::string> messageIds(std::int32_t id) const { return messageIds(service, id); }

    // The files found by `words` with their segments, one sorted line each, in a form two indexes
    // can be compared by.
    static std::vector<std::string> indexedFiles(const IndexServer& where, const std::string& words) {
        std::vector<std::string> all;
        for (const auto& r : search(where, words).records) {
            std::string line = r.Subject + "|" + r.Poster + "|" + r.Date + "|" +
                               std::to_string(r.AvailableSegments) + "/" + std::to_string(r.TotalSegments) +
                               "|" + std::to_string(r.Size);
            for (const auto& id : messageIds(where, r.SubjectID))
                line += "|" + id;
            all.push_back(line);
        }
        std::sort(all.begin(), all.end());
        return all;
    }

    IndexServer service{onStore()};
};

} // namespace tarvik::test

/*
 * Groups queue rows into releases: rows with equal keys from ReleaseKeyOf form one release, whose
 * name, newsgroup and state come from its first row. GroupReleases builds all releases in one
 * pass, indexing them by key in a map while the vector keeps first-seen order; FindRelease makes
 * the same scan for a single key.
 */
#include "postprocess/Releases.h"

#include "core/util/SafePath.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace tarvik::postprocess {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An import's entries share the import's release name; other entries are named after their file's
// base name made into a safe path component.
std::string nameOf(const QueueRecord& entry) {
    if (!entry.ImportFile.empty())
        return ReleaseNameOfImport(entry.ImportFile);
    return SafePathComponent(ReleaseBaseName(EntryFileName(entry)));
}

ReleaseEntry entryOf(RecId id, const QueueRecord& record) {
    ReleaseEntry entry;
    entry.id = id;
    entry.subjectId = record.SubjectID;
    entry.fileName = EntryFileName(record);
    entry.status = record.Status;
    entry.kind = KindOfFileName(entry.fileName);
    return entry;
}

} // namespace

std::string ReleaseKeyOf(const QueueRecord& entry) {
    // An import path and a file name differ in their first letter, so the two kinds never meet.
    if (!entry.ImportFile.empty())
        return "nzb:" + entry.ImportFile + "\n" + entry.NewsGroups;
    // The base name is lowercased, so files differing only in letter case join one release; the
    // newsgroup after a newline keeps equal names in different groups apart.
    return "name:" + lower(ReleaseBaseName(EntryFileName(entry))) + "\n" + entry.NewsGroups;
}

std::vector<Release> GroupReleases(const QueueTable& queue) {
    std::vector<Release> releases;
    std::map<std::string, std::size_t> byKey;
    for (const auto& row : queue.rows()) {
        auto key = ReleaseKeyOf(row.record);
        // emplace leaves an existing key alone and returns its slot, so `at->second` is the
        // release index either way.
        auto [at, added] = byKey.emplace(key, releases.size());
        if (added) {
            Release release;
            release.key = std::move(key);
            release.name = nameOf(row.record);
            release.newsGroup = row.record.NewsGroups;
            release.state = row.record.Release;
            releases.push_back(std::move(release));
        }
        releases[at->second].entries.push_back(entryOf(row.id, row.record));
    }
    return releases;
}

std::optional<Release> FindRelease(const QueueTable& queue, const std::string& key) {
    std::optional<Release> found;
    for (const auto& row : queue.rows()) {
        if (ReleaseKeyOf(row.record) != key)
            continue;
        if (!found) {
            found.emplace();
            found->key = key;
            found->name = nameOf(row.record);
            found->newsGroup = row.record.NewsGroups;
            found->state = row.record.Release;
        }
        found->entries.push_back(entryOf(row.id, row.record));
    }
    return found;
}

} // namespace tarvik::postprocess

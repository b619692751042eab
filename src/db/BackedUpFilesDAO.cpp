/*
 * Keeps one database row per backed-up file and hands all rows to a crawl as a sorted in-memory
 * list. Paths are never stored: keyOf turns each into the integer key that the writing methods and
 * the lookup share. readAll loads the table once, then find searches that copy, so later writes do
 * not show in it. Each database operation first creates the table if it is absent, so no setup
 * call has to come before it.
 */
#include "db/BackedUpFilesDAO.h"

#include <algorithm>

namespace quillon {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS BackedUpFileState (pathKey INTEGER PRIMARY KEY, size INTEGER NOT NULL, "
    "modifiedMs INTEGER NOT NULL, changeNs INTEGER NOT NULL, checksum TEXT NOT NULL)";

}  // namespace

std::array<char, 32> BackedUpFile::checksumOf(std::string_view text) {
    std::array<char, 32> digest{};
    // Any other length yields all zero bytes, the same result as a non-hex character further on.
    if (text.size() != digest.size()) return {};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digest[i] = c;
        } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            // Setting bit 0x20 lowers the letter: 'A' (0x41) becomes 'a' (0x61), so digests
            // compare equal whatever case they came in.
            digest[i] = static_cast<char>(c | 0x20);
        } else {
            return {};
        }
    }
    return digest;
}

// Binary search, so rows must be in ascending key order, as readAll leaves them. The pointer
// refers into rows and is invalid once that vector changes or dies.
const BackedUpFile* BackedUpFiles::find(std::string_view path) const {
    const std::int64_t key = BackedUpFilesDAO::keyOf(path);
    const auto at = std::ranges::lower_bound(rows, key, {}, &Row::key);
    return at != rows.end() && at->key == key ? &at->file : nullptr;
}

BackedUpFilesDAO::BackedUpFilesDAO(std::filesystem::path crawlDb) : BaseDAO(std::move(crawlDb), "NewBackUpJob") {}

std::int64_t BackedUpFilesDAO::keyOf(std::string_view path) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : path) {
        // Without the unsigned cast, bytes above 0x7F could be sign-extended and alter the upper
        // hash bits, giving keys that differ by platform.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    // Hashes with the top bit set become negative keys; the table and the in-memory list both
    // order them as signed.
    return static_cast<std::int64_t>(hash);
}

BackedUpFiles BackedUpFilesDAO::readAll() {
    BackedUpFiles files;
    const bool read =
        run(Open::Plain, direct("SQLException while reading the backed-up files' state"), [&](db::Db& db) {
            db.exec(kCreate);
            // In key order (the table's own).
            auto st = db.prepare("SELECT pathKey, size, modifiedMs, changeNs, checksum FROM BackedUpFileState");
            while (st.step())
                files.rows.push_back({st.getInt64(0), BackedUpFile{st.getInt64(1), st.getInt64(2), st.getInt64(3),
                                                                   BackedUpFile::checksumOf(st.getString(4))}});
        });
    // Rows read in part would make the others look new: none then.
    if (!read) files.rows.clear();
    // The query has no ORDER BY, so the order find depends on is checked here and sorted only if
    // needed.
    if (!std::ranges::is_sorted(files.rows, {}, &BackedUpFiles::Row::key))
        std::ranges::sort(files.rows, {}, &BackedUpFiles::Row::key);
    return files;
}

bool BackedUpFilesDAO::record(const std::vector<std::pair<std::string, BackedUpFile>>& files) {
    if (files.empty()) return true;
    return run(Open::Plain, direct("SQLException while storing the backed-up files' state"), [&](db::Db& db) {
        db.exec(kCreate);
        db::Txn txn(db);
        auto st = db.prepare(
            "INSERT OR REPLACE INTO BackedUpFileState (pathKey, size, modifiedMs, changeNs, checksum) "
            "VALUES (?, ?, ?, ?, ?)");
        for (const auto& [path, file] : files) {
            st.reset();
            // An absent digest goes in as 32 zero bytes, which satisfies NOT NULL; checksumOf
            // reads it back as none.
            st.bind(1, keyOf(path))
                .bind(2, file.size)
                .bind(3, file.modifiedMs)
                .bind(4, file.changeNs)
                .bind(5, std::string_view(file.checksum.data(), file.checksum.size()))
                .run();
        }
        txn.commit();
    });
}

bool BackedUpFilesDAO::updateChangeTimes(const std::vector<std::pair<std::string, std::int64_t>>& changes) {
    if (changes.empty()) return true;
    return run(Open::Plain, direct("SQLException while storing the backed-up files' state"), [&](db::Db& db) {
        db.exec(kCreate);
        db::Txn txn(db);
        // A path without a row matches nothing and gains no row, unlike in record.
        auto st = db.prepare("UPDATE BackedUpFileState SET changeNs = ? WHERE pathKey = ?");
        for (const auto& [path, changeNs] : changes) {
            st.reset();
            st.bind(1, changeNs).bind(2, keyOf(path)).run();
        }
        txn.commit();
    });
}

bool BackedUpFilesDAO::forget(const std::vector<std::string>& paths) {
    if (paths.empty()) return true;
    return run(Open::Plain, direct("SQLException while dropping the backed-up files' state"), [&](db::Db& db) {
        db.exec(kCreate);
        db::Txn txn(db);
        auto st = db.prepare("DELETE FROM BackedUpFileState WHERE pathKey = ?");
        for (const auto& path : paths) {
            st.reset();
            st.bind(1, keyOf(path)).run();
        }
        txn.commit();
    });
}

}  // namespace quillon

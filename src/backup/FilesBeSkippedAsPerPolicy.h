#pragma once
// The policy's skip rules of one backup crawl: loaded once when the crawl
// starts and passed to it as a value, so two crawls (or a crawl and anything
// else) never share a result register. The checks are pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/Text.h"

namespace quillon {

class BackupPolicyDAOImpl;
class BackUpFolderDAOImpl;

class FilesBeSkippedAsPerPolicy {
  public:
    // The settings' policy switch ("true", any case) and, when it is on, the
    // current policy's values from the stores: the current policy is the
    // first stored one while the status holder names none, otherwise the
    // first of that group name.
    static FilesBeSkippedAsPerPolicy load(BackupPolicyDAOImpl& policies, BackUpFolderDAOImpl& folders);
    // The same for the policy of that name (a run's order names the policy of
    // its container; empty: the first stored one). The extension filter and
    // the excluded folders are that policy's own (with those stored without
    // a policy): another policy's never apply.
    static FilesBeSkippedAsPerPolicy load(BackupPolicyDAOImpl& policies, BackUpFolderDAOImpl& folders,
                                          const std::string& policyName);

    // True when the path is an excluded folder or lies below one. An excluded
    // folder is compared without its trailing separators, as a whole path or
    // as a leading folder of the path ("/data" excludes "/data" and
    // "/data/a.txt", not "/database/x" nor "/home/data/x"), ignoring case.
    static bool skipExcludedFolders(const std::vector<std::string>& excludedFolders, std::string_view path);
    // True when the file passes the extension filter. A filter whose list is
    // absent, empty, blank (" , ") or the stored "null" filters nothing,
    // inclusion and exclusion alike. Extensions compare ignoring case; "ALL"
    // in an inclusion filter lets every file through.
    bool checkExtensions(std::string_view file) const;
    // True when a file of `length` bytes passes the size limit in MB: -1 no
    // limit, 0 nothing passes.
    static bool checkFileSize(std::int64_t length, std::int64_t allowedSize);

    // The three checks in order, for a file (folders are never skipped by the
    // policy); always false while the policy is off.
    bool skipsFile(std::string_view path, std::int64_t length) const;

    bool policyEnabled = false;
    bool legalHoldEnabled = false;  // stored only
    bool backupSystemFilesEnabled = false;
    std::int64_t allowedSize = 0;
    Text extensions;
    Text filterType;
    std::vector<std::string> excludedFolders;
};

}  // namespace quillon

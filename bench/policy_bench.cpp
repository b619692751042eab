// Applying a backup policy with 10 000 folders and 500 privacy gateways (one
// transaction, the previous policy replaced), next to the sqlite3 shell
// running the same deletes and inserting the same rows inside one
// transaction on the same file. The two run in turns, five pairs; min and
// median of each and the ratio of every pair are printed.
// Usage: policy_bench [--folders N] [--gateways N] [--dir FOLDER]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "db/BackupPolicyDAO.h"
#include "db/DatabaseBootstrap.h"
#include "db/DatabaseFiles.h"
#include "db/PolicyStatements.h"
#include "settings/SettingHelper.h"
#include "status/PolicyManagementServerHelper.h"

namespace stdfs = std::filesystem;
using namespace quillon;

namespace {

// Doubles every single quote inside the text and wraps the result in quotes, which makes it an SQL
// string literal: it's becomes 'it''s', and an empty text becomes ''.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Builds the policy in memory only. The name, the version count and the refresh interval appear
// again as literals in shellScript, so a change here must be made there too or the two sides write
// different rows.
GroupPolicyElement policy(int folders, int gateways, const std::string& base) {
    GroupPolicyElement g;
    g.policygroupName = "Bench";
    g.maxVersions = 5;
    // One hour thirty, which the shell script writes as 1 * 60 + 30 = 90 minutes.
    g.policyRefreshInterval = "01:30";
    BkPolicyFolderPathElement list;
    for (int i = 0; i < folders; ++i) {
        FolderPathElement f;
        f.folderPath = base + "/folder-" + std::to_string(i);
        list.folderPathList.push_back(std::move(f));
    }
    // All folders sit in this single path element; shellScript reads just the front one, so a
    // second element would be absent from the baseline.
    g.folderPathElement.push_back(std::move(list));
    g.inclusionFilterElement.emplace();
    g.inclusionFilterElement->filterName = "all";
    // The optional must hold a value before the loop reaches through it; with 0 gateways the list
    // is present but empty.
    g.gatewayElement.emplace();
    for (int i = 0; i < gateways; ++i) {
        GatewayNameElement gw;
        gw.name = "pg-" + std::to_string(i) + ".example.test";
        gw.type = "backup";
        g.gatewayElement->gatewayList.push_back(std::move(gw));
    }
    g.dunmereMappingListElements.emplace();
    return g;
}

// The same rows as the application writes, as one shell script.
std::string shellScript(const GroupPolicyElement& g) {
    // IMMEDIATE takes the write lock at the start instead of at the first write.
    std::string s = "BEGIN IMMEDIATE;\n";
    // The deletes come first, so the rows of the turn before are gone when the inserts run.
    for (const char* sql : policy_sql::DELETE_GROUP_POLICY_STATEMENTS) s += std::string(sql) + "\n";
    s += "insert into BACKUP_POLICY(policyGroupName,destination,maxVersions,refreshinterval) "
         "values('Bench','azure',5,90);\n";
    for (const auto& f : g.folderPathElement.front().folderPathList) {
        // Dereferencing folderPath relies on policy() having set it for every folder.
        s += "insert into BKFT(completefolderpath,lastBackup,createdBy,policyGroupName) values(" +
             quoted(*f.folderPath) + ",0,'IA','Bench');\n";
    }
    s += "insert into INCLUSIONS(filterName,extensionName,policyGroupName,filterType) "
         "values('all',NULL,'Bench','inclusion');\n";
    for (const auto& gw : g.gatewayElement->gatewayList) {
        s += "insert into GATEWAYLIST(GatewayName,Type,policyGroupName) values(" + quoted(*gw.name) +
             ",'backup','Bench');\n";
    }
    return s + "COMMIT;\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(
            argc, argv,
            "usage: policy_bench [--folders N] [--gateways N] [--dir FOLDER]\n"
            "A backup-policy application (default 10000 folders, 500 gateways, one transaction)\n"
            "next to the sqlite3 shell inserting the same rows; five pairs.\n"
            "  --dir FOLDER  where the databases go (default policy-bench-<pid> in the current folder)\n"))
        return 0;
    int folders = 10000, gateways = 500;
    // The process id in the name keeps benchmarks started side by side in separate folders.
    stdfs::path dir = stdfs::current_path() / ("policy-bench-" + std::to_string(::getpid()));
    // Options are read as name and value pairs, hence the step of two; a last option without a
    // value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--folders") folders = std::atoi(argv[i + 1]);
        if (a == "--gateways") gateways = std::atoi(argv[i + 1]);
        if (a == "--dir") dir = argv[i + 1];
    }
    // Checked before the folder is created, so this early exit leaves nothing on the disk.
    if (std::system("sqlite3 -version > /dev/null 2>&1") != 0) {
        std::fprintf(stderr, "the sqlite3 shell is needed for the baseline\n");
        return 1;
    }
    stdfs::create_directories(dir);
    const DatabaseFiles files = DatabaseFiles::inFolder(dir / "databases");
    initiateAndCreateDatabases(files);
    SettingHelper::setBackUpDbUrl(files.backUpDb.string());
    // Folders below the benchmark folder: on a usable local file system.
    const GroupPolicyElement g = policy(folders, gateways, stdfs::absolute(dir).string());
    GroupPolicyElementList list;
    list.groupPolicyElement.push_back(g);
    BackupPolicyDAOImpl dao(files.backUpDb);
    // The policy list and the DAO are built once and reused, so a timed call covers the
    // application of the policy and not its construction. The transfer object is new for each
    // call.
    auto apply = [&] {
        BackupPolicyTO to;
        PolicyManagementServerHelper::createGroupPolicyAndChildDetails(dao, to, list);
    };
    apply();  // the file holds a policy before every measured run
    auto stored = dao.getGatewayList(std::nullopt);
    // The count is made by a separate process, which sees only rows already committed to the file.
    const std::string countCommand = "sqlite3 '" + files.backUpDb.string() + "' 'select count(*) from BKFT'";
    if (std::FILE* pipe = ::popen(countCommand.c_str(), "r")) {
        // Starts at 0, so output that is not a number is reported as 0 rows stored.
        int rows = 0;
        if (std::fscanf(pipe, "%d", &rows) != 1 || rows != folders) {
            std::fprintf(stderr, "warning: %d of %d folders stored (is %s on a local disk?)\n", rows, folders,
                         dir.c_str());
        }
        ::pclose(pipe);
    }
    // An empty optional counts as missing too. Like the folder check, this only warns and the
    // benchmark goes on.
    if (!stored || static_cast<int>(stored->size()) != gateways) std::fprintf(stderr, "warning: gateways missing\n");

    const stdfs::path script = dir / "policy.sql";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before any shell reads it.
    std::ofstream(script) << shellScript(g);
    const std::string command = "sqlite3 '" + files.backUpDb.string() + "' < '" + script.string() + "' > /dev/null";

    // Either side replaces the same policy, so each turn finds the same number of rows to delete
    // whichever side ran before. The baseline's work includes starting the sqlite3 process and
    // parsing the script, but not generating it.
    auto pairs = qnbench::alternate(5, apply, [&] {
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sqlite3 shell failed\n");
    });
    qnbench::report("apply policy: " + std::to_string(folders) + " folders, " + std::to_string(gateways) + " gateways",
                    "sqlite3 shell", pairs);
    stdfs::remove_all(dir);
    return 0;
}

// The data plane against the local test cloud, timed end to end; the script
// scripts/bench-data-transfer starts the test cloud, prepares the files and
// runs curl on the same routes with the same bytes next to this program.
//
//   data_transfer_bench upload     one batch upload of every file of
//                                  $QN_BENCH_DIR (MultiPartBackupAdapter,
//                                  unlimited rate) to the byte-discarding route
//                                  (or the gateway path $QN_BENCH_PATH)
//   data_transfer_bench download   one whole-file restore stream
//                                  (downloadFileViaGateway2: parse, MD5,
//                                  temporary file and rename) into $QN_BENCH_OUT
//
// $QN_BENCH_HOST is the test cloud's "localhost:<port>", $QN_BENCH_CA its
// authority (used as the key store). Prints one line: milliseconds, file
// bytes, body bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "api/BackupAdapter.h"
#include "api/MultiPartBackupAdapter.h"
#include "model/Exceptions.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quillon;

int upload() {
    const std::string host = qnbench::requiredEnv("QN_BENCH_HOST");
    const auto colon = host.rfind(':');
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(qnbench::requiredEnv("QN_BENCH_DIR")))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::uintmax_t bytes = 0;
    UnlimitedRateLimiter limiter;
    const auto started = Clock::now();
    const char* path = std::getenv("QN_BENCH_PATH");
    MultiPartBackupAdapter adapter(host.substr(0, colon), std::stoi(host.substr(colon + 1)),
                                   path ? path : "/bench/discard", "acme", qnbench::requiredEnv("QN_BENCH_CA"));
    for (const auto& f : files) {
        adapter.addFormField();
        adapter.addHeaderField("file-name", f.filename().string());
        adapter.addHeaderField("file-size", std::to_string(fs::file_size(f)));
        adapter.addFilePart(f, limiter);
        bytes += fs::file_size(f);
    }
    const int status = adapter.finish();
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (status != 200) {
        std::fprintf(stderr, "status %d\n", status);
        return 1;
    }
    std::printf("%.1f %ju\n", ms, bytes);
    return 0;
}

int download() {
    const fs::path out = qnbench::requiredEnv("QN_BENCH_OUT");
    fs::remove_all(out);
    fs::create_directories(out);
    BackupAdapter adapter("acme", qnbench::requiredEnv("QN_BENCH_CA"));
    RestoreElement restore;
    restore.destinationPath = out.string();
    const auto started = Clock::now();
    const int result =
        adapter.downloadFileViaGateway2(qnbench::requiredEnv("QN_BENCH_HOST"), std::nullopt, "tok", "acme", restore);
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) bytes += e.file_size();
    if (result != 4) {
        std::fprintf(stderr, "result %d\n", result);
        return 1;
    }
    std::printf("%.1f %ju\n", ms, bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(
            argc, argv,
            "usage: data_transfer_bench upload|download\n"
            "Uploads and restore streams against the test cloud; run by scripts/bench-data-transfer.\n"))
        return 0;
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "upload") return upload();
        if (mode == "download") return download();
    } catch (const BaseException& e) {
        std::fprintf(stderr, "failed: %s\n", orEmpty(e.getMessage()).c_str());
        return 1;
    }
    std::fprintf(stderr, "usage: data_transfer_bench upload|download\n");
    return 2;
}

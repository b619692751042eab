// The upload engine against the local test cloud, timed end to end; the
// script scripts/bench-upload-engine starts the test cloud (its batch route
// in discard mode), prepares the files and runs curl with the same bodies
// next to this program.
//
//   upload_engine_bench files backup|sync   every file of $QN_BENCH_DIR
//                                           through the engine (the owner's
//                                           configuration, unlimited rate)
//   upload_engine_bench limiter SECONDS     the token bucket at throttle
//                                           speed 8 for that long
//
// $QN_BENCH_HOST is the test cloud's "localhost:<port>", $QN_BENCH_CA its
// authority (used as the key store). "files" prints: milliseconds, files,
// file bytes, batches, processor milliseconds of the process in that time; "limiter" prints: permits per second, the
// expected rate, the deviation in per cent.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "backup/upload/TokenBucketRateLimiter.h"
#include "backup/upload/UploadEngine.h"
#include "model/Exceptions.h"
#include "settings/SettingHelper.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quillon;

class CountingOwner final : public CleanupInterface {
  public:
    void runCleanup(const FileTO&, int) override { ++cleaned; }
    void updateTooltipNotification(int) override {}
    void updateUIWrapper(const FileTO&, int, std::int64_t) override {}
    void entrySkipped(const BackupTO&, SkipReason) override { ++skipped; }
    void batchFailed(int status, int failCode) override {
        std::fprintf(stderr, "batch failed: status %d, fail code %d\n", status, failCode);
        ++failed;
    }
    void updateActivityTotals() override {}
    std::atomic<int> cleaned{0}, skipped{0}, failed{0};
};

// The processor time of every thread of the process (user and system).
double cpuMillis() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

int files(const std::string& ownerKind) {
    SettingHelper::setCloudName(Text("acme"));
    SettingHelper::setKeystorePath(Text(qnbench::requiredEnv("QN_BENCH_CA")));
    SettingHelper::setUserName(Text("bench"));
    std::vector<BackupTO> records;
    std::int64_t bytes = 0;
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(qnbench::requiredEnv("QN_BENCH_DIR")))
        if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        BackupTO r;
        r.fileName = p.filename().string();
        r.abstractFilePath = p.parent_path().string();
        r.clientData = p.string();
        r.fileSize = static_cast<std::int64_t>(fs::file_size(p));
        r.md5checksum = "00000000000000000000000000000000";
        bytes += r.fileSize;
        records.push_back(std::move(r));
    }
    UploadOwnerConfig config = ownerKind == "sync" ? UploadOwnerConfig::forSync() : UploadOwnerConfig::forBackup();
    if (ownerKind != "sync") config.currentPolicy.policyGroupName = "Default";
    config.uploadIPForGateway = qnbench::requiredEnv("QN_BENCH_HOST");
    config.batchIdForBackup = "bench";
    config.rateLimiter = std::make_shared<UnlimitedRateLimiter>();
    {
        // One file through an engine of its own first: the process builds its
        // trust store (the system's certificates and the gateway's CA) once, at
        // its first connection, as the agent does once in its life; the timed
        // run below measures the engine, not that.
        CountingOwner warmOwner;
        UploadEngine warm(config, warmOwner);
        warm.start();
        warm.queueWhole(BackupTO(records.front()));
        warm.finishProduction();
        warm.join();
    }
    CountingOwner owner;
    const double cpuStarted = cpuMillis();
    const auto started = Clock::now();
    {
        UploadEngine engine(config, owner);
        engine.start();
        for (auto& r : records) engine.queueWhole(std::move(r));
        engine.finishProduction();
        engine.join();
        const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        const double cpu = cpuMillis() - cpuStarted;
        if (owner.failed > 0 || owner.cleaned != static_cast<int>(paths.size())) {
            std::fprintf(stderr, "uploaded %d of %zu files\n", owner.cleaned.load(), paths.size());
            return 1;
        }
        std::printf("%.1f %zu %lld %d %.1f\n", ms, paths.size(), static_cast<long long>(bytes),
                    engine.shared().noOfBatches.load(), cpu);
    }
    return 0;
}

int limiter(double seconds) {
    const double rate = permitsPerSecondForThrottleSpeed(8);
    TokenBucketRateLimiter bucket(rate);
    const auto started = Clock::now();
    const auto until = started + std::chrono::duration<double>(seconds);
    long permits = 0;
    while (Clock::now() < until) {
        bucket.acquire();
        ++permits;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const double measured = permits / elapsed;
    std::printf("%.2f %.2f %.3f\n", measured, rate, (measured - rate) / rate * 100.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: upload_engine_bench files backup|sync | limiter [SECONDS]\n"
                             "The upload engine against the test cloud; run by scripts/bench-upload-engine.\n"))
        return 0;
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "files" && argc > 2) return files(argv[2]);
        if (mode == "limiter") return limiter(argc > 2 ? std::atof(argv[2]) : 30.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: upload_engine_bench files backup|sync | limiter [seconds]\n");
    return 2;
}

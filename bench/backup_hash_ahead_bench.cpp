// Whole files hashed ahead of the backup producer on its pool, next to one
// `md5sum` process, on 20 files of 512 MiB ($QN_BENCH_BIG_FILES,
// $QN_BENCH_BIG_MIB) sent whole (a policy with pftSize 0): the producer's own
// loop (offer the rows ahead while the pool has room, take each digest in row
// order) without the upload engine, so the figure is the hashing stage's.
// Warm page cache; ours and the baseline in turns ($QN_BENCH_RUNS pairs,
// default 3). Files in $QN_BENCH_DIR (default /tmp/qn-hash-ahead-bench),
// kept; `backup_hash_ahead_bench clean` removes them.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "BenchTiming.h"
#include "BigFiles.h"
#include "backup/WholeFileHashAhead.h"

namespace {

namespace stdfs = std::filesystem;
using namespace quillon;

stdfs::path benchRoot() {
    const char* d = std::getenv("QN_BENCH_DIR");
    return d ? stdfs::path(d) : stdfs::path("/tmp/qn-hash-ahead-bench");
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The producer's loop over one page of rows, ids 1..n.
void produce(const qnbench::BigFiles& big, unsigned threads) {
    const std::int64_t rows = static_cast<std::int64_t>(big.files.size());
    const auto check = [](const AheadDigest& d) {
        if (!d.usable()) throw std::runtime_error("a file could not be read");
    };
    if (threads == 1) {
        for (const auto& f : big.files) check(WholeFileHashAhead::digestOf(f.string()));
        return;
    }
    WholeFileHashAhead ahead(threads, {});
    std::int64_t next = 1;
    for (std::int64_t id = 1; id <= rows; ++id) {
        for (next = std::max(next, id); next <= rows && ahead.hasRoom(); ++next)
            ahead.offer(next, big.files[static_cast<std::size_t>(next - 1)].string(),
                        static_cast<std::uint64_t>(stdfs::file_size(big.files[static_cast<std::size_t>(next - 1)])));
        auto d = ahead.take(id);
        if (!d) throw std::runtime_error("a row was not hashed ahead");
        check(*d);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const stdfs::path root = benchRoot();
    try {
        if (argc > 1 && std::string(argv[1]) == "clean") {
            stdfs::remove_all(root);
            return 0;
        }
        if (argc > 1) {
            std::fprintf(std::string(argv[1]) == "--help" ? stdout : stderr,
                         "usage: backup_hash_ahead_bench [clean]\n"
                         "QN_BENCH_DIR, QN_BENCH_RUNS, QN_BENCH_BIG_FILES (20), QN_BENCH_BIG_MIB (512)\n");
            return std::string(argv[1]) == "--help" ? 0 : 2;
        }
        const qnbench::BigFiles big = qnbench::bigFiles(root / "big");
        shell(qnbench::overFiles("cat", big));  // warm the page cache
        const std::string md5sum = qnbench::overFiles("md5sum", big);
        const auto pairs = qnbench::alternate(
            qnbench::runsFromEnv(), [&] { produce(big, 0); }, [&] { shell(md5sum); });
        const double one = qnbench::timeMs([&] { produce(big, 1); });
        qnbench::reportLargeFiles("whole files hashed ahead of the producer", big.files.size(), big.bytes,
                                  "producer's hash-ahead pool", pairs, "the producer reading itself", one);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "backup_hash_ahead_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

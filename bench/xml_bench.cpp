// The sync delta codec at scale: a "crawl" document of 100k files written and
// compressed, and a compressed "crawl-response" of 100k entries read back
// (run scripts/bench-xml to see the figures next to gzip -6 and xmllint).
//
//   xml_bench [benchmark flags]       timings
//   xml_bench --dump DIR              writes DIR/crawl.xml and DIR/crawl-response.xml.gz
//   xml_bench --peak write|read       peak memory of one write or read, in bytes
//   xml_bench --compare DIR RUNS      ours and the system tools in turns on the
//                                     files of --dump DIR (min, median, ratios)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "model/MD5Generator.h"
#include "model/xml/CreateXmlObject.h"
#include "model/xml/XmlRecord.h"
#include "model/xml/Xmlparser.h"
#include "platform/FakePlatform.h"

namespace {

using namespace quillon;

constexpr std::size_t kFiles = 100'000;

std::vector<FileTO> makeFiles() {
    std::vector<FileTO> files(kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
        FileTO& f = files[i];
        f.fileName = "report-" + std::to_string(i) + (i % 7 == 0 ? ".docx" : ".txt");
        f.abstractFilePath =
            "/home/alice/Documents/projects/p" + std::to_string(i % 97) + "/sub" + std::to_string(i % 13);
        f.md5checksum = MD5Generator::generateMD5OfString(std::to_string(i));
        f.metaData = "null";
        f.lastModifiedTimestamp = 1700000000000 + static_cast<std::int64_t>(i) * 1000;
        f.isExists = true;
        f.isFolder = i % 50 == 0;
        f.fileRevisionId = "r" + std::to_string(i % 5);
    }
    return files;
}

const std::vector<FileTO>& files() {
    static const std::vector<FileTO> f = makeFiles();
    return f;
}

// The platform with a sleeper that returns at once: the n / 25 ms pause of
// the list conversion is not what is measured.
platform::FakePlatform& quietPlatform() {
    static platform::FakePlatform p = platform::FakePlatform::forLinux();
    return p;
}

CrawlDeviceElement crawlOf(const std::vector<FileTO>& all) {
    return CreateXmlObject::formTheCrawlDeviceElement(all, {}, {}, "1700000002000", "1700000001000");
}

std::string crawlXml() {
    return xml::toXml(crawlOf(files()));
}

// The server's answer: the same entries as files to download.
std::string responseXml() {
    CrawlResponseElement answer = CreateXmlObject::formTheDownloadListElement(files());
    return xml::toXml(answer);
}

const xml::Bytes& responseGzip() {
    static const xml::Bytes g = xml::gzip(responseXml());
    return g;
}

// Counts what the serialiser hands on; the real writers hand it to deflate.
class CountingSink final : public xml::XmlSink {
  public:
    void write(std::string_view bytes) override { count += bytes.size(); }
    std::size_t count = 0;
};

// Converting the transfer objects and writing the XML, without compression.
void BM_CrawlSerialise(benchmark::State& state) {
    platform::ScopedPlatform scoped(quietPlatform());
    std::size_t bytes = 0;
    for (auto _ : state) {
        CountingSink sink;
        xml::XmlWriter writer(sink);
        xml::write(writer, crawlOf(files()));
        writer.flush();
        bytes = sink.count;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CrawlSerialise)->Unit(benchmark::kMillisecond);

void BM_CrawlSerialiseAndGzip(benchmark::State& state) {
    platform::ScopedPlatform scoped(quietPlatform());
    for (auto _ : state) {
        auto bytes = CreateXmlObject::createXmlByteArrayForCrawl(files(), {}, {}, "1700000002000", "1700000001000");
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_CrawlSerialiseAndGzip)->Unit(benchmark::kMillisecond);

void BM_CrawlResponseRead(benchmark::State& state) {
    const xml::Bytes& gz = responseGzip();
    for (auto _ : state) {
        auto answer = Xmlparser::parseCrawlGzip(gz);
        if (!answer || answer->downloadFileList->fileElementList.size() != kFiles) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_CrawlResponseRead)->Unit(benchmark::kMillisecond);

long statusValue(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key))) * 1024;
    }
    return -1;
}

// Peak resident memory of one operation above what the process held before it
// (the inputs are made first).
int peak(const std::string& what) {
    platform::ScopedPlatform scoped(quietPlatform());
    if (what == "write")
        (void)files();
    else
        (void)responseGzip();
    malloc_trim(0);                                 // what making the inputs freed goes back to the system
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const long before = statusValue("VmRSS:");
    if (what == "write") {
        auto bytes = CreateXmlObject::createXmlByteArrayForCrawl(files(), {}, {}, "1700000002000", "1700000001000");
        benchmark::DoNotOptimize(bytes);
    } else {
        auto answer = Xmlparser::parseCrawlGzip(responseGzip());
        benchmark::DoNotOptimize(answer);
    }
    const long peakRss = statusValue("VmHWM:");
    const std::size_t xmlSize = what == "write" ? crawlXml().size() : responseXml().size();
    std::cout << "xml_bytes " << xmlSize << "\npeak_bytes " << (peakRss - before) << "\n";
    return 0;
}

int dump(const std::string& dir) {
    std::ofstream(dir + "/crawl.xml", std::ios::binary) << crawlXml();
    const xml::Bytes& gz = responseGzip();
    std::ofstream(dir + "/crawl-response.xml.gz", std::ios::binary)
        .write(reinterpret_cast<const char*>(gz.data()), static_cast<std::streamsize>(gz.size()));
    return 0;
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

int compare(const std::string& dir, int runs) {
    platform::ScopedPlatform scoped(quietPlatform());
    (void)files();
    (void)responseGzip();
    const std::string gzip = "gzip -6 -c '" + dir + "/crawl.xml' > /dev/null";
    // xmllint reading as a stream, as ours does: a whole-tree read would build
    // the document in memory first, work ours never does.
    const std::string xmllint = "zcat '" + dir + "/crawl-response.xml.gz' | xmllint --stream --noout -";
    qnbench::report("serialisation of the crawl document (no compression)", "gzip -6 of the written XML",
                    qnbench::alternate(
                        runs,
                        [] {
                            CountingSink sink;
                            xml::XmlWriter writer(sink);
                            xml::write(writer, crawlOf(files()));
                            writer.flush();
                        },
                        [&] { shell(gzip); }));
    qnbench::report("serialisation + gzip", "gzip -6 of the written XML",
                    qnbench::alternate(
                        runs,
                        [] {
                            auto bytes = CreateXmlObject::createXmlByteArrayForCrawl(files(), {}, {}, "1700000002000",
                                                                                     "1700000001000");
                            benchmark::DoNotOptimize(bytes);
                        },
                        [&] { shell(gzip); }));
    qnbench::report("read of the compressed crawl-response", "zcat | xmllint --stream --noout -",
                    qnbench::alternate(
                        runs,
                        [] {
                            auto answer = Xmlparser::parseCrawlGzip(responseGzip());
                            benchmark::DoNotOptimize(answer);
                        },
                        [&] { shell(xmllint); }));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(
            argc, argv,
            "usage: xml_bench [--compare FILES RUNS | --dump FILE | --peak FILE | Google Benchmark flags]\n"
            "The sync-delta codec at 100k files; run by scripts/bench-xml (--benchmark_* flags as\n"
            "Google Benchmark takes them).\n"))
        return 0;
    if (argc == 4 && std::strcmp(argv[1], "--compare") == 0) return compare(argv[2], std::max(1, std::atoi(argv[3])));
    if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) return dump(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return peak(argv[2]);
    (void)files();  // inputs are made before the clock runs
    (void)responseGzip();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

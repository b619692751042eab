#pragma once
// Helpers of the XML codec tests: gzip bytes from text, running a shell
// command, and the independent reader (Python's xml.etree) over written
// documents.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/xml/Gzip.h"
#include "support/SourceTree.h"

namespace quillon::testing {

inline std::span<const std::uint8_t> asBytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string asText(const std::vector<std::uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// Runs a shell command; returns its standard output and sets the exit status.
inline std::string runCommand(const std::string& command, int* status = nullptr) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int rc = ::pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

inline std::filesystem::path sourceDir() {
    return testing::sourceTree();
}

// What Python's xml.etree reads from a file: the root name, and every leaf
// element by its path ("crawl/new-file-list/file/file-name") with its text.
struct IndependentRead {
    std::string error;  // empty when the file parsed
    std::string root;
    std::vector<std::pair<std::string, std::string>> leaves;
};

inline std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Reads every file in one run of the script.
inline std::vector<IndependentRead> readIndependently(const std::vector<std::filesystem::path>& files) {
    const auto script = sourceDir() / "tests/model/xml/xml_leaves.py";
    std::string command = "python3 '" + script.string() + "'";
    for (const auto& f : files) command += " '" + f.string() + "'";
    int status = 0;
    const std::string out = runCommand(command + " 2>&1", &status);
    std::vector<IndependentRead> reads;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.rfind("FILE ", 0) == 0) {
            reads.emplace_back();
        } else if (reads.empty()) {
            throw std::runtime_error("python3: " + out);
        } else if (line.rfind("ROOT ", 0) == 0) {
            reads.back().root = line.substr(5);
        } else if (line.rfind("LEAF ", 0) == 0) {
            const std::size_t tab = line.find('\t');
            reads.back().leaves.emplace_back(line.substr(5, tab - 5), fromHex(line.substr(tab + 1)));
        } else if (!line.empty()) {
            reads.back().error += line;
        }
    }
    if (status != 0 || reads.size() != files.size()) throw std::runtime_error("python3 failed: " + out);
    return reads;
}

}  // namespace quillon::testing

#pragma once
// Devices that sync through the driver program (quillon-e2e --kind sync)
// against the test cloud's sync model: each device has its own home, its
// sync folder "Corvana" in a device folder (beside a file that must never be
// touched) and its own token, by which the model knows it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "E2eDriver.h"
#include "model/Base64.h"
#include "model/MD5Generator.h"
#include "platform/ProcessRunner.h"
#include "support/FakeCloud.h"
#include "support/TempDir.h"
#include "support/TimeScale.h"

namespace quillon::testing {

namespace stdfs = std::filesystem;

// The server renames mini clouds (each entry follows the first move whose
// old folder holds it) and lists `allowed` anew; with `heldToo`, what each
// device holds of them is held under the new names as well.
inline void moveOnServer(const std::vector<std::pair<std::string, std::string>>& moves, const nlohmann::json& allowed,
                         bool heldToo) {
    nlohmann::json s = nlohmann::json::parse(FakeCloud::instance().state());
    const auto moved = [&](std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        for (const auto& [from, to] : moves) {
            const std::string old = "Corvana/" + from;
            if (path == old || path.starts_with(old + "/")) return "Corvana/" + to + path.substr(old.size());
        }
        return path;
    };
    nlohmann::json tree = nlohmann::json::object();
    for (auto& [key, e] : s["sync_model"]["tree"].items()) {
        (void)key;
        e["path"] = moved(e["path"].get<std::string>());
        tree[e["path"].get<std::string>() + "|" + e["name"].get<std::string>()] = e;
    }
    s["sync_model"]["tree"] = tree;
    if (heldToo && s["sync_model"].contains("held"))
        for (auto& [device, heldByDevice] : s["sync_model"]["held"].items()) {
            (void)device;
            nlohmann::json kept = nlohmann::json::object();
            for (auto& [key, rev] : heldByDevice.items()) {
                const auto bar = key.rfind('|');
                kept[moved(key.substr(0, bar)) + key.substr(bar)] = rev;
            }
            heldByDevice = kept;
        }
    for (auto& f : s["files"]) f["path"] = moved(f["path"].get<std::string>());
    s["sync_model"]["mini_clouds"] = {{"allowed", allowed}, {"restricted", nlohmann::json::array()}};
    FakeCloud::instance().setState(nlohmann::json{{"files", s["files"]}, {"sync_model", s["sync_model"]}}.dump());
}

// The server names the mini cloud anew: its entries and files move along,
// and what each device holds of them is held under the new name.
inline void renameOnServer(const std::string& from, const std::string& to) {
    moveOnServer({{from, to}}, {{7, to}}, true);
}

class SyncEndToEnd : public ::testing::Test {
  protected:
    // A tree: "Corvana/<relative path>" to the MD5 of a file, or to "folder".
    using Tree = std::map<std::string, std::string>;

    struct Device {
        std::string name;
        stdfs::path root;
        stdfs::path home() const { return root / "home"; }
        stdfs::path device() const { return root / "device"; }
        stdfs::path folder() const { return device() / "Corvana"; }
        std::string token() const { return "tok-" + name; }
    };

    void SetUp() override {
        cloud().reset();
        cloud().setState(R"({"sync_model": {}, "sync_requested": true})");
        driver_ = driverProgram();
        ASSERT_TRUE(stdfs::exists(driver_)) << "the driver program " << driver_;
    }

    static FakeCloud& cloud() { return FakeCloud::instance(); }

    Device device(const std::string& name) const {
        Device d{name, dir / name};
        stdfs::create_directories(d.folder());
        writeFile(d.device() / "outside.txt", "precious");
        return d;
    }

    static stdfs::path put(const Device& d, const std::string& relative, const std::string& content) {
        return writeFile(d.folder() / relative, content);
    }

    DriverRun drive(const Device& d, const std::string& killAt = "", const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> more = {"--token",        d.token(),       "--device-uuid",
                                         "uuid-" + d.name, "--device-name", "pc-" + d.name};
        more.insert(more.end(), extra.begin(), extra.end());
        auto argv = driverArguments(driver_, "sync", cloud().host(), cloud().caFile(), d.home(), d.folder(), more);
        DriverRun run = runDriver(std::move(argv), killAt);
        if (std::getenv("QN_E2E_VERBOSE")) {
            run.output += run.errorOutput;
            if (stdfs::exists(d.home() / "logs"))
                for (const auto& e : stdfs::directory_iterator(d.home() / "logs"))
                    run.output += "== " + e.path().string() + "\n" + readFile(e.path());
        }
        return run;
    }

    static nlohmann::json state() { return nlohmann::json::parse(cloud().state()); }
    static void state(const std::string& values) { cloud().setState(values); }
    // Merges values into the sync model (its tree and devices stay).
    static void model(const nlohmann::json& values) {
        nlohmann::json m = state()["sync_model"];
        if (!m.is_object()) m = nlohmann::json::object();
        for (auto it = values.begin(); it != values.end(); ++it) m[it.key()] = it.value();
        cloud().setState(nlohmann::json{{"sync_model", m}}.dump());
    }

    static std::string md5(std::string_view bytes) {
        Md5 digest;
        digest.update(bytes);
        return digest.hexDigest();
    }

    static bool flag(const nlohmann::json& object, const char* name) {
        return object.contains(name) && object.at(name).is_boolean() && object.at(name).get<bool>();
    }
    static std::string text(const nlohmann::json& object, const std::string& name) {
        return object.is_object() && object.contains(name) && object.at(name).is_string()
                   ? object.at(name).get<std::string>()
                   : std::string();
    }

    // A server folder path with "/" between its components (devices send
    // "\\"), as the local trees are written.
    static std::string slashed(std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    }

    // What the cloud holds: the stored files' bytes and the model's folders.
    static Tree serverTree() {
        Tree out;
        const nlohmann::json s = state();
        if (s.contains("files"))
            for (const auto& f : s["files"]) {
                const std::string path = slashed(f["path"].get<std::string>());
                out[path + "/" + f["name"].get<std::string>()] =
                    md5(base64Decode(f["content_b64"].get<std::string>()).value_or("<bad base64>"));
            }
        if (s.contains("sync_model") && s["sync_model"].contains("tree"))
            for (const auto& [k, e] : s["sync_model"]["tree"].items())
                if (flag(e, "folder") && !flag(e, "deleted"))
                    out[slashed(e["path"].get<std::string>()) + "/" + e["name"].get<std::string>()] = "folder";
        return out;
    }

    static Tree filesOf(Tree tree) {
        std::erase_if(tree, [](const auto& entry) { return entry.second == "folder"; });
        return tree;
    }

    // Changes the server's tree as another device would have: new bytes
    // (a new revision), or a deletion. The folders above it are written with
    // the separator the path uses.
    static void serverWrite(const std::string& path, const std::string& name, const std::string& content) {
        serverWriteAll(path, {{name, content}});
    }
    // Files of one folder (name, bytes) written at once, each as serverWrite
    // writes it.
    static void serverWriteAll(const std::string& path, const std::vector<std::pair<std::string, std::string>>& named) {
        const char sep = path.find('\\') != std::string::npos ? '\\' : '/';
        nlohmann::json s = state();
        std::set<std::string> names;
        for (const auto& [name, content] : named) names.insert(name);
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& f : s["files"])
            if (!(f["path"] == path && names.contains(f["name"].get<std::string>()))) kept.push_back(f);
        auto& tree = s["sync_model"]["tree"];
        // The folders above it, as the device that made them sent them.
        for (auto slash = path.find(sep); slash != std::string::npos; slash = path.find(sep, slash + 1)) {
            const std::string parent = path.substr(0, slash);
            const std::string folder = path.substr(slash + 1, path.find(sep, slash + 1) - slash - 1);
            if (!tree.contains(parent + "|" + folder))
                tree[parent + "|" + folder] = {{"path", parent}, {"name", folder}, {"md5", "null"},
                                               {"rev", 1},       {"folder", true}, {"deleted", false}};
        }
        for (const auto& [name, content] : named) {
            kept.push_back({{"path", path}, {"name", name}, {"content_b64", base64Encode(content)}, {"mtime", 0}});
            const std::string k = path + "|" + name;
            const int rev = tree.contains(k) ? tree[k]["rev"].get<int>() + 1 : 1;
            tree[k] = {{"path", path}, {"name", name},    {"md5", md5(content)},
                       {"rev", rev},   {"folder", false}, {"deleted", false}};
        }
        cloud().setState(nlohmann::json{{"files", kept}, {"sync_model", s["sync_model"]}}.dump());
    }
    static void serverDelete(const std::string& path, const std::string& name) {
        nlohmann::json s = state();
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& f : s["files"])
            if (!(f["path"] == path && f["name"] == name)) kept.push_back(f);
        auto& e = s["sync_model"]["tree"][path + "|" + name];
        e["deleted"] = true;
        e["rev"] = e["rev"].get<int>() + 1;
        cloud().setState(nlohmann::json{{"files", kept}, {"sync_model", s["sync_model"]}}.dump());
    }

    static Tree localTree(const Device& d) {
        Tree out;
        for (auto it = stdfs::recursive_directory_iterator(d.folder()); it != stdfs::recursive_directory_iterator();
             ++it) {
            const std::string key = "Corvana/" + it->path().lexically_relative(d.folder()).generic_string();
            if (it->is_symlink())
                out[key] = "link";
            else if (it->is_directory())
                out[key] = "folder";
            else
                out[key] = md5(readFile(it->path()));
        }
        return out;
    }

    // The names in the device folder (the sync folder and the sentinel).
    static std::set<std::string> deviceEntries(const Device& d) {
        std::set<std::string> out;
        for (const auto& e : stdfs::directory_iterator(d.device())) out.insert(e.path().filename().string());
        return out;
    }

    // The device's snapshot files.
    static std::size_t snapshots(const Device& d) {
        std::size_t n = 0;
        for (const auto& e : stdfs::directory_iterator(d.home() / "databases")) {
            const std::string name = e.path().filename().string();
            if (name.rfind("ImageTable", 0) == 0 && name != "ImageTableHistory" && name.find('-') == std::string::npos)
                ++n;
        }
        return n;
    }

    // The device's batches on the server: id to status (with the state value
    // "backup_model" set, the cloud keeps them).
    static std::map<std::string, std::string> batches(const Device& d) {
        std::map<std::string, std::string> out;
        const nlohmann::json s = state();
        if (!s.contains("backup_devices") || !s["backup_devices"].contains("uuid-" + d.name)) return out;
        for (const auto& [id, b] : s["backup_devices"]["uuid-" + d.name]["batches"].items())
            out[id] = text(b, "status");
        return out;
    }

    static std::vector<RecordedRequest> requestsFrom(std::size_t first) {
        auto all = cloud().requests();
        if (first >= all.size()) return {};
        return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
    }

    // An entry a delta named: its list, folder ("/" between the components)
    // and name.
    struct Named {
        std::string list, path, name;
    };

    static std::string element(const std::string& doc, std::size_t from, std::size_t to, const std::string& tag) {
        const std::string open = "<" + tag + ">", close = "</" + tag + ">";
        const auto at = doc.find(open, from);
        if (at == std::string::npos || at > to) return "";
        const auto end = doc.find(close, at);
        return end == std::string::npos || end > to ? "" : doc.substr(at + open.size(), end - at - open.size());
    }

    // Every entry of every list of the deltas sent from the first'th request on.
    static std::vector<Named> namedInDeltasSince(std::size_t first) {
        std::vector<Named> out;
        for (const auto& r : requestsFrom(first)) {
            if (!r.path.ends_with("/delta") || !r.inflated) continue;
            const std::string& doc = *r.inflated;
            for (const std::string list : {"new-file-list", "modified-file-list", "deleted-file-list"}) {
                const auto open = doc.find("<" + list + ">");
                const auto close = doc.find("</" + list + ">");
                if (open == std::string::npos || close == std::string::npos) continue;
                for (auto at = doc.find("<file>", open); at != std::string::npos && at < close;
                     at = doc.find("<file>", at + 1)) {
                    const auto end = doc.find("</file>", at);
                    out.push_back(
                        {list, slashed(element(doc, at, end, "file-path")), element(doc, at, end, "file-name")});
                }
            }
        }
        return out;
    }

    // Whether the entry (a path, "/" between the components) is the folder
    // `folder` or lies below it.
    static bool atOrBelow(const std::string& path, const std::string& folder) {
        return path == folder || path.starts_with(folder + "/");
    }

    // The entries of the deltas from the first'th request on that are the
    // folder `folder` (its path below the sync folder) or lie below it, one
    // line each.
    static std::string namedAtOrBelowSince(std::size_t first, const std::string& folder) {
        std::string out;
        for (const Named& n : namedInDeltasSince(first))
            if (atOrBelow(n.path + "/" + n.name, "Corvana/" + folder))
                out += n.list + ": " + n.path + " | " + n.name + "\n";
        return out;
    }

    // Device b holds a's `older` copy of the file `name`, and a's `newer`
    // version is on the cloud (b has not synced since).
    void newerVersionOnTheCloud(const Device& a, const Device& b, const std::string& name, const std::string& older,
                                const std::string& newer) const {
        put(a, name, older);
        drive(a);
        drive(b);
        ASSERT_EQ(readFile(b.folder() / name), older);
        put(a, name, newer);
        drive(a);
    }

    // No request from the first'th on moved a file either way.
    static void expectNothingMovedSince(std::size_t first) {
        for (const auto& r : requestsFrom(first)) {
            EXPECT_EQ(r.path.find("/upload"), std::string::npos) << "nothing uploaded: " << r.path;
            EXPECT_EQ(r.path.find("/sync/restore"), std::string::npos) << "nothing downloaded: " << r.path;
        }
    }

    TempDir dir;
    std::string driver_;
};

}  // namespace quillon::testing

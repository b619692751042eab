// Discovery against a real multicast-DNS responder (Debian's python3-zeroconf)
// inside a network namespace made for the test: two veth ends, 10.213.0.1
// and 10.213.0.2, and loopback, nothing else, so no query leaves it. Needs
// root (the test is skipped otherwise).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/CloudIPHelper.h"
#include "api/JMDNSAdapter.h"
#include "support/SourceTree.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* QUERIER_SIDE = "10.213.0.1";
constexpr const char* RESPONDER_SIDE = "10.213.0.2";

std::filesystem::path responderScript() {
    return testing::sourceTree() / "tests/api/mdns_responder.py";
}

int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

class MdnsDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
        if (run(std::string(PYTHON) + " -c 'import zeroconf'") != 0)
            GTEST_SKIP() << "python3-zeroconf is not installed for " << PYTHON << " (scripts/setup-deps installs it)";
        ns_ = "qn-mdns-" + std::to_string(::getpid());
        const std::string in = "ip -n " + ns_ + " ";
        const std::vector<std::string> steps = {
            "ip netns add " + ns_,
            in + "link set lo up multicast on",
            in + "link add qa type veth peer name qb",
            in + "addr add " + QUERIER_SIDE + "/24 dev qa",
            in + "addr add " + RESPONDER_SIDE + "/24 dev qb",
            // Both ends live in this one namespace: each must accept packets
            // from the other's (local) address.
            "ip netns exec " + ns_ +
                " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv4.conf.all.accept_local=1"
                " net.ipv4.conf.all.rp_filter=0",
            "ip netns exec " + ns_ +
                " sysctl -qw net.ipv4.conf.qa.accept_local=1 net.ipv4.conf.qb.accept_local=1"
                " net.ipv4.conf.qa.rp_filter=0 net.ipv4.conf.qb.rp_filter=0",
            in + "link set qa up multicast on",
            in + "link set qb up multicast on",
        };
        // A machine whose sandbox forbids network namespaces cannot host
        // this test; every later step must work once the namespace exists.
        if (run(steps.front()) != 0) GTEST_SKIP() << "cannot create a network namespace here";
        created_ = true;
        for (std::size_t i = 1; i < steps.size(); ++i) ASSERT_EQ(run(steps[i]), 0) << steps[i];
    }

    void TearDown() override {
        stopResponder();
        if (created_) run("ip netns del " + ns_);
    }

    // Starts the responder announcing the services ("name=address:port");
    // returns once it says they are announced.
    void startResponder(const std::vector<std::string>& services) {
        int in[2], out[2];
        ASSERT_EQ(::pipe(in), 0);
        ASSERT_EQ(::pipe(out), 0);
        const std::string script = responderScript().string();
        std::vector<std::string> args = {"ip", "netns", "exec", ns_, PYTHON, script, "--interface", RESPONDER_SIDE};
        for (const auto& s : services) {
            args.push_back("--service");
            args.push_back(s);
        }
        const pid_t parent = ::getpid();
        responder_ = ::fork();
        ASSERT_GE(responder_, 0);
        if (responder_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("ip", argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        responderInput_ = in[1];
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (said.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[256];
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        // Kept open while the responder runs: it must never write into a
        // closed pipe.
        responderOutput_ = out[0];
        ASSERT_NE(said.find("ready\n"), std::string::npos) << "the responder did not start: " << said;
    }

    void stopResponder() {
        if (responder_ <= 0) return;
        ::close(responderInput_);  // the responder ends when its input closes
        for (int i = 0; i < 100 && ::waitpid(responder_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (::waitpid(responder_, nullptr, WNOHANG) == 0) {
            ::kill(responder_, SIGKILL);
            ::waitpid(responder_, nullptr, 0);
        }
        ::close(responderOutput_);
        responder_ = -1;
    }

    // Runs the function on a thread inside the namespace (the discovery
    // threads it starts are inside too).
    template <class F>
    void insideNamespace(F f) {
        std::thread t([&] {
            int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            f();
        });
        t.join();
    }

    static JMDNSAdapter::Options waitFor(std::chrono::milliseconds wait) {
        JMDNSAdapter::Options o;
        o.wait = wait;
        return o;
    }

    std::string ns_;
    bool created_ = false;
    pid_t responder_ = -1;
    int responderInput_ = -1;
    int responderOutput_ = -1;
};

TEST_F(MdnsDiscovery, FindsTheCloudByNameOrAddressOrAny) {
    startResponder({"acme=10.213.0.2:443", "beta=10.213.0.77:8443"});
    struct Case {
        Text cloudName;
        std::vector<std::string> acceptable;
    };
    const std::vector<Case> cases = {
        {Text("ACME"), {"10.213.0.2"}},
        {Text("10.213.0.77"), {"10.213.0.77"}},
        {Text(""), {"10.213.0.2", "10.213.0.77"}},
    };
    insideNamespace([&] {
        // Nothing but loopback and the two ends of the test link.
        std::vector<std::string> names;
        for (const auto& i : listNetworkInterfaces()) names.push_back(i.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"lo", "qa", "qb"}));

        for (const auto& c : cases) {
            JMDNSAdapter adapter(waitFor(15s));
            auto started = std::chrono::steady_clock::now();
            Text found = adapter.getIpAddress(c.cloudName);
            ASSERT_TRUE(found) << orNull(c.cloudName);
            EXPECT_NE(std::find(c.acceptable.begin(), c.acceptable.end(), *found), c.acceptable.end()) << *found;
            // Every service heard of was resolved: no need to wait it out.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        }
        JMDNSAdapter::setDefaultOptions(waitFor(15s));
        CloudIPHelper helper(Text("acme"), "/nonexistent/keystore.pem");
        EXPECT_TRUE(helper.searchForLocalIpOfCloud());
        EXPECT_EQ(helper.getCloudLocalIP(), "10.213.0.2");
        JMDNSAdapter::setDefaultOptions(std::nullopt);
    });
}

TEST_F(MdnsDiscovery, NoAnswerIsNoResultWithinTheBound) {
    startResponder({"beta=10.213.0.77:8443"});
    insideNamespace([&] {
        JMDNSAdapter adapter(waitFor(1500ms));
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(adapter.getIpAddress(Text("acme")), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms + JMDNSAdapter::SEARCH_GRACE);
    });
    stopResponder();
    insideNamespace([&] {
        JMDNSAdapter adapter(waitFor(1500ms));
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(adapter.getIpAddress(Text("")), std::nullopt);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 1500ms);  // nobody answered: the whole wait
        EXPECT_LT(took, 3500ms);
    });
}

}  // namespace
}  // namespace quillon

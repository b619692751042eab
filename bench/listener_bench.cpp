// The command listener's round trip over loopback: N ISRESTORERUNNING
// requests from one REQ client, each answered before the next goes, against
// a bare REP socket that answers "200" to every message (the same exchange
// with no JSON, no checks and no logging). Prints the median and p99 of one
// round trip in microseconds for each and their ratio.
// Usage: listener_bench [--count N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "BenchTiming.h"
#include "agent/CommandListenerService.h"
#include "platform/Log.h"

using namespace quillon;

namespace {

std::vector<double> roundTrips(zmq::context_t& context, const std::string& endpoint, int count) {
    zmq::socket_t client(context, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.connect(endpoint);
    const std::string request = R"({"action": "ISRESTORERUNNING"})";
    std::vector<double> us;
    us.reserve(count);
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        client.send(zmq::buffer(request), zmq::send_flags::none);
        zmq::message_t reply;
        if (!client.recv(reply, zmq::recv_flags::none) || reply.to_string() != "200") {
            std::fprintf(stderr, "no answer \"200\"\n");
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    return us;
}

void report(const char* what, const std::vector<double>& us) {
    std::printf("%-22s median %8.1f us  p99 %8.1f us  (%zu round trips)\n", what, us[us.size() / 2],
                us[us.size() * 99 / 100], us.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (qnbench::answersHelp(argc, argv,
                             "usage: listener_bench [--count N]\n"
                             "  N ISRESTORERUNNING round trips (default 10000) to the command listener on\n"
                             "  loopback, then to a bare REP socket answering \"200\"; median and p99 of each.\n")) {
        return 0;
    }
    int count = 10000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--count") count = std::max(1, std::atoi(argv[++i]));
    }
    // No log files: the lines go nowhere, as a fair match for the bare pair.
    logging::setConsole(false);
    zmq::context_t context(1);

    CommandListenerService listener;
    listener.start("0");
    if (listener.endpoint().empty()) {
        std::fprintf(stderr, "the listener did not bind\n");
        return 1;
    }
    const auto ours = roundTrips(context, listener.endpoint(), count);
    listener.stop();

    zmq::socket_t bare(context, zmq::socket_type::rep);
    bare.set(zmq::sockopt::linger, 0);
    bare.bind("tcp://127.0.0.1:*");
    const std::string endpoint = bare.get(zmq::sockopt::last_endpoint);
    std::thread server([&] {
        for (int i = 0; i < count; ++i) {
            zmq::message_t m;
            if (!bare.recv(m, zmq::recv_flags::none)) return;
            bare.send(zmq::str_buffer("200"), zmq::send_flags::none);
        }
    });
    const auto base = roundTrips(context, endpoint, count);
    server.join();

    report("command listener", ours);
    report("bare REQ/REP", base);
    std::printf("ratio median %.2f  p99 %.2f\n", ours[ours.size() / 2] / base[base.size() / 2],
                ours[ours.size() * 99 / 100] / base[base.size() * 99 / 100]);
    return 0;
}

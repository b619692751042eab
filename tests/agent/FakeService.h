#pragma once
// A stand-in for the local service on an ephemeral loopback port: a REP
// socket that answers "ping" with "200" and "checkUpdate" with the given
// text, one request at a time, and counts the update checks. With the answer
// NEVER it takes the first update check and answers nothing from then on (a
// service busy with the update for longer than anyone waits).

#include <atomic>
#include <string>
#include <thread>
#include <zmq.hpp>

namespace quillon::testing {

class FakeService {
  public:
    static constexpr const char* NEVER = "";

    explicit FakeService(std::string updateAnswer) : answer_(std::move(updateAnswer)) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvtimeo, 50);
        socket_.bind("tcp://127.0.0.1:*");
        endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeService() {
        stop_ = true;
        thread_.join();
    }
    const std::string& endpoint() const { return endpoint_; }
    int updateChecks() const { return updateChecks_.load(); }

  private:
    void serve() {
        while (!stop_) {
            zmq::message_t request;
            if (!socket_.recv(request, zmq::recv_flags::none)) continue;
            const std::string text = request.to_string();
            std::string reply = "400";
            if (text.find("\"ping\"") != std::string::npos) reply = "200";
            if (text.find("\"checkUpdate\"") != std::string::npos) {
                ++updateChecks_;
                reply = answer_;
                if (answer_.empty()) return;  // nothing is ever answered again
            }
            socket_.send(zmq::buffer(reply), zmq::send_flags::none);
        }
    }
    std::string answer_;
    zmq::context_t context_{1};
    zmq::socket_t socket_{context_, zmq::socket_type::rep};
    std::string endpoint_;
    std::atomic<bool> stop_{false};
    std::atomic<int> updateChecks_{0};
    std::thread thread_;
};

}  // namespace quillon::testing

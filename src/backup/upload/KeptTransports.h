#pragma once
// The connections one run of the engine keeps between its batches: an upload
// thread takes an idle transport for its batch and gives it back once the
// gateway answered, so the next batch goes out on the same connection
// without a new TLS handshake. A transport whose batch was abandoned or
// failed is not given back (the next batch starts on a fresh one). Bodies are
// streamed and cannot be sent twice, so a connection idle for longer than
// KEEP_ALIVE_LIMIT is not used again: it could be one the gateway is closing
// at that moment.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "api/HttpClient.h"

namespace quillon {

class KeptTransports {
  public:
    static constexpr std::chrono::seconds KEEP_ALIVE_LIMIT{4};

    // An idle transport of this run, or a new one.
    std::shared_ptr<HttpTransport> take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto t = std::move(idle_.back());
                idle_.pop_back();
                return t;
            }
        }
        auto client = std::make_shared<HttpClient>();
        client->setKeepAliveLimit(KEEP_ALIVE_LIMIT);
        return client;
    }
    // A transport whose last exchange ended with a reply.
    void giveBack(std::shared_ptr<HttpTransport> transport) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(transport));
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<HttpTransport>> idle_;
};

}  // namespace quillon

#pragma once
// What the three choosers of a transfer address share (the policy gateway
// chooser of PolicyManagementServerHelper, GetPrivacyGateway's fixed list and
// DunmereIPHelper's vaults): the ping of one candidate, its response time on
// the steady clock, and the random start of the walk that breaks ties.
//
// Candidates are measured one after another on the caller's thread; each ping
// is bounded by its request client's time-outs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/Text.h"

namespace quillon {

class BackupAdapter;
class SyncAdapter;

// One ping of a candidate address.
class Pinger {
  public:
    virtual ~Pinger() = default;
    // The HTTP status of the reply; 0 when no reply came. May throw.
    virtual int ping(const std::string& address) = 0;
};

// Gateway pings ("/ZantrexBuilder/ping/", 200 when up) through one backup
// request client, shared by every thread (one ping at a time).
class BackupGatewayPinger final : public Pinger {
  public:
    BackupGatewayPinger(const Text& cloudName, const Text& keystorePath);
    ~BackupGatewayPinger() override;
    int ping(const std::string& address) override;

  private:
    std::mutex mutex_;
    std::unique_ptr<BackupAdapter> adapter_;
};

// The same through one sync request client (the fixed gateway list).
class SyncGatewayPinger final : public Pinger {
  public:
    SyncGatewayPinger(const Text& cloudName, const Text& keystorePath);
    ~SyncGatewayPinger() override;
    int ping(const std::string& address) override;

  private:
    std::mutex mutex_;
    std::unique_ptr<SyncAdapter> adapter_;
};

// Vault pings ("/ossory/ping/", 400 when up) through a new backup request
// client for every ping, made with the settings' current cloud name and
// key-store path.
class VaultPinger final : public Pinger {
  public:
    int ping(const std::string& address) override;
};

// The outcome of measuring one candidate.
struct PingOutcome {
    bool answered = false;    // the reply carried the status that means "up"
    std::int64_t millis = 0;  // response time on the steady clock (when answered)
    int status = 0;           // the reply's status; 0 when none came
    Text failure;             // the message of a failure the ping raised
};

// Pings the address and times it with the platform's steady clock; a ping
// that raises counts as no answer (its message is kept).
PingOutcome measureResponse(Pinger& pinger, const std::string& address, int upStatus);

// What a privacy gateway answers to its ping when it is up.
inline constexpr int GATEWAY_PING_UP = 200;

// The start of the tie-break walk: an integer drawn uniformly from 0 to 999 by
// a newly seeded std::mt19937 (seeded from std::random_device, or with the
// given seed).
int drawStartNumber(std::optional<std::uint32_t> seed);

// The tie-break: from start % times.size(), walk the times cyclically (one
// full pass at most) and return the index of the first equal to the minimum;
// absent for no times. `startIndex` receives the start.
std::optional<std::size_t> firstFastestFrom(const std::vector<std::int64_t>& times, int startNumber,
                                            std::size_t& startIndex);

}  // namespace quillon

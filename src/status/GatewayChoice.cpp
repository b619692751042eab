/*
 * Supplies the pieces for choosing a transfer address: pingers over the backup and sync request
 * clients, a timed ping, and a choice of the fastest time with a random start for ties. A caller
 * measures each candidate with measureResponse(), collects the times of those that answered, and
 * may pass them with drawStartNumber() to firstFastestFrom().
 */
#include "status/GatewayChoice.h"

#include <algorithm>
#include <random>

#include "api/BackupAdapter.h"
#include "api/SyncAdapter.h"
#include "model/Exceptions.h"
#include "platform/Faults.h"
#include "platform/Platform.h"
#include "settings/SettingHelper.h"

namespace quillon {

BackupGatewayPinger::BackupGatewayPinger(const Text& cloudName, const Text& keystorePath)
    : adapter_(std::make_unique<BackupAdapter>(orEmpty(cloudName), orEmpty(keystorePath))) {}

// Defined here because the header only forward-declares the adapter, and unique_ptr needs the
// complete type to delete it.
BackupGatewayPinger::~BackupGatewayPinger() = default;

int BackupGatewayPinger::ping(const std::string& address) {
    std::lock_guard lock(mutex_);
    return adapter_->pingGatewayIP(address);
}

SyncGatewayPinger::SyncGatewayPinger(const Text& cloudName, const Text& keystorePath)
    : adapter_(std::make_unique<SyncAdapter>(orEmpty(cloudName), orEmpty(keystorePath))) {}

SyncGatewayPinger::~SyncGatewayPinger() = default;

int SyncGatewayPinger::ping(const std::string& address) {
    std::lock_guard lock(mutex_);
    return adapter_->pingGatewayIP(address);
}

int VaultPinger::ping(const std::string& address) {
    // Built for each ping, so a changed cloud name or key-store path counts from the next ping on.
    BackupAdapter adapter(orEmpty(SettingHelper::getCloudName()), orEmpty(SettingHelper::getKeystorePath()));
    return adapter.pingOssory(address);
}

PingOutcome measureResponse(Pinger& pinger, const std::string& address, int upStatus) {
    PingOutcome outcome;
    const platform::Clock& clock = platform::current().clock();
    try {
        const std::int64_t start = clock.steadyMillis();
        outcome.status = pinger.ping(address);
        // For any other status millis stays 0, which would look like the fastest time; read it
        // only when answered is set.
        if (outcome.status == upStatus) {
            outcome.answered = true;
            outcome.millis = clock.steadyMillis() - start;
        }
    } catch (const BaseException& e) {
        // The exception's own message is preferred, with what() as the fallback when it carries
        // none.
        outcome.failure = e.getMessage() ? e.getMessage() : Text(e.what());
    } catch (const std::exception& e) {
        passFaults(e);
        outcome.failure = Text(e.what());
    }
    return outcome;
}

int drawStartNumber(std::optional<std::uint32_t> seed) {
    std::mt19937 generator(seed ? *seed : std::random_device{}());
    return std::uniform_int_distribution<int>(0, 999)(generator);
}

std::optional<std::size_t> firstFastestFrom(const std::vector<std::int64_t>& times, int startNumber,
                                            std::size_t& startIndex) {
    if (times.empty()) return std::nullopt;
    const std::int64_t minimum = *std::min_element(times.begin(), times.end());
    // The empty check above must come first, as a remainder by zero is undefined. The start number
    // must not be negative, since the cast would turn it into a huge value.
    startIndex = static_cast<std::size_t>(startNumber) % times.size();
    for (std::size_t step = 0; step < times.size(); ++step) {
        // For times 30, 20, 20 a start number of 5 begins at index 2 and returns 2; a start number
        // of 3 begins at 0, passes over 30 and returns 1.
        std::size_t i = (startIndex + step) % times.size();
        if (times[i] == minimum) return i;
    }
    return std::nullopt;  // not reached: the minimum is one of the times
}

}  // namespace quillon

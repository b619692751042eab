#pragma once
// Applies the backup and sync policies the server sends, chooses the privacy
// gateway of a transfer and sends the backup status reports. Static: its
// request clients and data-access objects are made once, on first use.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "model/Text.h"
#include "model/TransferObjects.h"

namespace quillon {

class BackupPolicyDAO;
class BackUpFolderDAO;
class SyncPolicyDAO;
class Pinger;

class PolicyManagementServerHelper {
  public:
    // Gateway and vault choice (see PolicyGatewayChoice.cpp).

    // What the gateway choice reads, writes and pings with. The defaults are
    // made on first use from the settings (cloud name, key-store path, backup
    // and sync database paths); tests set their own.
    struct GatewayChoiceServices {
        std::shared_ptr<BackupPolicyDAO> backupPolicies;
        std::shared_ptr<BackUpFolderDAO> backupFolders;
        std::shared_ptr<SyncPolicyDAO> syncPolicies;
        std::shared_ptr<Pinger> gatewayPinger;    // "/ZantrexBuilder/ping/", 200 when up
        std::optional<std::uint32_t> randomSeed;  // absent: seeded from std::random_device
    };

    // The gateway for a transfer of that type ("FULL", "INCREMENTAL", "ANY",
    // "ALL", ...) under the stored sync policy (sync true) or the first stored
    // backup policy (its rule: "NEAREST" or empty, any case, for the nearest
    // rule, another word for the priority rule; sync always uses the nearest).
    // Absent when no policy is stored or no gateway answers.
    static Text getPrivacyGatewayIP(const Text& type, bool sync);
    // The fastest answering gateway of that type (every stored gateway when the
    // list is absent or empty); a gateway named "localhost" (alone or followed
    // by ":" or "/") is returned at once, unmeasured. Writes each answering
    // gateway's response time to all its rows. Absent when none answers.
    static Text getNearestPrivacyGateway(const Text& type, const std::optional<std::vector<GatewayTO>>& gateways);
    // The first answering gateway in list order (every stored gateway when the
    // list is absent or empty), whatever its type. Absent when none answers.
    static Text getPrioritisedPrivacyGateway(const Text& type, const std::optional<std::vector<GatewayTO>>& gateways);
    // The gateways serving that type (equal ignoring case), else those of type
    // "BOTH", else all; in list order.
    static std::vector<GatewayTO> getPGTypeAndOrder(const Text& type, const std::vector<GatewayTO>& gateways);
    // The gateways' response times, smallest first.
    static std::vector<std::int64_t> sortOutMinimumTime(const std::vector<GatewayTO>& gateways);
    // True for "localhost", "localhost:..." and "localhost/..." (case as given).
    static bool isLocalGateway(const Text& address);

    static void setGatewayChoiceServices(GatewayChoiceServices services);
    // Back to the defaults, made again from the settings on next use.
    static void resetGatewayChoiceServices();

  private:
    static GatewayChoiceServices gatewayChoiceServices();
};

}  // namespace quillon

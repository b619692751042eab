#pragma once
// The storage vault (cloud address) to retry against when the current one
// stops answering: the fastest of the vault servers named by the white-label
// properties ("Main-KDMX-domain", "Sub-KDMX-domain", "Sub-KDMX-domain-1") and
// by the stored policy (table KDMX). A vault answers its ping with 400.
//
// Two entry points share one measurement:
//   getNearestDunmereByResponseTime() - the engines' form: the main address
//       when no vault answered (unverified, and logged so);
//   nearestAnsweringDunmere() - the settings facade's form: "" when no vault
//       answered, so the caller keeps its current address.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Text.h"
#include "model/TransferObjects.h"

namespace quillon {

class Pinger;

class DunmereIPHelper {
  public:
    // The white-label vault addresses.
    struct VaultProperties {
        std::string main;
        std::string sub;
        std::string sub1;
    };
    // What the choice reads and pings with.
    struct Services {
        std::shared_ptr<Pinger> pinger;                                       // "/ossory/ping/", 400 when up
        std::function<VaultProperties()> properties;                          // the white-label values
        std::function<std::optional<std::vector<DunmereTO>>()> policyVaults;  // the KDMX rows
        std::optional<std::uint32_t> randomSeed;                              // absent: std::random_device
    };

    // The real services: a new backup request client and a new policy
    // data-access object on the settings' backup database for every use.
    DunmereIPHelper();
    explicit DunmereIPHelper(Services services);

    // The fastest answering vault (random among equal times); the main vault
    // address when none answered. Raises nothing.
    Text getNearestDunmereByResponseTime();
    // The fastest answering vault; "" when none answered. Raises nothing.
    std::string nearestAnsweringDunmere();

    // The candidates in order: main (always), the two alternatives when not
    // empty, then every policy vault not equal to one of those.
    std::vector<std::string> candidates();

    static constexpr int VAULT_UP = 400;

  private:
    std::optional<std::string> measure();

    Services services_;
};

}  // namespace quillon

#include "status/CloudAddressServices.h"

#include <memory>

#include "api/CloudIPHelper.h"
#include "settings/SettingHelper.h"
#include "status/DunmereIPHelper.h"

namespace quillon {

namespace {

// The facade's contract: absent or empty when no vault answered.
class NearestAnsweringVault final : public VaultChooser {
  public:
    Text getNearestDunmereByResponseTime() override { return DunmereIPHelper().nearestAnsweringDunmere(); }
};

}  // namespace

void installCloudAddressServices() {
    SettingHelper::setCloudAddressServices(CloudIPHelper::addressLookupFactory(),
                                           std::make_shared<NearestAnsweringVault>());
}

}  // namespace quillon

#include "status/AgentServices.h"

#include "db/PolicyStatements.h"
#include "settings/SettingHelper.h"
#include "status/ContainerPasswordCipher.h"

namespace quillon {

void installAgentServices() {
    // Databases made by older versions lack columns that the policy tables use.
    SettingHelper::alterTables();

    setContainerPasswordSealer(sealContainerPasswordWithSettingsCipher);
    setContainerPasswordUnsealer(unsealContainerPasswordWithSettingsCipher);

    // Cloud-address services (lookup and vault choice of the settings facade)
    // are installed here: installCloudAddressServices(); see
    // status/CloudAddressServices.h.
}

}  // namespace quillon

#include "status/AgentServices.h"

#include "db/PolicyStatements.h"
#include "settings/SettingHelper.h"
#include "status/CloudAddressServices.h"
#include "status/ContainerPasswordCipher.h"

namespace quillon {

void installAgentServices() {
    // Databases made by older versions lack columns that the policy tables use.
    SettingHelper::alterTables();

    setContainerPasswordSealer(sealContainerPasswordWithSettingsCipher);
    setContainerPasswordUnsealer(unsealContainerPasswordWithSettingsCipher);

    // The settings facade's address refresh: the lookup service, then the
    // nearest answering storage vault.
    installCloudAddressServices();
}

}  // namespace quillon

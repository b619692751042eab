#pragma once
// What the agent installs once its settings are read: the launcher calls
// installAgentServices() right after WindowsSettingsHelper::initiateSettings().

namespace quillon {

// Brings the databases of older versions up to the current schema (the
// policy tables read columns that earlier versions lacked) and plugs the
// settings cipher into the container-password hooks of the database layer;
// installs the cloud-address services of the settings facade.
void installAgentServices();

}  // namespace quillon

#pragma once
// Wires the settings facade's cloud-address refresh to the real lookup
// service client and to the storage-vault choice.

namespace quillon {

// SettingHelper::checkAndUpdateIpAddress() then asks the cloud-address
// lookup service first and, when it gives nothing, the nearest answering
// storage vault (DunmereIPHelper::nearestAnsweringDunmere: "" when none
// answered, so the current address stays).
void installCloudAddressServices();

}  // namespace quillon

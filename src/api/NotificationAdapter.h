#pragma once
// The push notifications the cloud holds for the user.

#include <optional>
#include <string>

#include "api/BaseAdapter.h"
#include "model/elements/DeviceElements.h"

namespace quillon {

class NotificationAdapter : public BaseAdapter {
  public:
    using BaseAdapter::BaseAdapter;

    // The user's notifications on status 200; absent for any other status,
    // for an answer that cannot be read and after any failure. The third
    // argument is accepted and not sent.
    std::optional<PushNotificationListElement> checkMessageFromServer(const std::string& ip, std::optional<int> port,
                                                                      const Text& notSent, const Text& userName,
                                                                      const Text& token);
};

}  // namespace quillon

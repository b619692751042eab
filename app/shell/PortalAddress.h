#pragma once
#include <string>

namespace quillon {

std::string portalAddressWithoutToken(const std::string& page, const std::string& parameter);

}  // namespace quillon

#pragma once
// The file search on the cloud.

#include <optional>
#include <string>

#include "api/BaseAdapter.h"

namespace quillon {

class SearchAdapter : public BaseAdapter {
  public:
    using BaseAdapter::BaseAdapter;

    // The reply text on status 200, else absent. The file name travels as
    // given (no Base64).
    Text searchForfile(const Text& fileName, const std::string& ip, std::optional<int> port, int start, int rows);
};

}  // namespace quillon

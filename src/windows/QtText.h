#pragma once

#include <QString>
#include <string>

namespace quillon {

// The program's texts are UTF-8 in std::string; the widgets take QString.
inline QString qs(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace quillon

#pragma once
// The hand-filled support form's checks and the media page's texts.

#include <optional>
#include <string>

#include "model/Text.h"
#include "windows/model/FolderChooserModel.h"

namespace quillon {

class SupportFormModel {
  public:
    static constexpr const char* EMPTY_FIELDS =
        "One or more fields have been left unfilled. Please fill in all the data.";
    // Letters, digits, "_", "-", "." and "+" before the last character of
    // the local part, which is not a "+"; one or more dot-terminated words,
    // then a word of two characters or more.
    static constexpr const char* ADDRESS_PATTERN = R"(^[\w_.+-]*[\w_.-]@([\w]+\.)+[\w]+[\w]$)";

    // The box for the entered fields, or none when they may be sent.
    static std::optional<ChooserNotice> check(const std::string& address, const std::string& topic,
                                              const std::string& description);
    static bool validAddress(const std::string& address);
    // The box after a send: the request id on success.
    static ChooserNotice outcome(int result, const Text& requestId);
};

class MediaModel {
  public:
    static constexpr std::size_t SHOWN_CHARACTERS = 22;
    // The path field's text: the first 22 characters (not bytes) and "...";
    // a path of 22 characters or fewer whole.
    static std::string shortPath(const std::string& path);
    // Whether the media hub is enabled: asked on the current cloud address
    // without a port, and once more on the public address's HTTPS port when
    // the answer is no and the current address is the public one. A no is
    // stored in the settings.
    static bool checkMediaHub();
};

}  // namespace quillon

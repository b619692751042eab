// GCC 12 warns of a maybe-uninitialized member inside libstdc++'s own regex
// automaton when built with the sanitizers (a false positive in the library's
// code, instantiated here).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "windows/model/SupportFormModel.h"

#include <regex>

#include "api/MediaAdapter.h"
#include "platform/Log.h"
#include "settings/SettingHelper.h"
#include "status/SupportHelper.h"

namespace quillon {

namespace {
constinit const logging::FileLogger supportFormModelLog{"SupportDialog"};
}  // namespace

// The pattern is compiled once, on the first call. A domain of b.co passes, with "b." as the
// dotted word and "co" as the last one; b.c fails because the last word needs two characters.
bool SupportFormModel::validAddress(const std::string& address) {
    static const std::regex pattern(ADDRESS_PATTERN);
    return std::regex_match(address, pattern);
}

std::optional<ChooserNotice> SupportFormModel::check(const std::string& address, const std::string& topic,
                                                     const std::string& description) {
    // Tested before the format, so an empty address gets the unfilled-fields box and not the one
    // about its format.
    if (address.empty() || topic.empty() || description.empty()) return ChooserNotice{"Support Request", EMPTY_FIELDS};
    if (!validAddress(address)) {
        return ChooserNotice{"Incorrect Email Id", "The email id provided is not in the expected format."};
    }
    return std::nullopt;
}

ChooserNotice SupportFormModel::outcome(int result, const Text& requestId) {
    if (result == SupportHelper::RESULT_SENT) {
        return {"Support Request Raised Successfully", "Thank you for contacting Corvana Support.\n" +
                                                           orEmpty(requestId) +
                                                           "\n Please note this for all future correspondence."};
    }
    // Every result other than RESULT_SENT ends here, and a request id is then ignored.
    return {"Request Failed", "Failed to send logs.\n"};
}

std::string MediaModel::shortPath(const std::string& path) {
    // Count UTF-8 characters: a cut never splits one.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9, and
        // only C3 adds one.
        if ((c & 0xC0) == 0x80) continue;
        // Reached at the first byte of character 23, so i is the byte offset where the first 22
        // end. A path of exactly 22 leaves the loop without a cut.
        if (characters == SHOWN_CHARACTERS) return path.substr(0, i) + "...";
        ++characters;
    }
    return path;  // short enough to show whole
}

bool MediaModel::checkMediaHub() {
    const std::string current = orEmpty(SettingHelper::getCurrentCloudIpAddress());
    const Text token = SettingHelper::readTokenFromFile();
    MediaAdapter adapter(orEmpty(SettingHelper::getCloudName()), orEmpty(SettingHelper::getKeystorePath()));
    auto ask = [&](std::optional<int> port) {
        // A failed request is logged and counts as a no, so it can lead to the second try and to
        // the stored no below.
        try {
            return adapter.checkIfMediaHubIsEnabled(current, port, token);
        } catch (const std::exception& e) {
            supportFormModelLog()->error("Media hub status unknown: {}", e.what());
            return false;
        }
    };
    bool enabled = ask(std::nullopt);
    const Text httpsPort = SettingHelper::getHttpsPort();
    if (!enabled && current == orEmpty(SettingHelper::getPublicIpAddress()) && httpsPort && !httpsPort->empty()) {
        try {
            enabled = ask(std::stoi(*httpsPort));
        } catch (const std::logic_error&) {
            // ask() handles its own exceptions, so this handler serves std::stoi: text such as
            // "abc", or a number too large for int. enabled then stays false.
            supportFormModelLog()->warn("HTTPS port {} is not a number", *httpsPort);
        }
    }
    // A yes leaves the stored setting as it is.
    if (!enabled) SettingHelper::setMediaHubEnabled(false);
    return enabled;
}

}  // namespace quillon

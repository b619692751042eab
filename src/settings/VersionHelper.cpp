/*
 * Reads a version text from one of two configured files, trims it and keeps it in a process-wide
 * field. There is one field for both programs, so it holds whatever the last completed read or
 * direct set left there.
 */
#include "settings/VersionHelper.h"

#include "model/Guarded.h"
#include "model/InstallSettings.h"
#include "platform/Files.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger versionHelperLog{"VersionHelper"};

settings::SettingField<Text>& kept() {
    static settings::SettingField<Text> version;
    return version;
}

// The byte is taken as unsigned; as a signed char, a byte from 0x80 up could be negative and would
// be trimmed as a control character.
bool isTrimmed(unsigned char c) {
    return c <= 0x20 || c == 0x7F;
}

}  // namespace

std::filesystem::path VersionHelper::versionFile(bool forService) {
    return InstallSettings::get(forService ? InstallSettings::SERVICE_VERSION_FILE
                                           : InstallSettings::AGENT_VERSION_FILE);
}

Text VersionHelper::readVersionFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    std::string text = platform::readWholeFile(file);
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isTrimmed(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isTrimmed(static_cast<unsigned char>(text[end - 1]))) --end;
    if (begin == end) return std::nullopt;
    // A file holding " 4.2\r\n" gives "4.2".
    return text.substr(begin, end - begin);
}

void VersionHelper::readVersionDetails(bool forService) {
    try {
        // std::system_error is a std::runtime_error, so a failed read reaches the handler below
        // before setProductVersion has run.
        setProductVersion(readVersionFile(versionFile(forService)));
    } catch (const std::runtime_error& e) {
        versionHelperLog()->error("Exception while Reading Version Details: {}", e.what());
    }
}

Text VersionHelper::getProductVersion() {
    return kept().get();
}
void VersionHelper::setProductVersion(Text version) {
    kept().set(std::move(version));
}

}  // namespace quillon

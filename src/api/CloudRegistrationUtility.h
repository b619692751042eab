#pragma once
// Registers this computer with a cloud installation under a user's name and
// password: derives the device UUID, sends the registration document with the
// password's SHA-512 digest and its AES encryption to the cloud's addresses
// one after the other (lookup service's local address, public address, public
// address with the HTTPS port) and turns the answer into a DeviceRegTo whose
// status the registration wizard reads. Also the optional device-certificate
// authentication that the wizard runs first.
//
// The password digests only ever go to a server whose certificate verifies
// (the adapters' trust rules).

#include <algorithm>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "api/CloudIPHelper.h"
#include "model/Text.h"
#include "model/TransferObjects.h"

namespace quillon {

// The outcome of the address attempts.
struct ResponseData {
    std::optional<ResponseTO> response;
    bool networkCon = false;  // an address answered
};

// Certificates for device-certificate authentication: on Linux the files of a
// certificate folder (installation setting), named by the certificate's alias.
class DeviceCertAuthentication {
  public:
    // The DER bytes of the certificate whose file name without extension (or
    // whole file name) equals the name; PEM and DER files are read. Absent
    // when there is none or it cannot be read.
    static Text getDeviceCertDetails(const std::string& certificateName);
};

class CloudRegistrationUtility : public CloudIPHelper {
  public:
    CloudRegistrationUtility(Text cloudName, Text deviceName, Text userName, Text password,
                             const std::string& keystorePath);
    CloudRegistrationUtility(Text cloudName, Text deviceName, Text userName, Text password,
                             std::istream& keystoreStream);
    CloudRegistrationUtility(Text cloudName, const std::string& keystorePath);
    CloudRegistrationUtility(Text cloudName, std::istream& keystoreStream);

    // Cloud name, user name, password and device name all non-empty.
    bool validateData() const;
    // The same without the password (silent registration).
    bool validateDataForSilent() const;

    // Registers the device. Status 30 on success (with the reply's document,
    // flags and the device UUID); otherwise the code of the failure (80 no
    // usable reply, 8 wrong credentials, 3 device blocked, 120 no cloud for
    // the user, 1012 server down, 20 server error or unreadable answer, and
    // 403, 409, 425, 426 as answered). Never throws.
    DeviceRegTo registerDeviceForCloud(const Text& serialNumber, std::istream* keystoreStream, const Text& osType,
                                       const std::string& firstRegistration, const std::string& keystorePath);
    DeviceRegTo registerDeviceForCloud(const Text& serialNumber, const Text& osType,
                                       const std::string& firstRegistration, const std::string& keystorePath);
    // True when the last registration's status 80 means that no address of
    // the cloud answered at all and the network failed on the way (refused,
    // unreachable, no answer in time, at an address or at the lookup), not
    // that a server gave an answer the agent cannot use.
    bool cloudUnreachable() const { return cloudUnreachable_; }

    // True when this computer's fully qualified domain name contains the
    // pattern, "*" in the pattern standing for any text and every other
    // character for itself.
    bool checkDeviceCertAuthentication(const std::string& domainPattern);
    // The match itself: the whole name against "*" + pattern + "*".
    static bool matchesDomainPattern(const Text& fullyQualifiedName, const std::string& pattern);

    // Where the fully qualified domain name comes from (tests replace it;
    // empty: the host name's canonical name from the resolver).
    using DomainNameSource = std::function<Text()>;
    static void setDomainNameSource(DomainNameSource source);

    Text getDeviceName() const { return deviceName; }
    Text getUserName() const { return userName; }
    Text getPassword() const { return password; }
    // Overwrites and drops the password once the registration was answered.
    void forgetPassword() {
        if (password) std::fill(password->begin(), password->end(), '\0');
        password.reset();
    }
    Text getPrefferedIP() const { return prefferedIP; }
    void setPrefferedIP(Text ip) { prefferedIP = std::move(ip); }
    std::optional<int> getPrefferedPort() const { return prefferedPort; }
    void setPrefferedPort(std::optional<int> port) { prefferedPort = port; }
    Text getToken() const { return token; }
    Text getDevicefinalUUID() const { return devicefinalUUID; }

    // The agent version sent with the registration (set by the caller).
    Text productVersion;

  private:
    ResponseData useAppropriateIpAndCheckIfDeviceUnique(std::istream* keystoreStream, const std::string& keystorePath,
                                                        const Text& document, const Text& passwordDigest,
                                                        const std::string& firstRegistration,
                                                        const Text& encryptedPassword);
    void deriveDeviceUuid(const Text& serialNumber);

    Text deviceName;
    Text userName;
    Text password;
    Text prefferedIP;
    std::optional<int> prefferedPort;
    Text devicefinalUUID;
    Text token;
    bool cloudUnreachable_ = false;
};

// Stores the token a completed registration obtained in the token file;
// nothing is written (and an earlier file stays) when it obtained none.
void createTokenFile(const CloudRegistrationUtility& registration);

}  // namespace quillon

#pragma once
// Settings of the installation: keys, passwords and addresses that the server
// and existing files expect, commands and bounds. They live in one properties
// file so an installation can change them; every key has a built-in default
// (the value the server and earlier agents' files expect).
//
// The file is "/etc/corvana/quillon.properties" (platform::installSettingsPath,
// which test programs point elsewhere), or the file named by the environment
// variable QUILLON_INSTALL_CONFIG. Values are read once.

#include <map>
#include <optional>
#include <string>

#include "platform/Platform.h"

namespace quillon {

class InstallSettings {
  public:
    static constexpr const char* PATH_ENV = "QUILLON_INSTALL_CONFIG";
    static constexpr const char* DEFAULT_PATH = platform::INSTALL_SETTINGS_PATH;

    // Key of the AES-128 key that encrypts the password sent at registration.
    static constexpr const char* REGISTRATION_AES_KEY = "registration.aes.key";
    // Password (29 characters) and salt (8 bytes as 16 hexadecimal digits) of
    // the cipher of the user settings file and the token file.
    static constexpr const char* SETTINGS_CIPHER_PASSWORD = "settings.cipher.password";
    static constexpr const char* SETTINGS_CIPHER_SALT = "settings.cipher.salt";
    // Commands that mount, list and unmount the media hub's WebDAV share
    // (words split at blanks; {share} is the share's http:// address, {dav}
    // the same with dav://, {drive} the mount as the listing names it). The
    // user name and password go to the mount command's standard input, one a
    // line, never on its command line.
    static constexpr const char* MEDIAHUB_MOUNT_COMMAND = "mediahub.mount.command";
    static constexpr const char* MEDIAHUB_LIST_COMMAND = "mediahub.list.command";
    static constexpr const char* MEDIAHUB_UNMOUNT_COMMAND = "mediahub.unmount.command";
    // Largest inflated size of a compressed server answer, in bytes; more is
    // treated as an unreadable answer.
    static constexpr const char* XML_MAX_INFLATED_BYTES = "xml.max.inflated.bytes";
    // Largest inflated size of a compressed answer read whole into memory
    // (see xml::maxDocumentBytes).
    static constexpr const char* XML_MAX_DOCUMENT_BYTES = "xml.max.document.bytes";
    // Files installed with the agent and the service that hold their version.
    static constexpr const char* AGENT_VERSION_FILE = "version.file.agent";
    static constexpr const char* SERVICE_VERSION_FILE = "version.file.service";
    // Key of the password that unlocks a PKCS#12 key store.
    static constexpr const char* KEYSTORE_PASSWORD = "keystore.password";
    // Keys of the host names (optionally with ":port") of the maker's
    // address-lookup service and support service.
    static constexpr const char* API_HOST_ADDRESS = "api.host.address";
    static constexpr const char* SUPPORT_HOST_ADDRESS = "support.host.address";
    // The local service's command channel (a ZeroMQ endpoint), and how long
    // the agent waits for the service's answer to an update check, in
    // milliseconds.
    static constexpr const char* SERVICE_COMMAND_ENDPOINT = "service.command.endpoint";
    static constexpr const char* SERVICE_UPDATE_WAIT_MILLIS = "service.update.wait.millis";
    // Folder of the certificates that device-certificate authentication
    // looks a certificate up in, by its file name without extension.
    static constexpr const char* DEVICE_CERT_FOLDER = "device.cert.folder";
    // The program that runs a script whose name ends in ".ps1" (looked up in
    // PATH); every other script runs directly, its "#!" line choosing the
    // interpreter.
    static constexpr const char* SCRIPTS_PS1_INTERPRETER = "scripts.ps1.interpreter";
    // How long a callout script may go without output before it is ended, in
    // milliseconds: in the agent and in the service.
    static constexpr const char* SCRIPTS_AGENT_WAIT_MILLIS = "scripts.agent.wait.millis";
    static constexpr const char* SCRIPTS_SERVICE_WAIT_MILLIS = "scripts.service.wait.millis";
    // The service's snapshot program (absolute path; none: no snapshots are
    // taken) and the folder of its tools, passed as its last argument (empty:
    // the folder "vshadow" in the user's maker folder).
    static constexpr const char* SERVICE_SNAPSHOT_SCRIPT = "service.snapshot.script";
    static constexpr const char* SERVICE_SNAPSHOT_TOOL_FOLDER = "service.snapshot.tool.folder";
    // The service program: the desktop user's application-data folder (empty:
    // the environment variable USER_INT), its own state and log folders, the
    // PEM public key that update packages must be signed with, the command
    // that installs a verified package ({package}: the package's path, one
    // argument), the file-manager registrar and the folder of its components
    // (empty command: nothing is registered), and the update timer's first
    // delay, period and the HTTPS port of the second version request.
    static constexpr const char* SERVICE_USER_DATA_FOLDER = "service.user.data.folder";
    static constexpr const char* SERVICE_STATE_FOLDER = "service.state.folder";
    static constexpr const char* SERVICE_LOG_FOLDER = "service.log.folder";
    static constexpr const char* UPDATE_PUBLISHER_KEY = "update.publisher.key";
    static constexpr const char* SERVICE_INSTALL_COMMAND = "service.install.command";
    static constexpr const char* SERVICE_REGISTRAR_COMMAND = "service.registrar.command";
    static constexpr const char* SERVICE_REGISTRAR_COMPONENT_FOLDER = "service.registrar.component.folder";
    static constexpr const char* SERVICE_UPDATE_FIRST_DELAY_MILLIS = "service.update.first.delay.millis";
    static constexpr const char* SERVICE_UPDATE_PERIOD_MILLIS = "service.update.period.millis";
    static constexpr const char* SERVICE_UPDATE_HTTPS_PORT = "service.update.https.port";

    // The value of the key, or the built-in default when the file lacks it
    // (the empty text for a key without a default).
    static std::string get(const std::string& key);

    // Reads the file again (tests that point QUILLON_INSTALL_CONFIG elsewhere).
    static void reload();

    // Why the file could not be read, when it was named by
    // QUILLON_INSTALL_CONFIG or exists at the default path; empty when it was
    // read, or when the default file is simply absent (every key then has its
    // default). Every key has its default while the file cannot be read.
    static std::string problem();

    // The built-in default of a key, absent when it has none.
    static std::optional<std::string> defaultValue(const std::string& key);
};

}  // namespace quillon

/*
 * Ties each policy record to its XML form: a plain struct holds the values, and its static
 * fields() returns a tuple of descriptors pairing a child name with a pointer to a member. Generic
 * xml code can walk that tuple, so no record needs parsing code of its own. Nesting follows the
 * member types, from a policy through its list records to items made of text and integers. Child
 * records are held by value in vectors and optionals, so a type has to be defined above the one
 * that holds it. A struct that extends another puts the base's descriptors in front of its own.
 */
#pragma once
// The administrator's policies: the group policy for backup, the sync policy,
// the older backup policy shape, and their nested records. The agent only
// reads them, leniently. Settings travel mostly as optional text; integers are
// 32-bit and read as 0 when missing. Only "dunmere-name" and "day" are
// required. Whether a nested record exists matters: a policy without
// "qnPrivacyGatewayMappingElement" has no gateway record, one with an empty
// element has an empty gateway list.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/elements/BaseElement.h"

namespace quillon {

// --- Folder lists

struct FolderPathElement : BaseElement {
    static constexpr const char* TYPE = "FolderPathElement";
    static constexpr const char* ROOT = "backupFolderPaths";

    Text folderPath;  // may hold the placeholder {user.home}
    Text osType;

    // This fields() hides BaseElement::fields(), as nothing here is virtual. Code that asks this
    // type for its fields sees only what is joined here, so without the tuple_cat the base's
    // children would drop out unnoticed.
    static constexpr auto fields() {
        return std::tuple_cat(BaseElement::fields(),
                              std::tuple{xml::field("folderPath", &FolderPathElement::folderPath),
                                         xml::field("osType", &FolderPathElement::osType)});
    }
};

// The group policy keeps a vector of these, so folders sit two levels deep. One backupFolderList
// with two backupFolderPaths children gives folderPathElement.size() == 1 and
// folderPathElement[0].folderPathList.size() == 2. Code that wants all the folders has to loop
// over both levels.
struct BkPolicyFolderPathElement {
    static constexpr const char* TYPE = "BkPolicyFolderPathElement";
    static constexpr const char* ROOT = "backupFolderList";

    std::vector<FolderPathElement> folderPathList;

    static constexpr auto fields() {
        // The name given is that of the repeated item, though it is a plural: one
        // backupFolderPaths child is one entry of the vector, with one path in it.
        return std::tuple{xml::inlineList("backupFolderPaths", &BkPolicyFolderPathElement::folderPathList)};
    }
};

// Has neither the osType nor the BaseElement part of FolderPathElement, so an exclusion does not
// say which system it is meant for.
struct ExcludedFolderPathElement {
    static constexpr const char* TYPE = "ExcludedFolderPathElement";
    static constexpr const char* ROOT = "excludedFolderPaths";

    Text folderPath;

    static constexpr auto fields() {
        return std::tuple{xml::field("folderPath", &ExcludedFolderPathElement::folderPath)};
    }
};

struct BkPolicyExcludedFolderListElement {
    static constexpr const char* TYPE = "BkPolicyExcludedFolderListElement";
    static constexpr const char* ROOT = "excludedFolderList";

    // Shares its member name with the list in BkPolicyFolderPathElement but holds another item
    // type. A template may loop over both, yet can rely only on folderPath being there.
    std::vector<ExcludedFolderPathElement> folderPathList;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("excludedFolderPaths", &BkPolicyExcludedFolderListElement::folderPathList)};
    }
};

// --- Scripts

struct CalloutScriptElement {
    static constexpr const char* TYPE = "CalloutScriptElement";
    static constexpr const char* ROOT = "script";

    // Plain strings, not Text, so an argument may be empty but not absent. The vector cannot tell
    // a missing scriptArgsList from an empty one.
    std::vector<std::string> scriptArgsList;
    Text scriptName;
    Text scriptType;  // before or after a backup

    static constexpr auto fields() {
        using C = CalloutScriptElement;
        // wrappedList takes two names because there is a level between the script and its
        // arguments: scriptArgsList is the outer child, and the scriptArg children inside it are
        // the entries. That level has no struct of its own.
        return std::tuple{xml::wrappedList("scriptArgsList", "scriptArg", &C::scriptArgsList),
                          xml::field("scriptName", &C::scriptName), xml::field("scriptType", &C::scriptType)};
    }
};

struct BkPolicyCalloutScriptElement {
    static constexpr const char* TYPE = "BkPolicyCalloutScriptElement";
    static constexpr const char* ROOT = "calloutScriptList";

    // Scripts of both kinds share this list and are told apart by scriptType alone, which is Text
    // and may be absent.
    std::vector<CalloutScriptElement> calloutScriptList;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("script", &BkPolicyCalloutScriptElement::calloutScriptList)};
    }
};

// --- Schedules

struct DayArray {
    static constexpr const char* TYPE = "DayArray";
    static constexpr const char* ROOT = "dayArray";

    // Holds one day, in spite of the plural name; several days come from repeating the surrounding
    // dayArray child. Days 1, 3 and 5 are three DayArray records whose dayArrays are 1, 3 and 5.
    std::int32_t dayArrays = 0;

    // Without REQUIRED a missing day would look the same as a day sent as 0, the member's default.
    static constexpr auto fields() { return std::tuple{xml::field("day", &DayArray::dayArrays, xml::REQUIRED)}; }
};

struct DayArrayElement {
    static constexpr const char* TYPE = "DayArrayElement";
    static constexpr const char* ROOT = "daysArrayList";

    std::vector<DayArray> dayArray;

    static constexpr auto fields() { return std::tuple{xml::inlineList("dayArray", &DayArrayElement::dayArray)}; }
};

// Made with an empty day list.
struct Schedule : BaseElement {
    static constexpr const char* TYPE = "Schedule";
    static constexpr const char* ROOT = "schedules";

    Text scheduleName;
    // Time and zone are separate texts, kept as text here, so the code that plans the runs has to
    // parse them and handle either one being absent.
    Text time;
    Text timeZone;
    Text backupType;
    // A new Schedule already has a value here, so has_value() does not prove that days were sent;
    // look at whether dayArray is empty. It is still an optional that can be reset, so check it
    // before dereferencing.
    std::optional<DayArrayElement> dayArrayElementList = DayArrayElement{};

    static constexpr auto fields() {
        using C = Schedule;
        return std::tuple_cat(BaseElement::fields(),
                              std::tuple{xml::field("scheduleName", &C::scheduleName), xml::field("time", &C::time),
                                         xml::field("timeZone", &C::timeZone), xml::field("backupType", &C::backupType),
                                         xml::field("daysArrayList", &C::dayArrayElementList)});
    }
};

// A single day is reached through the whole chain:
// schedulesElement[i].scheduleList[j].dayArrayElementList->dayArray[k].dayArrays. Only the fourth
// step is an optional; the vectors on the way may each be empty.
struct ScheduleElement {
    static constexpr const char* TYPE = "ScheduleElement";
    static constexpr const char* ROOT = "schedulesList";

    std::vector<Schedule> scheduleList;

    static constexpr auto fields() { return std::tuple{xml::inlineList("schedules", &ScheduleElement::scheduleList)}; }
};

// --- Throttling

struct Throttling : BaseElement {
    static constexpr const char* TYPE = "Throttling";
    static constexpr const char* ROOT = "network-throttlings";

    Text startTime;
    Text location;
    // The three speeds are text, unlike the integer networkThrottleSpeed of PolicyElement, so they
    // must be converted before any arithmetic or comparison. Compared as text, "100" sorts before
    // "20".
    Text maxSpeed;
    Text networkThrottlingName;
    Text endTime;
    Text downloadSpeed;
    Text uploadSpeed;

    static constexpr auto fields() {
        using C = Throttling;
        return std::tuple_cat(
            BaseElement::fields(),
            std::tuple{xml::field("startTime", &C::startTime), xml::field("location", &C::location),
                       xml::field("maxSpeed", &C::maxSpeed),
                       xml::field("network-throttling-name", &C::networkThrottlingName),
                       xml::field("endTime", &C::endTime), xml::field("downloadSpeed", &C::downloadSpeed),
                       xml::field("uploadSpeed", &C::uploadSpeed)});
    }
};

// PolicyElement holds a vector of these, so throttlings also need two loops:
// networkThrottleElement[i].throttlingList[j].
struct NetworkThrottlings {
    static constexpr const char* TYPE = "NetworkThrottlings";
    static constexpr const char* ROOT = "networkThrottlingsList";

    std::vector<Throttling> throttlingList;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("network-throttlings", &NetworkThrottlings::throttlingList)};
    }
};

// --- Inclusion filter

struct InclusionFilterElement : BaseElement {
    static constexpr const char* TYPE = "InclusionFilterElement";
    static constexpr const char* ROOT = "inclusionFilterElement";

    Text filterName;
    // One text for the whole set of extensions, filled from the child "filters" and not from one
    // named after the member.
    Text extensions;
    Text filterType;  // "inclusion" includes only the listed extensions

    static constexpr auto fields() {
        using C = InclusionFilterElement;
        return std::tuple_cat(BaseElement::fields(), std::tuple{xml::field("filterName", &C::filterName),
                                                                xml::field("filters", &C::extensions),
                                                                xml::field("filterType", &C::filterType)});
    }
};

// No policy document holds this list.
struct InclusionElement {
    static constexpr const char* TYPE = "InclusionElement";
    static constexpr const char* ROOT = "inclusionsList";

    // A policy carries at most one filter, in PolicyElement::inclusionFilterElement; this vector
    // takes the same item type under the same child name.
    std::vector<InclusionFilterElement> inclusionList;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("inclusionFilterElement", &InclusionElement::inclusionList)};
    }
};

// --- Privacy gateways and storage vaults

struct GatewayNameElement : BaseElement {
    static constexpr const char* TYPE = "GatewayNameElement";
    static constexpr const char* ROOT = "QNPrivacyGatewayElement";

    Text name;  // host name or address
    Text type;  // which runs use it: backup, sync or both

    static constexpr auto fields() {
        return std::tuple_cat(BaseElement::fields(), std::tuple{xml::field("name", &GatewayNameElement::name),
                                                                xml::field("type", &GatewayNameElement::type)});
    }
};

// Written as "qnPrivacyGatewayMappingElement" inside a policy.
struct GatewayElement : BaseElement {
    static constexpr const char* TYPE = "GatewayElement";
    // This is also the name of the list inside the record, not the name the record has in a
    // policy. A parent's descriptor spells the child name itself, so the two may differ as they do
    // here.
    static constexpr const char* ROOT = "qnPrivacyGatewayElementsList";

    // From a policy, a host is found under qnPrivacyGatewayMappingElement, then
    // qnPrivacyGatewayElementsList, then QNPrivacyGatewayElement, then name. In memory that is
    // gatewayElement->gatewayList[i].name, one level fewer, because the wrapper has no struct.
    std::vector<GatewayNameElement> gatewayList;
    // Filled from "throttling-name", so it is not a gateway's host; hosts are in the entries of
    // gatewayList.
    Text name;

    static constexpr auto fields() {
        using C = GatewayElement;
        return std::tuple_cat(
            BaseElement::fields(),
            std::tuple{xml::wrappedList("qnPrivacyGatewayElementsList", "QNPrivacyGatewayElement", &C::gatewayList),
                       xml::field("throttling-name", &C::name)});
    }
};

struct DunmereMappingElement {
    static constexpr const char* TYPE = "DunmereMappingElement";
    static constexpr const char* ROOT = "DunmereNames";

    Text dunmereName;

    static constexpr auto fields() {
        return std::tuple{xml::field("dunmere-name", &DunmereMappingElement::dunmereName, xml::REQUIRED)};
    }
};

struct DunmereMappingListElement {
    static constexpr const char* TYPE = "DunmereMappingListElement";
    static constexpr const char* ROOT = "DunmereList";

    // A "DunmereNames" child carries one name in spite of its plural, so three names are three
    // entries here.
    std::vector<DunmereMappingElement> kdmxList;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("DunmereNames", &DunmereMappingListElement::kdmxList)};
    }
};

// --- Policies

// The settings common to the backup and the sync policy; their documents
// carry these children before their own.
struct PolicyElement {
    // There is no ROOT beside it: this record is only a base, and the policies built on it name
    // their own root and hide this TYPE with theirs.
    static constexpr const char* TYPE = "PolicyElement";

    std::optional<GatewayElement> gatewayElement;
    // Needs two checks before the first entry is used: the optional may have no value, and a list
    // that is present may still be empty.
    std::optional<DunmereMappingListElement> dunmereMappingListElements;
    Text policygroupName;
    Text lastModifiedTime;
    Text pftEnabled;
    // For this and the other integers below, 0 means either "not sent" or "sent as 0". Code that
    // divides by a size or applies a limit has to settle what 0 means first.
    std::int32_t pftSize = 0;
    std::int32_t cpuUtilization = 0;
    Text policyRefreshInterval;
    std::int32_t uiVersion = 0;
    std::vector<NetworkThrottlings> networkThrottleElement;
    std::optional<InclusionFilterElement> inclusionFilterElement;
    std::int32_t chunkSize = 0;
    std::int32_t maxFileSize = 0;
    std::int32_t maxVersions = 0;
    // A bool, while the other switches are Text: a missing child and an explicit false both end up
    // as false here, whereas a Text switch can also be absent.
    bool compressionEnabled = false;
    std::int32_t userSizeAllowed = 0;
    std::int32_t memoryUtilisation = 0;
    std::int32_t networkThrottleSpeed = 0;
    Text dcmEnabled;
    Text zantrexSelectionAlgorithm;  // "NEAREST" chooses the gateway by response time

    static constexpr auto fields() {
        using C = PolicyElement;
        // The strings are the document's names and must stay exact, uneven spelling included, such
        // as "cpu-utilization" beside "memory-utilisation". Several differ from their members:
        // "nw-client-pg" fills networkThrottleSpeed, "searchAlgoForPg" fills
        // zantrexSelectionAlgorithm and "fileChunkableSize" fills chunkSize. Members can be
        // renamed freely as long as the pointer follows.
        return std::tuple{xml::field("qnPrivacyGatewayMappingElement", &C::gatewayElement),
                          xml::field("DunmereList", &C::dunmereMappingListElements),
                          xml::field("policygroupName", &C::policygroupName),
                          xml::field("last-modified-timestamp", &C::lastModifiedTime),
                          xml::field("pft-enabled", &C::pftEnabled),
                          xml::field("pft-size", &C::pftSize),
                          xml::field("cpu-utilization", &C::cpuUtilization),
                          xml::field("policy-refresh", &C::policyRefreshInterval),
                          xml::field("ui-version", &C::uiVersion),
                          xml::inlineList("networkThrottlingsList", &C::networkThrottleElement),
                          xml::field("inclusionFilterElement", &C::inclusionFilterElement),
                          xml::field("fileChunkableSize", &C::chunkSize),
                          xml::field("max-file-size", &C::maxFileSize),
                          xml::field("maxVersions", &C::maxVersions),
                          xml::field("compression-enabled", &C::compressionEnabled),
                          xml::field("userSizeAllowed", &C::userSizeAllowed),
                          xml::field("memory-utilisation", &C::memoryUtilisation),
                          xml::field("nw-client-pg", &C::networkThrottleSpeed),
                          xml::field("dcm-enabled", &C::dcmEnabled),
                          xml::field("searchAlgoForPg", &C::zantrexSelectionAlgorithm)};
    }
};

struct SyncPolicyElement : PolicyElement {
    static constexpr const char* TYPE = "SyncPolicyElement";
    static constexpr const char* ROOT = "quillon-group-sync-policyelement";

    Text isComplexPassword;
    Text expiryPeriod;
    Text isHighSecure;
    Text shareEnabled;
    Text automaticSync;
    // Stays 0 when no interval was sent, so a timer must not take it as a period without checking.
    std::int32_t syncInterval = 0;

    static constexpr auto fields() {
        using C = SyncPolicyElement;
        // The common descriptors point to members of PolicyElement, and such pointers also work on
        // an object of a derived type, so one tuple can serve the whole sync policy.
        return std::tuple_cat(
            PolicyElement::fields(),
            std::tuple{
                xml::field("complex-password", &C::isComplexPassword), xml::field("expire-date", &C::expiryPeriod),
                xml::field("high-secure", &C::isHighSecure), xml::field("share-enabled", &C::shareEnabled),
                xml::field("sync-enable-automatic", &C::automaticSync), xml::field("sync-interval", &C::syncInterval)});
    }
};

// Made with its three lists and its script list empty.
struct GroupPolicyElement : PolicyElement {
    static constexpr const char* TYPE = "GroupPolicyElement";
    static constexpr const char* ROOT = "qn-group-policy-element";

    std::vector<BkPolicyFolderPathElement> folderPathElement;
    // Has a value from the start, as the day list of a Schedule does, so an empty
    // calloutScriptList inside it is what shows that there are no scripts.
    std::optional<BkPolicyCalloutScriptElement> calloutScriptElement = BkPolicyCalloutScriptElement{};
    std::vector<ScheduleElement> schedulesElement;
    std::vector<BkPolicyExcludedFolderListElement> excludedFolderPathElement;
    Text osType;
    Text vssEnabled;
    Text isStatisticsEnabled;
    Text statisticsRefreshInterval;
    Text crawlLimit;
    Text legalHoldEnabled;
    Text backupSystemFilesEnabled;
    // Filled from "fullbackupschedule", so it belongs with the full backup settings below and not
    // with calloutScriptElement, whatever its name suggests.
    Text scriptSchedules;
    Text containerName;
    Text fullBackupEnabled;
    // 64 bits wide, unlike the other integers in these records, so values above 2147483647 fit.
    // Copying it into a 32-bit variable would lose them.
    std::int64_t fullBackupStartDate = 0;

    static constexpr auto fields() {
        using C = GroupPolicyElement;
        // A setting added for group policies alone goes into this second tuple; one added to
        // PolicyElement::fields() would become part of the sync policy too.
        return std::tuple_cat(
            PolicyElement::fields(),
            std::tuple{xml::inlineList("backupFolderList", &C::folderPathElement),
                       xml::field("calloutScriptList", &C::calloutScriptElement),
                       xml::inlineList("schedulesList", &C::schedulesElement),
                       xml::inlineList("excludedFolderList", &C::excludedFolderPathElement),
                       xml::field("osType", &C::osType), xml::field("vss-enabled", &C::vssEnabled),
                       xml::field("statistics-collector-enabled", &C::isStatisticsEnabled),
                       xml::field("statistics-refresh", &C::statisticsRefreshInterval),
                       xml::field("crawlLimit", &C::crawlLimit), xml::field("legalhold-enabled", &C::legalHoldEnabled),
                       xml::field("backup-systemfiles-enabled", &C::backupSystemFilesEnabled),
                       xml::field("fullbackupschedule", &C::scriptSchedules),
                       xml::field("client-name", &C::containerName),
                       xml::field("full-backup-enabled", &C::fullBackupEnabled),
                       xml::field("full-backup-start-date", &C::fullBackupStartDate)});
    }
};

struct GroupPolicyElementList {
    static constexpr const char* TYPE = "GroupPolicyElementList";
    static constexpr const char* ROOT = "qn-group-policy-element-list";

    // The entries are complete group policies, each with its own copy of the common settings, so
    // copying this list copies all nested lists as well.
    std::vector<GroupPolicyElement> groupPolicyElement;

    static constexpr auto fields() {
        return std::tuple{xml::inlineList("qn-group-policy-element", &GroupPolicyElementList::groupPolicyElement)};
    }
};

// The older backup policy shape (a reader exists; no request uses it).
struct BackupPolicyElement {
    static constexpr const char* TYPE = "BackupPolicyElement";
    static constexpr const char* ROOT = "backup-policy-element";

    std::vector<BkPolicyFolderPathElement> folderPathElement;
    Text policyDestination;
    std::int32_t maxFileSize = 0;
    std::int32_t maxVersions = 0;
    Text osType;
    Text policygroupName;
    Text lastModifiedTime;

    static constexpr auto fields() {
        using C = BackupPolicyElement;
        // This record does not derive from PolicyElement, so it repeats the shared names, such as
        // "max-file-size" and "policygroupName". A change to one of them there does not reach this
        // list, and a function taking a PolicyElement does not accept this type.
        return std::tuple{xml::inlineList("backupFolderList", &C::folderPathElement),
                          xml::field("destination", &C::policyDestination),
                          xml::field("max-file-size", &C::maxFileSize),
                          xml::field("maxVersions", &C::maxVersions),
                          xml::field("osType", &C::osType),
                          xml::field("policygroupName", &C::policygroupName),
                          xml::field("last-modified-timestamp", &C::lastModifiedTime)};
    }
};

}  // namespace quillon

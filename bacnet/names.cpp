/*
 * Turns BACnet enumeration numbers into names for display: services, error classes and codes,
 * reject and abort reasons, object types, properties, segmentation, reinitialized states, IP modes
 * and network layer message types. Each kind has a constexpr table of number and name pairs sorted
 * by number, and lookUp finds an entry by binary search. Every *Name function returns a view of a
 * string literal, empty when the number has no entry, and allocates nothing. Every *Text function
 * builds a std::string that falls back to a noun plus the number. The ascending checks that guard
 * the ordering run at compile time, so a misordered table fails the build.
 */
#include "names.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace bacnet {
namespace {

// One table entry; a table holds these in strictly ascending order of number so that lookUp can
// search it.
struct Named
{
    // Wide enough for every key type used here: the uint8_t and uint16_t arguments widen to this
    // without loss.
    std::uint32_t number;
    // Always a string literal, which has static storage, so views returned from lookUp stay valid
    // for the life of the program and may be kept in MessageInfo.
    std::string_view name;
};

// Checks strict order, so a duplicate number fails as well as a swapped pair. Because std::array
// zero-fills entries missing from an initializer, a declared size larger than the entry count
// leaves trailing {0, ""} entries that also fail here.
template<std::size_t N> constexpr bool ascending(const std::array<Named, N> &table)
{
    // Each entry is compared with the one before it. A table of size 0 or 1 passes without any
    // comparison.
    for (std::size_t i = 1; i < N; ++i)
        if (table[i - 1].number >= table[i].number)
            return false;
    return true;
}

// Binary search over a table sorted by number; a miss costs about log2(N) comparisons, e.g. at
// most 8 for the 254 properties.
template<std::size_t N>
std::string_view lookUp(const std::array<Named, N> &table, std::uint32_t number)
{
    // lower_bound gives the first entry whose number is not below the one sought, or end() when
    // every entry is smaller; the comparator takes the entry first and the value second, as
    // lower_bound passes them.
    const auto it =
            std::lower_bound(table.begin(), table.end(), number,
                             [](const Named &entry, std::uint32_t n) { return entry.number < n; });
    // lower_bound may land on a larger number, so equality is checked. Looking up 6 in kErrorCodes
    // lands on 7 and returns an empty view, which callers treat as unknown.
    return it != table.end() && it->number == number ? it->name : std::string_view {};
}

// Indexed by the confirmed service choice octet, 0 to 33 without gaps; anything from 34 up is
// unknown.
constexpr std::array<Named, 34> kConfirmedServices = {{
        {0, "acknowledgeAlarm"},
        {1, "confirmedCOVNotification"},
        {2, "confirmedEventNotification"},
        {3, "getAlarmSummary"},
        {4, "getEnrollmentSummary"},
        {5, "subscribeCOV"},
        {6, "atomicReadFile"},
        {7, "atomicWriteFile"},
        {8, "addListElement"},
        {9, "removeListElement"},
        {10, "createObject"},
        {11, "deleteObject"},
        {12, "readProperty"},
        {13, "readPropertyConditional"},
        {14, "readPropertyMultiple"},
        {15, "writeProperty"},
        {16, "writePropertyMultiple"},
        {17, "deviceCommunicationControl"},
        {18, "confirmedPrivateTransfer"},
        {19, "confirmedTextMessage"},
        {20, "reinitializeDevice"},
        {21, "vtOpen"},
        {22, "vtClose"},
        {23, "vtData"},
        {24, "authenticate"},
        {25, "requestKey"},
        {26, "readRange"},
        {27, "lifeSafetyOperation"},
        {28, "subscribeCOVProperty"},
        {29, "getEventInformation"},
        {30, "subscribeCOVPropertyMultiple"},
        {31, "confirmedCOVNotificationMultiple"},
        {32, "confirmedAuditNotification"},
        {33, "auditLogQuery"},
}};
// Evaluated by the compiler; reordering or duplicating an entry above stops the build instead of
// breaking lookups at run time.
static_assert(ascending(kConfirmedServices));

// Unconfirmed service choices 0 to 14 without gaps, so who-Is is 8 and i-Am is 0.
constexpr std::array<Named, 15> kUnconfirmedServices = {{
        {0, "i-Am"},
        {1, "i-Have"},
        {2, "unconfirmedCOVNotification"},
        {3, "unconfirmedEventNotification"},
        {4, "unconfirmedPrivateTransfer"},
        {5, "unconfirmedTextMessage"},
        {6, "timeSynchronization"},
        {7, "who-Has"},
        {8, "who-Is"},
        {9, "utcTimeSynchronization"},
        {10, "writeGroup"},
        {11, "unconfirmedCOVNotificationMultiple"},
        {12, "unconfirmedAuditNotification"},
        {13, "who-Am-I"},
        {14, "you-Are"},
}};
// Same compile-time order check as the confirmed table.
static_assert(ascending(kUnconfirmedServices));

// Error classes 0 to 7; a larger class number yields "" here and "error class N" from
// errorClassText.
constexpr std::array<Named, 8> kErrorClasses = {{
        {0, "device"},
        {1, "object"},
        {2, "property"},
        {3, "resources"},
        {4, "security"},
        {5, "services"},
        {6, "vt"},
        {7, "communication"},
}};
// The error class table is checked at compile time like the others.
static_assert(ascending(kErrorClasses));

// Codes 1, 6, 12, 15, 28 and 33 were withdrawn.
constexpr std::array<Named, 133> kErrorCodes = {{
        {0, "other"},
        {2, "configuration-in-progress"},
        {3, "device-busy"},
        {4, "dynamic-creation-not-supported"},
        {5, "file-access-denied"},
        {7, "inconsistent-parameters"},
        {8, "inconsistent-selection-criterion"},
        {9, "invalid-data-type"},
        {10, "invalid-file-access-method"},
        {11, "invalid-file-start-position"},
        {13, "invalid-parameter-data-type"},
        {14, "invalid-time-stamp"},
        {16, "missing-required-parameter"},
        {17, "no-objects-of-specified-type"},
        {18, "no-space-for-object"},
        {19, "no-space-to-add-list-element"},
        {20, "no-space-to-write-property"},
        {21, "no-vt-sessions-available"},
        {22, "property-is-not-a-list"},
        {23, "object-deletion-not-permitted"},
        {24, "object-identifier-already-exists"},
        {25, "operational-problem"},
        {26, "password-failure"},
        {27, "read-access-denied"},
        {29, "service-request-denied"},
        {30, "timeout"},
        {31, "unknown-object"},
        {32, "unknown-property"},
        {34, "unknown-vt-class"},
        {35, "unknown-vt-session"},
        {36, "unsupported-object-type"},
        {37, "value-out-of-range"},
        {38, "vt-session-already-closed"},
        {39, "vt-session-termination-failure"},
        {40, "write-access-denied"},
        {41, "character-set-not-supported"},
        {42, "invalid-array-index"},
        {43, "cov-subscription-failed"},
        {44, "not-cov-property"},
        {45, "optional-functionality-not-supported"},
        {46, "invalid-configuration-data"},
        {47, "datatype-not-supported"},
        {48, "duplicate-name"},
        {49, "duplicate-object-id"},
        {50, "property-is-not-an-array"},
        {51, "abort-buffer-overflow"},
        {52, "abort-invalid-apdu-in-this-state"},
        {53, "abort-preempted-by-higher-priority-task"},
        {54, "abort-segmentation-not-supported"},
        {55, "abort-proprietary"},
        {56, "abort-other"},
        {57, "invalid-tag"},
        {58, "network-down"},
        {59, "reject-buffer-overflow"},
        {60, "reject-inconsistent-parameters"},
        {61, "reject-invalid-parameter-data-type"},
        {62, "reject-invalid-tag"},
        {63, "reject-missing-required-parameter"},
        {64, "reject-parameter-out-of-range"},
        {65, "reject-too-many-arguments"},
        {66, "reject-undefined-enumeration"},
        {67, "reject-unrecognized-service"},
        {68, "reject-proprietary"},
        {69, "reject-other"},
        {70, "unknown-device"},
        {71, "unknown-route"},
        {72, "value-not-initialized"},
        {73, "invalid-event-state"},
        {74, "no-alarm-configured"},
        {75, "log-buffer-full"},
        {76, "logged-value-purged"},
        {77, "no-property-specified"},
        {78, "not-configured-for-triggered-logging"},
        {79, "unknown-subscription"},
        {80, "parameter-out-of-range"},
        {81, "list-element-not-found"},
        {82, "busy"},
        {83, "communication-disabled"},
        {84, "success"},
        {85, "access-denied"},
        {86, "bad-destination-address"},
        {87, "bad-destination-device-id"},
        {88, "bad-signature"},
        {89, "bad-source-address"},
        {90, "bad-timestamp"},
        {91, "cannot-use-key"},
        {92, "cannot-verify-message-id"},
        {93, "correct-key-revision"},
        {94, "destination-device-id-required"},
        {95, "duplicate-message"},
        {96, "encryption-not-configured"},
        {97, "encryption-required"},
        {98, "incorrect-key"},
        {99, "invalid-key-data"},
        {100, "key-update-in-progress"},
        {101, "malformed-message"},
        {102, "not-key-server"},
        {103, "security-not-configured"},
        {104, "source-security-required"},
        {105, "too-many-keys"},
        {106, "unknown-authentication-type"},
        {107, "unknown-key"},
        {108, "unknown-key-revision"},
        {109, "unknown-source-message"},
        {110, "not-router-to-dnet"},
        {111, "router-busy"},
        {112, "unknown-network-message"},
        {113, "message-too-long"},
        {114, "security-error"},
        {115, "addressing-error"},
        {116, "write-bdt-failed"},
        {117, "read-bdt-failed"},
        {118, "register-foreign-device-failed"},
        {119, "read-fdt-failed"},
        {120, "delete-fdt-entry-failed"},
        {121, "distribute-broadcast-failed"},
        {122, "unknown-file-size"},
        {123, "abort-apdu-too-long"},
        {124, "abort-application-exceeded-reply-time"},
        {125, "abort-out-of-resources"},
        {126, "abort-tsm-timeout"},
        {127, "abort-window-size-out-of-range"},
        {128, "file-full"},
        {129, "inconsistent-configuration"},
        {130, "inconsistent-object-type"},
        {131, "internal-error"},
        {132, "not-configured"},
        {133, "out-of-memory"},
        {134, "value-too-long"},
        {135, "abort-insufficient-security"},
        {136, "abort-security-error"},
        {137, "duplicate-entry"},
        {138, "invalid-value-in-this-state"},
}};
// The gaps listed above stay gaps: errorCodeText(6) gives "error code 6" rather than a
// neighbouring name, because lookUp demands an exact match.
static_assert(ascending(kErrorCodes));

// Reject reasons 0 to 9, without gaps.
constexpr std::array<Named, 10> kRejectReasons = {{
        {0, "other"},
        {1, "buffer-overflow"},
        {2, "inconsistent-parameters"},
        {3, "invalid-parameter-data-type"},
        {4, "invalid-tag"},
        {5, "missing-required-parameter"},
        {6, "parameter-out-of-range"},
        {7, "too-many-arguments"},
        {8, "undefined-enumeration"},
        {9, "unrecognized-service"},
}};
// The reject reason table is checked at compile time like the others.
static_assert(ascending(kRejectReasons));

// Abort reasons 0 to 11; the names are the abort-prefixed error codes without their prefix.
constexpr std::array<Named, 12> kAbortReasons = {{
        {0, "other"},
        {1, "buffer-overflow"},
        {2, "invalid-apdu-in-this-state"},
        {3, "preempted-by-higher-priority-task"},
        {4, "segmentation-not-supported"},
        {5, "security-error"},
        {6, "insufficient-security"},
        {7, "window-size-out-of-range"},
        {8, "application-exceeded-reply-time"},
        {9, "out-of-resources"},
        {10, "tsm-timeout"},
        {11, "apdu-too-long"},
}};
// The abort reason table is checked at compile time like the others.
static_assert(ascending(kAbortReasons));

// Object types 0 to 64 without gaps; device is 8.
constexpr std::array<Named, 65> kObjectTypes = {{
        {0, "analog-input"},
        {1, "analog-output"},
        {2, "analog-value"},
        {3, "binary-input"},
        {4, "binary-output"},
        {5, "binary-value"},
        {6, "calendar"},
        {7, "command"},
        {8, "device"},
        {9, "event-enrollment"},
        {10, "file"},
        {11, "group"},
        {12, "loop"},
        {13, "multi-state-input"},
        {14, "multi-state-output"},
        {15, "notification-class"},
        {16, "program"},
        {17, "schedule"},
        {18, "averaging"},
        {19, "multi-state-value"},
        {20, "trend-log"},
        {21, "life-safety-point"},
        {22, "life-safety-zone"},
        {23, "accumulator"},
        {24, "pulse-converter"},
        {25, "event-log"},
        {26, "global-group"},
        {27, "trend-log-multiple"},
        {28, "load-control"},
        {29, "structured-view"},
        {30, "access-door"},
        {31, "timer"},
        {32, "access-credential"},
        {33, "access-point"},
        {34, "access-rights"},
        {35, "access-user"},
        {36, "access-zone"},
        {37, "credential-data-input"},
        {38, "network-security"},
        {39, "bitstring-value"},
        {40, "characterstring-value"},
        {41, "date-pattern-value"},
        {42, "date-value"},
        {43, "datetime-pattern-value"},
        {44, "datetime-value"},
        {45, "integer-value"},
        {46, "large-analog-value"},
        {47, "octetstring-value"},
        {48, "positive-integer-value"},
        {49, "time-pattern-value"},
        {50, "time-value"},
        {51, "notification-forwarder"},
        {52, "alert-enrollment"},
        {53, "channel"},
        {54, "lighting-output"},
        {55, "binary-lighting-output"},
        {56, "network-port"},
        {57, "elevator-group"},
        {58, "escalator"},
        {59, "lift"},
        {60, "staging"},
        {61, "audit-log"},
        {62, "audit-reporter"},
        {63, "color"},
        {64, "color-temperature"},
}};
// With 65 entries, any number from 65 up, including proprietary types, has no name.
static_assert(ascending(kObjectTypes));

// The properties of the Device and Network Port objects this tool reads, and a
// few that every object has.
constexpr std::array<Named, 254> kProperties = {{
        {0, "acked-transitions"},
        {1, "ack-required"},
        {2, "action"},
        {3, "action-text"},
        {4, "active-text"},
        {5, "active-vt-sessions"},
        {6, "alarm-value"},
        {7, "alarm-values"},
        {8, "all"},
        {9, "all-writes-successful"},
        {10, "apdu-segment-timeout"},
        {11, "apdu-timeout"},
        {12, "application-software-version"},
        {13, "archive"},
        {14, "bias"},
        {15, "change-of-state-count"},
        {16, "change-of-state-time"},
        {17, "notification-class"},
        {19, "controlled-variable-reference"},
        {20, "controlled-variable-units"},
        {21, "controlled-variable-value"},
        {22, "cov-increment"},
        {23, "date-list"},
        {24, "daylight-savings-status"},
        {25, "deadband"},
        {26, "derivative-constant"},
        {27, "derivative-constant-units"},
        {28, "description"},
        {29, "description-of-halt"},
        {30, "device-address-binding"},
        {31, "device-type"},
        {32, "effective-period"},
        {33, "elapsed-active-time"},
        {34, "error-limit"},
        {35, "event-enable"},
        {36, "event-state"},
        {37, "event-type"},
        {38, "exception-schedule"},
        {39, "fault-values"},
        {40, "feedback-value"},
        {41, "file-access-method"},
        {42, "file-size"},
        {43, "file-type"},
        {44, "firmware-revision"},
        {45, "high-limit"},
        {46, "inactive-text"},
        {47, "in-process"},
        {48, "instance-of"},
        {49, "integral-constant"},
        {50, "integral-constant-units"},
        {52, "limit-enable"},
        {53, "list-of-group-members"},
        {54, "list-of-object-property-references"},
        {56, "local-date"},
        {57, "local-time"},
        {58, "location"},
        {59, "low-limit"},
        {60, "manipulated-variable-reference"},
        {61, "maximum-output"},
        {62, "max-apdu-length-accepted"},
        {63, "max-info-frames"},
        {64, "max-master"},
        {65, "max-pres-value"},
        {66, "minimum-off-time"},
        {67, "minimum-on-time"},
        {68, "minimum-output"},
        {69, "min-pres-value"},
        {70, "model-name"},
        {71, "modification-date"},
        {72, "notify-type"},
        {73, "number-of-apdu-retries"},
        {74, "number-of-states"},
        {75, "object-identifier"},
        {76, "object-list"},
        {77, "object-name"},
        {78, "object-property-reference"},
        {79, "object-type"},
        {80, "optional"},
        {81, "out-of-service"},
        {82, "output-units"},
        {83, "event-parameters"},
        {84, "polarity"},
        {85, "present-value"},
        {86, "priority"},
        {87, "priority-array"},
        {88, "priority-for-writing"},
        {89, "process-identifier"},
        {90, "program-change"},
        {91, "program-location"},
        {92, "program-state"},
        {93, "proportional-constant"},
        {94, "proportional-constant-units"},
        {96, "protocol-object-types-supported"},
        {97, "protocol-services-supported"},
        {98, "protocol-version"},
        {99, "read-only"},
        {100, "reason-for-halt"},
        {102, "recipient-list"},
        {103, "reliability"},
        {104, "relinquish-default"},
        {105, "required"},
        {106, "resolution"},
        {107, "segmentation-supported"},
        {108, "setpoint"},
        {109, "setpoint-reference"},
        {110, "state-text"},
        {111, "status-flags"},
        {112, "system-status"},
        {113, "time-delay"},
        {114, "time-of-active-time-reset"},
        {115, "time-of-state-count-reset"},
        {116, "time-synchronization-recipients"},
        {117, "units"},
        {118, "update-interval"},
        {119, "utc-offset"},
        {120, "vendor-identifier"},
        {121, "vendor-name"},
        {122, "vt-classes-supported"},
        {123, "weekly-schedule"},
        {124, "attempted-samples"},
        {125, "average-value"},
        {126, "buffer-size"},
        {127, "client-cov-increment"},
        {128, "cov-resubscription-interval"},
        {130, "event-time-stamps"},
        {131, "log-buffer"},
        {132, "log-device-object-property"},
        {133, "enable"},
        {134, "log-interval"},
        {135, "maximum-value"},
        {136, "minimum-value"},
        {137, "notification-threshold"},
        {139, "protocol-revision"},
        {140, "records-since-notification"},
        {141, "record-count"},
        {142, "start-time"},
        {143, "stop-time"},
        {144, "stop-when-full"},
        {145, "total-record-count"},
        {146, "valid-samples"},
        {147, "window-interval"},
        {148, "window-samples"},
        {149, "maximum-value-timestamp"},
        {150, "minimum-value-timestamp"},
        {151, "variance-value"},
        {152, "active-cov-subscriptions"},
        {153, "backup-failure-timeout"},
        {154, "configuration-files"},
        {155, "database-revision"},
        {156, "direct-reading"},
        {157, "last-restore-time"},
        {158, "maintenance-required"},
        {159, "member-of"},
        {160, "mode"},
        {161, "operation-expected"},
        {162, "setting"},
        {163, "silenced"},
        {164, "tracking-value"},
        {165, "zone-members"},
        {166, "life-safety-alarm-values"},
        {167, "max-segments-accepted"},
        {168, "profile-name"},
        {169, "auto-slave-discovery"},
        {170, "manual-slave-address-binding"},
        {171, "slave-address-binding"},
        {172, "slave-proxy-enable"},
        {173, "last-notify-record"},
        {174, "schedule-default"},
        {175, "accepted-modes"},
        {176, "adjust-value"},
        {177, "count"},
        {178, "count-before-change"},
        {179, "count-change-time"},
        {180, "cov-period"},
        {181, "input-reference"},
        {182, "limit-monitoring-interval"},
        {183, "logging-object"},
        {184, "logging-record"},
        {185, "prescale"},
        {186, "pulse-rate"},
        {187, "scale"},
        {188, "scale-factor"},
        {189, "update-time"},
        {190, "value-before-change"},
        {191, "value-set"},
        {192, "value-change-time"},
        {193, "align-intervals"},
        {195, "interval-offset"},
        {196, "last-restart-reason"},
        {197, "logging-type"},
        {202, "restart-notification-recipients"},
        {203, "time-of-device-restart"},
        {204, "time-synchronization-interval"},
        {205, "trigger"},
        {206, "utc-time-synchronization-recipients"},
        {207, "node-subtype"},
        {208, "node-type"},
        {209, "structured-object-list"},
        {210, "subordinate-annotations"},
        {211, "subordinate-list"},
        {212, "actual-shed-level"},
        {213, "duty-window"},
        {214, "expected-shed-level"},
        {215, "full-duty-baseline"},
        {218, "requested-shed-level"},
        {219, "shed-duration"},
        {220, "shed-level-descriptions"},
        {221, "shed-levels"},
        {222, "state-description"},
        {226, "door-alarm-state"},
        {227, "door-extended-pulse-time"},
        {228, "door-members"},
        {229, "door-open-too-long-time"},
        {230, "door-pulse-time"},
        {231, "door-status"},
        {232, "door-unlock-delay-time"},
        {233, "lock-status"},
        {234, "masked-alarm-values"},
        {235, "secured-status"},
        {371, "property-list"},
        {372, "serial-number"},
        {399, "apdu-length"},
        {400, "ip-address"},
        {401, "ip-default-gateway"},
        {402, "ip-dhcp-enable"},
        {403, "ip-dhcp-lease-time"},
        {404, "ip-dhcp-lease-time-remaining"},
        {405, "ip-dhcp-server"},
        {406, "ip-dns-server"},
        {407, "bacnet-ip-global-address"},
        {408, "bacnet-ip-mode"},
        {409, "bacnet-ip-multicast-address"},
        {410, "bacnet-ip-nat-traversal"},
        {411, "ip-subnet-mask"},
        {412, "bacnet-ip-udp-port"},
        {413, "bbmd-accept-fd-registrations"},
        {414, "bbmd-broadcast-distribution-table"},
        {415, "bbmd-foreign-device-table"},
        {416, "changes-pending"},
        {417, "command"},
        {418, "fd-bbmd-address"},
        {419, "fd-subscription-lifetime"},
        {420, "link-speed"},
        {421, "link-speeds"},
        {422, "link-speed-autonegotiate"},
        {423, "mac-address"},
        {424, "network-interface-name"},
        {425, "network-number"},
        {426, "network-number-quality"},
        {427, "network-type"},
        {428, "routing-table"},
        {429, "virtual-mac-address-table"},
        {483, "reference-port"},
        {485, "profile-location"},
}};
// Numbers skipped in the table, such as 18, 51 or 236 to 370, come back as "" and propertyText
// shows them as e.g. "property 18".
static_assert(ascending(kProperties));

// Segmentation values 0 to 3, ascending as lookUp's binary search requires.
constexpr std::array<Named, 4> kSegmentations = {{
        {0, "segmented-both"},
        {1, "segmented-transmit"},
        {2, "segmented-receive"},
        {3, "no-segmentation"},
}};

// Reinitialized-state values 0 to 7, ascending as lookUp needs.
constexpr std::array<Named, 8> kReinitializedStates = {{
        {0, "coldstart"},
        {1, "warmstart"},
        {2, "start-backup"},
        {3, "end-backup"},
        {4, "start-restore"},
        {5, "end-restore"},
        {6, "abort-restore"},
        {7, "activate-changes"},
}};

// IP mode values 0 to 2, ascending as lookUp needs.
constexpr std::array<Named, 3> kIpModes = {{
        {0, "normal"},
        {1, "foreign"},
        {2, "bbmd"},
}};

// Network layer message types 0x00 to 0x13; types from 0x14 up, reserved and proprietary alike,
// are unknown and render through networkMessageText in hex.
constexpr std::array<Named, 20> kNetworkMessages = {{
        {0x00, "Who-Is-Router-To-Network"},
        {0x01, "I-Am-Router-To-Network"},
        {0x02, "I-Could-Be-Router-To-Network"},
        {0x03, "Reject-Message-To-Network"},
        {0x04, "Router-Busy-To-Network"},
        {0x05, "Router-Available-To-Network"},
        {0x06, "Initialize-Routing-Table"},
        {0x07, "Initialize-Routing-Table-Ack"},
        {0x08, "Establish-Connection-To-Network"},
        {0x09, "Disconnect-Connection-To-Network"},
        {0x0A, "Challenge-Request"},
        {0x0B, "Security-Payload"},
        {0x0C, "Security-Response"},
        {0x0D, "Request-Key-Update"},
        {0x0E, "Update-Key-Set"},
        {0x0F, "Update-Distribution-Key"},
        {0x10, "Request-Master-Key"},
        {0x11, "Set-Master-Key"},
        {0x12, "What-Is-Network-Number"},
        {0x13, "Network-Number-Is"},
}};
// The network message table is checked at compile time like the others.
static_assert(ascending(kNetworkMessages));

} // namespace

// Shared fallback for the *Text functions: a known name is copied as is, otherwise noun, one space
// and the decimal number, e.g. ("", "property", 500) gives "property 500".
std::string nameOrNumber(std::string_view name, std::string_view noun, std::uint32_t number)
{
    // A known name is returned unchanged, with no noun prepended.
    if (!name.empty())
        return std::string(name);
    // Ten characters hold the longest uint32_t, 4294967295, so to_chars cannot run out of room
    // here.
    std::array<char, 10> digits {};
    // to_chars writes no terminating null; only the returned end pointer marks how many digits
    // were written.
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    // The noun starts the text so the number reads as a kind of code, e.g. "error code 6".
    std::string text(noun);
    text += ' ';
    // Appends exactly the digits written, from the start of the buffer up to end.
    text.append(digits.data(), end);
    return text;
}

// Returns "" for any choice above 33; the uint8_t widens to the table's uint32_t key.
std::string_view confirmedServiceName(std::uint8_t service)
{
    // Binary search over the 34 confirmed services.
    return lookUp(kConfirmedServices, service);
}
// Always a non-empty string, e.g. 40 gives "confirmed service 40".
std::string confirmedServiceText(std::uint8_t service)
{
    // The noun here names the kind of code when there is no name.
    return nameOrNumber(confirmedServiceName(service), "confirmed service", service);
}

// Returns "" for any choice above 14.
std::string_view unconfirmedServiceName(std::uint8_t service)
{
    return lookUp(kUnconfirmedServices, service);
}
// e.g. 20 gives "unconfirmed service 20".
std::string unconfirmedServiceText(std::uint8_t service)
{
    return nameOrNumber(unconfirmedServiceName(service), "unconfirmed service", service);
}

// Takes the full uint32_t so a class decoded from a wide enumeration is never truncated before
// lookup.
std::string_view errorClassName(std::uint32_t errorClass)
{
    return lookUp(kErrorClasses, errorClass);
}
// e.g. 9 gives "error class 9".
std::string errorClassText(std::uint32_t errorClass)
{
    return nameOrNumber(errorClassName(errorClass), "error class", errorClass);
}

// Also returns "" for the withdrawn codes 1, 6, 12, 15, 28 and 33 and for anything above 138.
std::string_view errorCodeName(std::uint32_t errorCode)
{
    return lookUp(kErrorCodes, errorCode);
}
// e.g. 6 gives "error code 6".
std::string errorCodeText(std::uint32_t errorCode)
{
    return nameOrNumber(errorCodeName(errorCode), "error code", errorCode);
}

// Reject reasons from 10 up have no name here.
std::string_view rejectReasonName(std::uint8_t reason)
{
    return lookUp(kRejectReasons, reason);
}
// e.g. 12 gives "reject reason 12".
std::string rejectReasonText(std::uint8_t reason)
{
    return nameOrNumber(rejectReasonName(reason), "reject reason", reason);
}

// Abort reasons from 12 up have no name here.
std::string_view abortReasonName(std::uint8_t reason)
{
    return lookUp(kAbortReasons, reason);
}
// e.g. 64 gives "abort reason 64".
std::string abortReasonText(std::uint8_t reason)
{
    return nameOrNumber(abortReasonName(reason), "abort reason", reason);
}

// Type numbers from 65 up have no name here.
std::string_view objectTypeName(std::uint16_t type)
{
    return lookUp(kObjectTypes, type);
}
// e.g. 128 gives "object type 128".
std::string objectTypeText(std::uint16_t type)
{
    return nameOrNumber(objectTypeName(type), "object type", type);
}

// Only the listed subset is named; any other property number gives "".
std::string_view propertyName(std::uint32_t property)
{
    return lookUp(kProperties, property);
}
// e.g. 512 gives "property 512".
std::string propertyText(std::uint32_t property)
{
    return nameOrNumber(propertyName(property), "property", property);
}

// Values above 3 give "".
std::string_view segmentationName(std::uint32_t segmentation)
{
    return lookUp(kSegmentations, segmentation);
}
// e.g. 4 gives "segmentation 4".
std::string segmentationText(std::uint32_t segmentation)
{
    return nameOrNumber(segmentationName(segmentation), "segmentation", segmentation);
}

// Values above 7 give "".
std::string_view reinitializedStateName(std::uint32_t state)
{
    return lookUp(kReinitializedStates, state);
}
// e.g. 8 gives "reinitialized state 8".
std::string reinitializedStateText(std::uint32_t state)
{
    return nameOrNumber(reinitializedStateName(state), "reinitialized state", state);
}

// Only a view is offered for IP modes; callers wanting text for an unknown mode need their own
// fallback.
std::string_view ipModeName(std::uint32_t mode)
{
    return lookUp(kIpModes, mode);
}

// Types from 0x14 up give "".
std::string_view networkMessageName(std::uint8_t type)
{
    return lookUp(kNetworkMessages, type);
}
// Unlike nameOrNumber, this falls back to two uppercase hex digits, e.g. 0x80 gives "network
// message 0x80".
std::string networkMessageText(std::uint8_t type)
{
    // Known types return their name unchanged, with no prefix.
    const std::string_view name = networkMessageName(type);
    if (!name.empty())
        return std::string(name);
    // Sixteen digit characters plus the literal's terminating null; only indices 0 to 15 are ever
    // read.
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = "network message 0x";
    // type is a uint8_t, so after promotion type >> 4 is at most 15, e.g. 0xA5 >> 4 is 10, which
    // picks 'A'.
    text += kHex[type >> 4];
    // The low nibble, e.g. 0xA5 & 0xF is 5, so 0xA5 renders as "network message 0xA5"; types below
    // 0x10 keep a leading zero, as 0x09 would.
    text += kHex[type & 0xF];
    return text;
}

} // namespace bacnet

// Why a device cannot be used, and what to do about each: the one list from which the program's
// remedies, its usage text (and so its manual page) are made, and which the table of the user's
// guide must match word for word (a test compares them).
#pragma once

#include <string>

namespace norvek::check {

enum class Reason {
    ruleMissing,        // no access, and the package's udev rule is not installed
    ruleNotGiven,       // no access although the rule is installed
    productNotCovered,  // no access, and the rule does not cover this product
    heldThroughUsbfs,   // another process claimed interface 0
    releasedByService,  // a note, not a refusal: interface 0 left without its kernel driver
    firmwareWithoutMarker,
    notServable,  // no interface 0, no endpoint on it, or reports too long
    configurationUnreadable,
    cannotOpen,  // libusb's open failed for another reason than access
};

struct ReasonText {
    Reason reason;
    const char* why;     // the case in general; the report says it of the device at hand
    const char* remedy;  // exactly what the report gives as "what to do"
};

// Every reason, in the order of the user's guide.
extern const ReasonText REASONS[];
extern const size_t REASON_COUNT;

const char* whyOf(Reason reason);
const char* remedyFor(Reason reason);

// What to look for in the kernel's log while a device is plugged in.
extern const char* const KERNEL_LOG_HEALTHY;
extern const char* const KERNEL_LOG_FAILING;

}  // namespace norvek::check

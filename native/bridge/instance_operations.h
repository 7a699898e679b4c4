// What the instance natives do once their Java arguments are native values. The natives are
// thin wrappers around these, and the native tests drive them directly from many threads.
#pragma once

#include <jni.h>

#include <optional>
#include <string>

#include "usb/usb_device.h"

namespace norvek {

jlong createInstance() noexcept;
// Withdraws the instance, waits for the natives still running on it, closes and deletes it.
void destroyInstance(jlong handle);
// Opens the instance on the device that `key` names; false for a stale handle and, once the
// handle has been found, for a missing key (a null Java string).
bool connectInstance(jlong handle, const std::optional<std::string>& key);
// Takes the oldest queued input report into `report` (at least MAX_REPORT_LENGTH bytes);
// its length, or 0 when none is queued or the handle is stale.
int pollInstance(jlong handle, char* report);

}  // namespace norvek

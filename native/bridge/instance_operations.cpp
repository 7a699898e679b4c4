#include "bridge/instance_operations.h"

#include <cstring>
#include <new>

#include "bridge/handle_frame.h"

namespace norvek {

jlong createInstance() noexcept {
    // Without memory the handle is 0, which every native refuses as stale.
    try {
        return handleFromDevice(new USBDevice);
    } catch (...) {
        return 0;
    }
}

void destroyInstance(jlong handle) {
    // Withdrawn first, so that no native starts on it any more; once the natives still running
    // on it have returned, closed (which ends its reader) and deleted.
    USBDevice* device = withdrawUSBDevice(deviceAddressFromHandle(handle));
    if (device == nullptr) {
        logStaleHandle(nullptr, handle);
        return;
    }
    device->close_Device();
    delete device;
}

bool connectInstance(jlong handle, const std::optional<std::string>& key) {
    return inHandleFrame(handle, nullptr, false,
                         [&key](USBDevice& d) { return key && d.open_Device(*key); });
}

int pollInstance(jlong handle, char* report) {
    return inPollFrame(handle, 0, [report](const char* taken, int length) {
        std::memcpy(report, taken, static_cast<size_t>(length));
        return length;
    });
}

}  // namespace norvek

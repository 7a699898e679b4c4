// Lists and changes kwin's outputs through its own output management (kde_output_device_v2 and
// kde_output_management_v2 on the Wayland display of WAYLAND_DISPLAY), for the cases that compare
// what the display thread reports with kwin's layout:
//   kwin_outputs list                        each enabled output: NAME X Y WIDTH HEIGHT, in
//                                            logical coordinates (its mode turned by its
//                                            transform and divided by its scale, as kwin lays
//                                            it out)
//   kwin_outputs NAME enable|disable
//   kwin_outputs NAME scale FACTOR | transform 0..7 | position X Y
// Exits 0 once kwin applied the change, 1 when it failed or kwin does not offer the protocols,
// 2 on a wrong command line.
#include <wayland-client.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kde-output-device-v2-client-protocol.h"
#include "kde-output-management-v2-client-protocol.h"

namespace {

struct Device {
    kde_output_device_v2* device = nullptr;
    std::string name;
    int x = 0, y = 0, transform = 0;
    double scale = 1;
    bool enabled = true;
    kde_output_device_mode_v2* current = nullptr;
};

std::vector<std::unique_ptr<Device>> devices;
std::map<kde_output_device_mode_v2*, std::pair<int, int>> modes;
kde_output_management_v2* management = nullptr;
int applied = -1;  // 1 applied, 0 failed

void modeSize(void*, kde_output_device_mode_v2* mode, int32_t width, int32_t height) {
    modes[mode] = {width, height};
}
void modeRefresh(void*, kde_output_device_mode_v2*, int32_t) {}
void modePreferred(void*, kde_output_device_mode_v2*) {}
void modeRemoved(void*, kde_output_device_mode_v2* mode) { modes.erase(mode); }
const kde_output_device_mode_v2_listener MODE = {modeSize, modeRefresh, modePreferred, modeRemoved};

Device& of(void* data) { return *static_cast<Device*>(data); }
void geometry(void* data, kde_output_device_v2*, int32_t x, int32_t y, int32_t, int32_t, int32_t,
              const char*, const char*, int32_t transform) {
    of(data).x = x;
    of(data).y = y;
    of(data).transform = transform;
}
void currentMode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* mode) {
    of(data).current = mode;
}
void mode(void*, kde_output_device_v2*, kde_output_device_mode_v2* mode) {
    kde_output_device_mode_v2_add_listener(mode, &MODE, nullptr);
}
void done(void*, kde_output_device_v2*) {}
void scale(void* data, kde_output_device_v2*, wl_fixed_t factor) {
    of(data).scale = wl_fixed_to_double(factor);
}
void text(void*, kde_output_device_v2*, const char*) {}
void enabled(void* data, kde_output_device_v2*, int32_t on) { of(data).enabled = on != 0; }
void number(void*, kde_output_device_v2*, uint32_t) {}
void name(void* data, kde_output_device_v2*, const char* name) { of(data).name = name; }
const kde_output_device_v2_listener DEVICE = {geometry, currentMode, mode,   done,   scale,
                                              text,     enabled,     text,   text,   text,
                                              number,   number,      number, number, name};

void global(void*, wl_registry* registry, uint32_t id, const char* interface, uint32_t version) {
    if (std::strcmp(interface, kde_output_device_v2_interface.name) == 0) {
        auto device = std::make_unique<Device>();
        device->device = static_cast<kde_output_device_v2*>(
            wl_registry_bind(registry, id, &kde_output_device_v2_interface, std::min(version, 2u)));
        kde_output_device_v2_add_listener(device->device, &DEVICE, device.get());
        devices.push_back(std::move(device));
    } else if (std::strcmp(interface, kde_output_management_v2_interface.name) == 0) {
        management = static_cast<kde_output_management_v2*>(
            wl_registry_bind(registry, id, &kde_output_management_v2_interface, 1));
    }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener REGISTRY = {global, globalRemove};

void onApplied(void*, kde_output_configuration_v2*) { applied = 1; }
void onFailed(void*, kde_output_configuration_v2*) { applied = 0; }
const kde_output_configuration_v2_listener CONFIGURATION = {onApplied, onFailed};

int usage() {
    std::fprintf(stderr,
                 "usage: kwin_outputs list | NAME enable|disable | NAME scale FACTOR | NAME "
                 "transform 0..7 | "
                 "NAME position X Y\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "kwin_outputs: cannot connect to the Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &REGISTRY, nullptr);
    // The globals, then the devices' and modes' states.
    if (wl_display_roundtrip(display) < 0 || wl_display_roundtrip(display) < 0 ||
        wl_display_roundtrip(display) < 0 || management == nullptr || devices.empty()) {
        std::fprintf(stderr,
                     "kwin_outputs: no kde_output_management_v2 and kde_output_device_v2 here\n");
        return 1;
    }
    const std::string command = argv[1];
    if (command == "list") {
        for (const auto& d : devices) {
            if (!d->enabled || modes.count(d->current) == 0) continue;
            auto [width, height] = modes[d->current];
            if (d->transform % 2 == 1) std::swap(width, height);  // by 90 or 270 degrees
            std::printf("%s %d %d %ld %ld\n", d->name.c_str(), d->x, d->y,
                        std::lround(width / d->scale), std::lround(height / d->scale));
        }
        return 0;
    }
    if (argc < 3) return usage();
    Device* device = nullptr;
    for (const auto& d : devices) {
        if (d->name == command) device = d.get();
    }
    if (device == nullptr) {
        std::fprintf(stderr, "kwin_outputs: no output %s\n", command.c_str());
        return 1;
    }
    kde_output_configuration_v2* configuration =
        kde_output_management_v2_create_configuration(management);
    kde_output_configuration_v2_add_listener(configuration, &CONFIGURATION, nullptr);
    const std::string change = argv[2];
    if (change == "enable" || change == "disable") {
        kde_output_configuration_v2_enable(configuration, device->device,
                                           change == "enable" ? 1 : 0);
    } else if (change == "scale" && argc == 4) {
        kde_output_configuration_v2_scale(configuration, device->device,
                                          wl_fixed_from_double(std::atof(argv[3])));
    } else if (change == "transform" && argc == 4) {
        kde_output_configuration_v2_transform(configuration, device->device, std::atoi(argv[3]));
    } else if (change == "position" && argc == 5) {
        kde_output_configuration_v2_position(configuration, device->device, std::atoi(argv[3]),
                                             std::atoi(argv[4]));
    } else {
        return usage();
    }
    kde_output_configuration_v2_apply(configuration);
    while (applied < 0) {
        if (wl_display_dispatch(display) < 0) return 1;
    }
    if (applied == 0) std::fprintf(stderr, "kwin_outputs: kwin did not apply the change\n");
    return applied == 1 ? 0 : 1;
}

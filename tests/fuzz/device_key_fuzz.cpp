// Fuzz target: device keys, bus/address texts and the lookups that match them against a
// requested text (usb/device_key.h).
//
// The input describes a few attached devices (bus, address, IDs, class, subclass) and a
// requested text. Every key formed is checked for its shape; then the two lookups are played
// over the devices as the open and the ID lookups do them: the first supported device whose key
// occurs in the text, and the first device whose bus/address text occurs in it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "usb/device_key.h"

namespace {

struct Device {
    uint8_t bus, address;
    uint16_t vendor, product;
    uint8_t deviceClass, deviceSubclass;
    std::string key, busAddress;
};

[[noreturn]] void fail(const char* what, const std::string& key, const std::string& text = {}) {
    std::fprintf(stderr, "device key: %s\n  key  \"%s\"\n  text \"%s\"\n", what, key.c_str(),
                 text.c_str());
    std::abort();
}

bool isDecimal(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDecimal(c) || (c >= 'a' && c <= 'f'); }

// `count` characters at `at` that pass `digit`, read as a number in `base`.
unsigned long field(const std::string& key, size_t at, size_t count, bool (*digit)(char), int base) {
    for (size_t i = at; i < at + count; ++i)
        if (!digit(key[i])) fail("a field holds a character it must not", key);
    return std::strtoul(key.substr(at, count).c_str(), nullptr, base);
}

// The ID as a key shows it: four hex digits, or eight for IDs from 0x8000 up (sign-extended).
size_t checkId(const std::string& key, size_t at, uint16_t id) {
    const size_t width = id >= 0x8000 ? 8 : 4;
    if (at + width >= key.size() || key[at + width] != '-') fail("an ID field is misplaced", key);
    const unsigned long shown = field(key, at, width, isLowerHex, 16);
    if (shown != static_cast<unsigned long>(static_cast<uint32_t>(norvek::signedId(id))))
        fail("an ID field does not give the ID", key);
    return at + width + 1;
}

// "%03i/%03i-%04x-%04x-%02x-%02x", read back field by field.
void checkKey(const Device& d) {
    const std::string& key = d.key;
    const size_t expectedLength = 23 + (d.vendor >= 0x8000 ? 4 : 0) + (d.product >= 0x8000 ? 4 : 0);
    if (key.size() < 23 || key.size() > 31) fail("key length outside 23..31", key);
    if (key.size() != expectedLength) fail("key length does not follow from the IDs", key);
    if (key[3] != '/' || key[7] != '-') fail("bus/address separators misplaced", key);
    if (field(key, 0, 3, isDecimal, 10) != d.bus) fail("bus field wrong", key);
    if (field(key, 4, 3, isDecimal, 10) != d.address) fail("address field wrong", key);
    size_t at = checkId(key, 8, d.vendor);
    at = checkId(key, at, d.product);
    if (at + 5 != key.size() || key[at + 2] != '-') fail("class fields misplaced", key);
    if (field(key, at, 2, isLowerHex, 16) != d.deviceClass) fail("class field wrong", key);
    if (field(key, at + 3, 2, isLowerHex, 16) != d.deviceSubclass) fail("subclass field wrong", key);
    if (key.find('|') != std::string::npos) fail("key holds the list separator", key);
    if (key.find('\0') != std::string::npos) fail("key holds a zero byte", key);

    const std::string& busAddress = d.busAddress;
    if (busAddress.size() != 7 || key.compare(0, 7, busAddress) != 0)
        fail("bus/address text is not the key's first seven characters", key, busAddress);
}

// The occurrence test written out by hand, to hold textNames against.
bool occursIn(const std::string& text, const std::string& key) {
    if (key.size() > text.size()) return false;
    for (size_t at = 0; at + key.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < key.size() && text[at + i] == key[i]) ++i;
        if (i == key.size()) return true;
    }
    return false;
}

void checkNames(const std::string& text, const std::string& key) {
    const bool names = norvek::textNames(text, key);
    if (names != (text.find(key) != std::string::npos)) fail("textNames differs from find", key, text);
    if (names != occursIn(text, key)) fail("textNames differs from a plain search", key, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<Device> devices(input.ConsumeIntegralInRange<size_t>(1, 8));
    for (Device& d : devices) {
        d.bus = input.ConsumeIntegral<uint8_t>();
        d.address = input.ConsumeIntegral<uint8_t>();
        d.vendor = input.ConsumeIntegral<uint16_t>();
        d.product = input.ConsumeIntegral<uint16_t>();
        d.deviceClass = input.ConsumeIntegral<uint8_t>();
        d.deviceSubclass = input.ConsumeIntegral<uint8_t>();
        // Some devices of a supported vendor, or the lookup by key would rarely find one.
        if (input.ConsumeBool())
            d.vendor = norvek::SUPPORTED_VENDOR_IDS[input.ConsumeIntegralInRange<size_t>(0, 4)];
        d.key = norvek::formatDeviceKey(d.bus, d.address, d.vendor, d.product, d.deviceClass,
                                        d.deviceSubclass);
        d.busAddress = norvek::formatBusAddress(d.bus, d.address);
        checkKey(d);
    }

    // The requested text: fuzzed bytes, with one device's key (or a part of it) put in at times.
    std::string text = input.ConsumeRandomLengthString(256);
    if (input.ConsumeBool()) {
        const Device& named = devices[input.ConsumeIntegralInRange<size_t>(0, devices.size() - 1)];
        const size_t keep = input.ConsumeIntegralInRange<size_t>(0, named.key.size());
        const size_t at = input.ConsumeIntegralInRange<size_t>(0, text.size());
        text.insert(at, named.key, 0, keep);
    }

    size_t firstByKey = devices.size(), firstByBusAddress = devices.size();
    for (size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        checkNames(text, d.key);
        checkNames(text, d.busAddress);
        // A text that names a device by its key also names it by its bus/address.
        if (norvek::textNames(text, d.key) && !norvek::textNames(text, d.busAddress))
            fail("the key occurs but its bus/address text does not", d.key, text);
        if (firstByKey == devices.size() && norvek::isSupportedVendor(d.vendor) &&
            norvek::textNames(text, d.key))
            firstByKey = i;
        if (firstByBusAddress == devices.size() && norvek::textNames(text, d.busAddress))
            firstByBusAddress = i;

        // Keys of different devices never occur in one another, nor do their bus/address texts:
        // a key, standing alone as the requested text, names its own device only.
        checkNames(d.key, d.key);
        if (!norvek::textNames(d.key, d.key)) fail("a key does not name itself", d.key);
        for (size_t j = 0; j < i; ++j) {
            const Device& e = devices[j];
            const bool same = d.key == e.key;
            if (norvek::textNames(d.key, e.key) != same || norvek::textNames(e.key, d.key) != same)
                fail("one device's key occurs in another's", d.key, e.key);
            if (norvek::textNames(d.key, e.busAddress) != (d.busAddress == e.busAddress))
                fail("another device's bus/address text occurs in a key", d.key, e.busAddress);
        }
        // The device list text: keys joined by "|"; each key of it is found in it.
        const std::string list = devices.front().key + "|" + d.key;
        if (!norvek::textNames(list, d.key) || !norvek::textNames(list, d.busAddress))
            fail("a key is not found in the device list text", d.key, list);
    }

    // The lookup by key finds a device no later than the one whose key the text holds whole.
    for (size_t i = 0; i < devices.size(); ++i) {
        const Device& d = devices[i];
        if (norvek::isSupportedVendor(d.vendor) && occursIn(text, d.key) && firstByKey > i)
            fail("the lookup by key passed over a named device", d.key, text);
        if (occursIn(text, d.busAddress) && firstByBusAddress > i)
            fail("the lookup by bus/address passed over a named device", d.busAddress, text);
    }
    return 0;
}

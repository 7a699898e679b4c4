#include "usb_descriptors.h"

namespace norvek::testing::descriptors {
namespace {

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xff));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

uint8_t index_if(const std::string& text, StringIndex index) {
    return text.empty() ? 0 : index;
}

// UTF-8 to UTF-16LE; malformed input bytes are taken as Latin-1.
Bytes utf16le(const std::string& text) {
    Bytes out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        uint32_t cp = s[i];
        size_t len = 1;
        if (cp >= 0xf0 && i + 3 < n) {
            cp = ((s[i] & 0x07u) << 18) | ((s[i + 1] & 0x3fu) << 12) | ((s[i + 2] & 0x3fu) << 6) |
                 (s[i + 3] & 0x3fu);
            len = 4;
        } else if (cp >= 0xe0 && i + 2 < n) {
            cp = ((s[i] & 0x0fu) << 12) | ((s[i + 1] & 0x3fu) << 6) | (s[i + 2] & 0x3fu);
            len = 3;
        } else if (cp >= 0xc0 && i + 1 < n) {
            cp = ((s[i] & 0x1fu) << 6) | (s[i + 1] & 0x3fu);
            len = 2;
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put16(out, static_cast<uint16_t>(0xd800 + (cp >> 10)));
            put16(out, static_cast<uint16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            put16(out, static_cast<uint16_t>(cp));
        }
    }
    return out;
}

}  // namespace

Bytes device(const DeviceSpec& spec) {
    Bytes d{18, 0x01};
    put16(d, 0x0200);                        // bcdUSB
    d.push_back(spec.device_class);
    d.push_back(spec.device_subclass);
    d.push_back(0);                          // bDeviceProtocol
    d.push_back(64);                         // bMaxPacketSize0
    put16(d, spec.vendor);
    put16(d, spec.product);
    put16(d, spec.bcd_device);
    d.push_back(index_if(spec.manufacturer, kManufacturer));
    d.push_back(index_if(spec.product_name, kProduct));
    d.push_back(index_if(spec.serial, kSerial));
    d.push_back(1);                          // bNumConfigurations
    return d;
}

Bytes hid(const DeviceSpec& spec) {
    Bytes h{9, 0x21};
    put16(h, 0x0111);                        // bcdHID
    h.push_back(0);                          // bCountryCode
    h.push_back(1);                          // bNumDescriptors
    h.push_back(0x22);                       // report descriptor follows
    put16(h, static_cast<uint16_t>(spec.report_descriptor.size()));
    return h;
}

Bytes configuration(const DeviceSpec& spec) {
    Bytes body;
    if (spec.has_interface) {
        Bytes itf{9, 0x04, 0, 0, static_cast<uint8_t>(spec.endpoints.size()),
                  spec.interface_class, 0, 0, index_if(spec.interface_string, kInterface)};
        body.insert(body.end(), itf.begin(), itf.end());
        if (spec.interface_class == 0x03) {
            Bytes h = hid(spec);
            body.insert(body.end(), h.begin(), h.end());
        }
        for (const auto& e : spec.endpoints) {
            body.insert(body.end(), {7, 0x05, e.address, e.attributes});
            put16(body, e.max_packet);
            body.push_back(e.interval);
        }
    }
    Bytes c{9, 0x02};
    put16(c, static_cast<uint16_t>(9 + body.size()));
    c.push_back(spec.has_interface ? 1 : 0);   // bNumInterfaces
    c.push_back(1);                            // bConfigurationValue
    c.push_back(0);                            // iConfiguration
    c.push_back(0x80);                         // bus powered
    c.push_back(50);                           // 100 mA
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

std::optional<Bytes> string(const DeviceSpec& spec, uint8_t index) {
    if (index == 0) return Bytes{4, 0x03, 0x09, 0x04};
    const std::string* text = nullptr;
    switch (index) {
        case kManufacturer: text = &spec.manufacturer; break;
        case kProduct: text = &spec.product_name; break;
        case kSerial: text = &spec.serial; break;
        case kInterface: text = &spec.interface_string; break;
        default: return std::nullopt;
    }
    if (text->empty()) return std::nullopt;
    Bytes units = utf16le(*text);
    if (units.size() > 253) units.resize(252);
    Bytes d{static_cast<uint8_t>(2 + units.size()), 0x03};
    d.insert(d.end(), units.begin(), units.end());
    return d;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

}  // namespace norvek::testing::descriptors

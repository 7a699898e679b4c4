#include "usb/report_lengths.h"

#include "build_settings.h"

namespace norvek {
namespace {

// This product takes 9-byte output reports whatever its endpoint's size.
constexpr uint16_t NINE_BYTE_OUTPUT_PRODUCT_ID = 0x040A;
// A device in firmware-update mode with this product ID has 64-byte reports, endpoints or not.
constexpr int FIRMWARE_REPORT_LENGTH = 64;

}  // namespace

LengthsRefusal readReportLengths(const libusb_config_descriptor& config, uint16_t product,
                                 ReportLengths& lengths) {
    if (config.bNumInterfaces < 1 || config.interface[0].num_altsetting < 1) {
        return LengthsRefusal::noInterface;
    }
    const libusb_interface_descriptor& alt = config.interface[0].altsetting[0];
    lengths.interfaceString = alt.iInterface;
    if (product == DFU_PRODUCT_ID) {
        lengths.report = FIRMWARE_REPORT_LENGTH;
        lengths.output = FIRMWARE_REPORT_LENGTH;
        return LengthsRefusal::none;
    }
    if (alt.bNumEndpoints < 1) return LengthsRefusal::noEndpoint;
    lengths.report = alt.endpoint[0].wMaxPacketSize;
    if (lengths.report > MAX_REPORT_LENGTH) return LengthsRefusal::tooLong;
    lengths.output = product == NINE_BYTE_OUTPUT_PRODUCT_ID ? 9 : lengths.report;
    return LengthsRefusal::none;
}

}  // namespace norvek

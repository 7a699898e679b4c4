// USBDevice: one USB pen device driven by the Java service, and the registry of live objects.
//
// An object is created by the Java side (createNativeUsbInstance), opened on one attached device
// by its device key, read through its reader thread's input report queue, written to, and
// destroyed again by the Java side. This is the library's chief header.
//
// Threads. Java threads call every operation, and several may work on one object at once; the
// native that destroys an object waits until no other native uses it (usb_device_registry.h).
// Opens of one object are serialised. The handle and the report lengths are set, and the handle
// closed, under m_handle_mutex held exclusively, and every transfer made on a Java thread holds it
// shared, so a write never overlaps the close of its handle nor sends by another open's lengths.
// The reader thread is joined before the handle is closed. The identity and extent fields are
// atomics and the strings sit behind m_strings_mutex, so the query natives may read them while an
// open writes them. Polling (read_Device) takes only the queue's mutex (report_queue.h); the
// polling native does not call it at all when the queue is empty.
#pragma once

#include <libusb.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "usb/report_lengths.h"
#include "usb/report_queue.h"

namespace norvek {
struct NoHandleLines;
}

class USBDevice final {
public:
    USBDevice();
    ~USBDevice();
    USBDevice(const USBDevice&) = delete;
    USBDevice& operator=(const USBDevice&) = delete;

    // Opening and closing.
    bool open_Device(std::string requested);
    void close_Device();

    // Device information, read once per open.
    void get_Device_Info();
    void parse_Report_Data(char* data, int length);
    int get_HIDReport(char* data, int length, long timeout);
    int set_HIDReport(char* data, int length, long timeout);

    // Input reports.
    static void* readThreadLoop(void* device);
    int read_Device(char* buffer, int length, long timeout);
    void clearQueue();

    // Output reports.
    bool write_Device(char* data, int length, long timeout);
    bool writeToControlTransfer(char* data, int length);

    // Firmware-update (DFU 1.1) class requests.
    bool dfuDetach();
    bool dfuDownload(int block, char* data, int length);
    int dfuGetStatus(char* status);
    bool dfuClearStatus();
    int dfuGetState(char* state);
    bool dfuAbort();

    // Accessors.
    int getVID() const { return m_vid; }
    int getPID() const { return m_pid; }
    int GetMaxX() const { return m_max_x; }
    int GetMaxY() const { return m_max_y; }
    std::string GetSerialNumber() const;
    std::string GetFirmwareVersion() const;
    std::string GetProductName() const;
    int get_Out_Endpoint() const;

    // Extents as the report descriptor declared them (not used by the library itself).
    int GetPhysicalMinX() const { return m_physical_min_x; }
    int GetPhysicalMinY() const { return m_physical_min_y; }
    int GetMaxPressure() const { return m_max_pressure; }
    int GetReportLength() const { return m_report_length; }
    int GetOutputReportLength() const { return m_output_report_length; }
    bool isOpen() const;
    bool readerRunning() const { return m_read_thread_started; }

    // Report lengths are bounded so that every report fits the natives' stack buffers.
    static constexpr int MAX_REPORT_LENGTH = norvek::MAX_REPORT_LENGTH;

private:
    bool openOnDefaultContext(const std::string& requested);
    void closeHandle();  // joins the reader, empties the queue, closes; keeps the context
    bool readReportLengths(libusb_device* device);
    void setString(std::string& field, const std::string& value);
    bool inFirmwareUpdateMode() const;
    void deviceQuery();
    void releaseDefaultContext();
    class Sending;  // how a request made on a Java thread reaches the device (usb_device_send.h)
    bool dfuPlainRequest(uint8_t request, const char* name, const norvek::NoHandleLines& lines);

    std::atomic<int> m_report_length{0};
    norvek::ReportQueue m_input_reports;
    std::atomic<bool> m_read_thread_running{false};
    libusb_device_handle* m_usb_handle = nullptr;
    std::atomic<int16_t> m_vid{0};
    std::atomic<int16_t> m_pid{0};
    std::string m_product_name;
    std::string m_manufacturer;
    std::string m_serial_number;
    std::string m_firmware_version;
    std::atomic<int> m_max_x{0};
    std::atomic<int> m_max_y{0};
    std::atomic<int> m_physical_min_x{0};
    std::atomic<int> m_physical_min_y{0};
    std::atomic<int> m_max_pressure{0};
    uint16_t m_serial_number_index = 0;
    uint16_t m_manufacturer_index = 0;
    uint16_t m_product_index = 0;
    uint16_t m_interface_string_index = 0;
    std::atomic<int> m_output_report_length{0};
    pthread_t m_read_thread{};

    bool m_read_thread_started = false;  // m_read_thread names a thread still to be joined
    bool m_holds_default_context =
        false;                // this object holds a reference to libusb's default context
    std::mutex m_open_mutex;  // one open or close of this object at a time
    mutable std::shared_mutex m_handle_mutex;
    mutable std::mutex m_strings_mutex;
};

// The registry of live USBDevice objects, in order of creation. Every object enters itself on
// construction and leaves on destruction; the registry never owns or deletes one.
bool doesUSBDeviceExist(USBDevice* device);

// The libusb error name of a code ("LIBUSB_ERROR_TIMEOUT"), empty for codes outside the table.
std::string getLibUSBErrorString(int code);

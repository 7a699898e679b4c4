package norvek.testrig;

/**
 * Virtual USB devices for JVM tests: the C++ test rig (tests/rig/virtual_usb.h) seen from Java.
 *
 * <p>The JVM must run with {@code LD_PRELOAD=libumockdev-preload.so.0} and
 * {@code -Dnorvek.testrig.lib=/path/to/libnorvek_testrig.so}. Create the bus before the library
 * under test initialises libusb; devices are then seen by it as real ones. Device ids are
 * returned by {@link #addDevice}; every other call takes one.
 */
public final class VirtualUsb {
    static {
        System.load(System.getProperty("norvek.testrig.lib"));
    }

    private VirtualUsb() {}

    /** How a transfer is answered ({@link #pushInReply}, {@link #queueOutReply}). */
    public static final int REPLY_OK = 0;
    public static final int REPLY_STALL = 1;
    public static final int REPLY_NO_DEVICE = 2;
    public static final int REPLY_OVERFLOW = 3;
    public static final int REPLY_NEVER = 4;

    /** Faults for {@link #addDevice(int, int, int, int, int, int, String, String, String, String, int, byte[], int)}. */
    public static final int FAULT_KERNEL_DRIVER = 1;          // a kernel driver is bound
    public static final int FAULT_DETACH_FAILS = 2;           // detaching it fails
    public static final int FAULT_CLAIM_FAILS = 4;            // claiming interface 0 fails (busy)
    public static final int FAULT_DESCRIPTORS_UNREADABLE = 8; // sysfs descriptors missing

    /** Creates the bus; from here on libusb's warnings are captured (see {@link #libusbWarnings}). */
    public static native void createBus();
    /**
     * libusb's warnings and errors since the bus was created that contain {@code text}, one per
     * line; "still referenced" names a device that outlived its context.
     */
    public static native String libusbWarnings(String text);
    public static native void destroyBus();
    /** The testbed root (UMOCKDEV_DIR for a child process). */
    public static native String rootDir();

    /** Plugs a HID device in; empty or null strings give no string descriptor. */
    public static int addDevice(int bus, int address, int vendor, int product, int deviceClass,
                                int deviceSubclass, String manufacturer, String productName,
                                String interfaceString, String serial, int reportLength,
                                byte[] reportDescriptor) {
        return addDevice(bus, address, vendor, product, deviceClass, deviceSubclass, manufacturer,
                         productName, interfaceString, serial, reportLength, reportDescriptor, 0);
    }

    /** As above, with FAULT_* flags. */
    public static int addDevice(int bus, int address, int vendor, int product, int deviceClass,
                                int deviceSubclass, String manufacturer, String productName,
                                String interfaceString, String serial, int reportLength,
                                byte[] reportDescriptor, int faults) {
        return addDevice0(bus, address, vendor, product, deviceClass, deviceSubclass, manufacturer,
                          productName, interfaceString, serial, reportLength, reportDescriptor,
                          faults);
    }

    private static native int addDevice0(int bus, int address, int vendor, int product,
                                         int deviceClass, int deviceSubclass, String manufacturer,
                                         String productName, String interfaceString, String serial,
                                         int reportLength, byte[] reportDescriptor, int faults);

    /** After a SET_REPORT(Feature) with {@code command}, the next GET_REPORT(Feature) gets {@code answer}. */
    public static native void setFeatureAnswer(int id, byte[] command, byte[] answer);

    /**
     * Answers every control request with this bmRequestType and bRequest with the reply
     * (REPLY_* kind; data for an IN stage) until told otherwise.
     */
    public static native void answerControl(int id, int bmRequestType, int bRequest, int kind, byte[] data);

    public static native void pushReport(int id, byte[] report);
    public static native void pushReports(int id, byte[][] reports);
    /** One interrupt IN answer of any kind, {@code delayMillis} after the host asks for it. */
    public static native void pushInReply(int id, int kind, byte[] data, int delayMillis);
    public static native int pendingIn(int id);
    public static native boolean waitInDrained(int id, int millis);
    public static native int inUrbsSubmitted(int id);

    /** How the next interrupt OUT transfer is answered; {@code accepted < 0}: all of it. */
    public static native void queueOutReply(int id, int kind, int accepted, int delayMillis);

    public static native byte[][] interruptOut(int id);
    public static native int[] interruptOutEndpoints(int id);
    public static native int controlRequestCount(int id);
    /** Control request {@code index}: the 8 setup bytes, then the OUT data stage. */
    public static native byte[] controlRequest(int id, int index);
    public static native void clearRecords(int id);

    public static native boolean claimed(int id);
    public static native boolean waitClaimed(int id, boolean claimed, int millis);
    public static native void unplug(int id);
    public static native boolean plugged(int id);
    /** The library's key for the device: "BBB/DDD-vvvv-pppp-cc-ss". */
    public static native String deviceKey(int id);

    public static native String udevDbDir();
    public static native void touchUdevEntry(String name);
    public static native void removeUdevEntry(String name);
}

package norvek.testrig;

/**
 * A virtual USB device described step by step and plugged in with {@link #plug()}:
 * {@code int pen = DeviceBuilder.device().at(1, 4).ids(0x4e56, 0x0701).plug();}
 */
public final class DeviceBuilder {
    private int bus = 1, address = 2, vendor = 0x1234, product = 1, deviceClass, deviceSubclass;
    private String manufacturer = "", productName = "", interfaceString = "", serial = "";
    private int reportLength = 8, faults;
    private byte[] reportDescriptor = new byte[0];

    private DeviceBuilder() {}

    public static DeviceBuilder device() {
        return new DeviceBuilder();
    }

    public DeviceBuilder at(int bus, int address) {
        this.bus = bus;
        this.address = address;
        return this;
    }

    public DeviceBuilder ids(int vendor, int product) {
        this.vendor = vendor;
        this.product = product;
        return this;
    }

    public DeviceBuilder cls(int deviceClass, int deviceSubclass) {
        this.deviceClass = deviceClass;
        this.deviceSubclass = deviceSubclass;
        return this;
    }

    public DeviceBuilder strings(String manufacturer, String productName, String interfaceString, String serial) {
        this.manufacturer = manufacturer;
        this.productName = productName;
        this.interfaceString = interfaceString;
        this.serial = serial;
        return this;
    }

    public DeviceBuilder reportLength(int reportLength) {
        this.reportLength = reportLength;
        return this;
    }

    public DeviceBuilder reportDescriptor(byte[] reportDescriptor) {
        this.reportDescriptor = reportDescriptor;
        return this;
    }

    public DeviceBuilder faults(int faults) {
        this.faults = faults;
        return this;
    }

    /** Plugs the device in; its id for the other calls of {@link VirtualUsb}. */
    public int plug() {
        return VirtualUsb.addDevice(bus, address, vendor, product, deviceClass, deviceSubclass, manufacturer,
                productName, interfaceString, serial, reportLength, reportDescriptor, faults);
    }
}

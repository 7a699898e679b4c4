package marbeloquint.orvo.connections.usb;

/**
 * The native methods through which the service drives USB pen devices, implemented by
 * libNorvek. A native instance handle (a long) names one device object; every native that
 * takes one refuses a handle that names no live object and returns its failure value
 * (0, false or null).
 */
public final class NativeUSB {
    static {
        System.loadLibrary("Norvek");
    }

    private NativeUSB() {}

    // Native instances and what they know about their device.
    public static native long createNativeUsbInstance();
    public static native void destroyNativeUsbInstance(long nativeInstanceHandle);
    public static native int getNativeUsbxMax(long nativeInstanceHandle);
    public static native int readMaxX(long nativeInstanceHandle);
    public static native int readMaxY(long nativeInstanceHandle);
    public static native int getNativeUsbVid(long nativeInstanceHandle);
    public static native int getNativeUsbPid(long nativeInstanceHandle);
    public static native String getNativeUsbProductName(long nativeInstanceHandle);
    public static native String getNativeUsbSerialNumber(long nativeInstanceHandle);
    public static native String getNativeUsbFirmwareVersion(long nativeInstanceHandle);

    // Connecting and polling input reports.
    public static native boolean connectNativeUsb(long nativeInstanceHandle, String deviceKey);
    public static native byte[] readNativeUsbState(long nativeInstanceHandle);

    // Output reports; each char carries one byte in its low 8 bits.
    public static native boolean writeCommand(long nativeInstanceHandle, char[] report);
    public static native boolean writeFirmwareCommand(long nativeInstanceHandle, char[] report);
    public static native boolean writeToControlTransfer(long nativeInstanceHandle, char[] report);

    // Firmware update (DFU 1.1 class requests).
    public static native boolean dfuDetach(long nativeInstanceHandle);
    public static native boolean dfuDownload(long nativeInstanceHandle, int block, char[] data, int length);
    public static native byte[] dfuGetStatus(long nativeInstanceHandle);
    public static native boolean dfuClearStatus(long nativeInstanceHandle);
    public static native byte[] dfuGetState(long nativeInstanceHandle);
    public static native boolean dfuAbort(long nativeInstanceHandle);

    // Discovery: device keys joined by "|", and IDs looked up by key.
    public static native String discoverUSBInputDevices();
    public static native int getNativeUsbVidDirect(String deviceKey);
    public static native int getNativeUsbPidDirect(String deviceKey);

    // Hot-plug and display-change notification to DeviceDiscoveryService.
    public static native void subscribeUSBChangeEvents();
    public static native void unsubscribeUSBChangeEvents();
}

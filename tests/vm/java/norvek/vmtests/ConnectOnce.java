package norvek.vmtests;

import marbeloquint.orvo.connections.usb.NativeUSB;

/** A second JVM that wants a tablet: connects the key once, prints the result, lets go. */
public final class ConnectOnce {
    private ConnectOnce() {}

    public static void main(String[] args) {
        NativeUSB.subscribeUSBChangeEvents();
        long handle = NativeUSB.createNativeUsbInstance();
        System.out.println("connected " + NativeUSB.connectNativeUsb(handle, args[0]));
        NativeUSB.destroyNativeUsbInstance(handle);
        NativeUSB.unsubscribeUSBChangeEvents();
    }
}

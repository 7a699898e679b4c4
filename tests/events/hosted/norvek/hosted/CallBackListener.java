package norvek.hosted;

import marbeloquint.orvo.DeviceDiscoveryService;

/**
 * For a program that hosts the JVM itself: a listener whose hot-plug handler calls back into
 * that program (which registers the native), so that the program can call the library's natives
 * from inside handleUSBHotPlugEvent, on the hot-plug thread.
 */
public final class CallBackListener implements DeviceDiscoveryService.Listener {
    @Override
    public void usbHotPlug() {
        hotPlug();
    }

    private static native void hotPlug();

    public static void install() {
        DeviceDiscoveryService.setListener(new CallBackListener());
    }

    public static void uninstall() {
        DeviceDiscoveryService.setListener(null);
    }
}

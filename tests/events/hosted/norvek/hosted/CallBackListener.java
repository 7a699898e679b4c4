package norvek.hosted;

import marbeloquint.orvo.DeviceDiscoveryService;

/**
 * For a program that hosts the JVM itself: a listener whose handlers call back into that
 * program (which registers the natives), so that the program can call the library's natives
 * from inside handleUSBHotPlugEvent and handleDisplayChangedEvent, on the library's threads.
 */
public final class CallBackListener implements DeviceDiscoveryService.Listener {
    @Override
    public void usbHotPlug() {
        hotPlug();
    }

    @Override
    public void displayChanged() {
        display();
    }

    private static native void hotPlug();

    private static native void display();

    public static void install() {
        DeviceDiscoveryService.setListener(new CallBackListener());
    }

    public static void uninstall() {
        DeviceDiscoveryService.setListener(null);
    }
}

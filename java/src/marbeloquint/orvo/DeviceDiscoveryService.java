package marbeloquint.orvo;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * Receives the library's notifications: the static methods below are called from the
 * library's own threads, with no arguments, when USB devices come or go and when the default
 * screen changes size. This stand-in counts the calls and passes them on to a listener.
 */
public final class DeviceDiscoveryService {
    /** What a program wants done on each notification. */
    public interface Listener {
        default void usbHotPlug() {}
        default void displayChanged() {}
    }

    private static final AtomicInteger hotPlugCalls = new AtomicInteger();
    private static final AtomicInteger displayCalls = new AtomicInteger();
    private static volatile Listener listener = new Listener() {};

    private DeviceDiscoveryService() {}

    public static void handleUSBHotPlugEvent() {
        hotPlugCalls.incrementAndGet();
        listener.usbHotPlug();
    }

    public static void handleDisplayChangedEvent() {
        displayCalls.incrementAndGet();
        listener.displayChanged();
    }

    public static void setListener(Listener l) {
        listener = l == null ? new Listener() {} : l;
    }

    public static int hotPlugCalls() {
        return hotPlugCalls.get();
    }

    public static int displayChangedCalls() {
        return displayCalls.get();
    }

    public static void resetCounts() {
        hotPlugCalls.set(0);
        displayCalls.set(0);
    }
}

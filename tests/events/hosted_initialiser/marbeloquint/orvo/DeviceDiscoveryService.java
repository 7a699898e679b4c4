package marbeloquint.orvo;

import java.util.concurrent.atomic.AtomicInteger;
import norvek.hosted.InitialiserHook;

/**
 * A service whose static initialiser makes sure that notification is on: it calls the program
 * that hosts the JVM (which subscribes, and maybe more) when the class is initialised, by the
 * library's own lookup of this class in a subscription or by a thread of the program. It counts
 * the calls it receives.
 */
public final class DeviceDiscoveryService {
    private static final AtomicInteger hotPlugCalls = new AtomicInteger();
    private static final AtomicInteger displayCalls = new AtomicInteger();

    static {
        InitialiserHook.subscribe();
    }

    private DeviceDiscoveryService() {}

    public static void handleUSBHotPlugEvent() {
        hotPlugCalls.incrementAndGet();
    }

    public static void handleDisplayChangedEvent() {
        displayCalls.incrementAndGet();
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

package marbeloquint.orvo;

import norvek.hosted.InitialiserHook;

/**
 * A service whose static initialiser makes sure that notification is on: it calls the program
 * that hosts the JVM (which subscribes, and maybe more) when the class is initialised, by the
 * library's own lookup of this class in a subscription or by a thread of the program. The calls
 * it receives are passed on to that program, which counts them.
 */
public final class DeviceDiscoveryService {
    static {
        InitialiserHook.subscribe();
    }

    private DeviceDiscoveryService() {}

    public static void handleUSBHotPlugEvent() {
        InitialiserHook.called(false);
    }

    public static void handleDisplayChangedEvent() {
        InitialiserHook.called(true);
    }
}

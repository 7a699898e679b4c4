package marbeloquint.orvo;

import norvek.hosted.InitialiserHook;

/**
 * A service whose static initialiser makes sure that notification is on: it subscribes when the
 * class is initialised, which the library's own lookup of this class does in a subscription.
 */
public final class DeviceDiscoveryService {
    static {
        InitialiserHook.subscribe();
    }

    private DeviceDiscoveryService() {}

    public static void handleUSBHotPlugEvent() {}

    public static void handleDisplayChangedEvent() {}
}

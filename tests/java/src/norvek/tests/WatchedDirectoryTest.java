package norvek.tests;

import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;

/**
 * Tests of the event notification in a testbed whose udev database directory exists: every test
 * ends unsubscribed and with no listener of its own left on the Java side.
 */
abstract class WatchedDirectoryTest {
    @BeforeAll
    static void createWatchedDirectory() {
        EventsRig.createUdevDb();
    }

    @AfterEach
    void unsubscribe() {
        NativeUSB.unsubscribeUSBChangeEvents();
        DeviceDiscoveryService.setListener(null);
    }
}

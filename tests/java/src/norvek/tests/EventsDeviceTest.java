package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.DeviceBuilder;
import norvek.testrig.VirtualUsb;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The typical event from end to end with a virtual USB device: it is plugged in, udev's entry
 * appears, the service hears of it, discovers and connects it, and the device stays usable after
 * the unsubscription.
 */
class EventsDeviceTest {
    static final int FAMILY_VID = Integer.decode(System.getProperty("norvek.family.vid"));

    @BeforeAll
    static void createBus() {
        VirtualUsb.createBus();
        VirtualUsb.udevDbDir();
    }

    @AfterAll
    static void destroyBus() {
        NativeUSB.unsubscribeUSBChangeEvents();
        DeviceDiscoveryService.setListener(null);
        VirtualUsb.destroyBus();
    }

    @Test
    void aDevicePluggedInWhileSubscribedIsHeardOfAndStaysUsableAfterTheUnsubscription()
            throws Exception {
        List<String> discovered = Collections.synchronizedList(new ArrayList<>());
        DeviceDiscoveryService.resetCounts();
        DeviceDiscoveryService.setListener(new DeviceDiscoveryService.Listener() {
            @Override
            public void usbHotPlug() {
                // What the service does on the hot-plug thread: list the devices.
                discovered.add(NativeUSB.discoverUSBInputDevices());
            }
        });
        NativeUSB.subscribeUSBChangeEvents();
        int pen = DeviceBuilder.device().at(1, 4).ids(FAMILY_VID, 0x0701)
                .strings("Maker", "Pen", "01.00", "SN-1").plug();
        VirtualUsb.touchUdevEntry("c189:3");
        assertTrue(EventsRig.waitUntil(() -> discovered.size() == 1, 6000), "no hot-plug call");
        String key = VirtualUsb.deviceKey(pen);
        assertTrue(discovered.get(0).contains(key), discovered.get(0));

        long handle = NativeUSB.createNativeUsbInstance();
        try {
            assertTrue(NativeUSB.connectNativeUsb(handle, key));
            NativeUSB.unsubscribeUSBChangeEvents();

            VirtualUsb.pushReport(pen, new byte[] {1, 2, 3, 4, 5, 6, 7, 8});
            byte[] report = null;
            long end = System.nanoTime() + 2_000_000_000L;
            while (report == null && System.nanoTime() < end) {
                report = NativeUSB.readNativeUsbState(handle);
                Thread.sleep(2);
            }
            assertNotNull(report, "no report after the unsubscription");
            assertArrayEquals(new byte[] {1, 2, 3, 4, 5, 6, 7, 8}, report);
            assertTrue(NativeUSB.writeCommand(handle, new char[] {9, 8, 7, 6, 5, 4, 3, 2}));
            byte[][] out = VirtualUsb.interruptOut(pen);
            assertEquals(1, out.length);
            assertArrayEquals(new byte[] {9, 8, 7, 6, 5, 4, 3, 2}, out[0]);
            assertEquals(1, DeviceDiscoveryService.hotPlugCalls());
        } finally {
            NativeUSB.destroyNativeUsbInstance(handle);
        }
        assertTrue(VirtualUsb.waitClaimed(pen, false, 1000));
    }
}

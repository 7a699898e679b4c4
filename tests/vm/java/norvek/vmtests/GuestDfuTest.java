package norvek.vmtests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import marbeloquint.orvo.connections.usb.NativeUSB;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * A device in firmware-update mode (0483:df11) made with FunctionFS by ffs_dfu_device (gadget
 * "dfu", made by tests/vm/guest/usb_tests.sh with the marker in its manufacturer string), which
 * records every class request it receives in /tmp/dfu.record; and a tablet of the family in its
 * normal mode (gadget "rt", 4e56:0720, ffs_dfu_device --detach, its requests in /tmp/rt.record)
 * which on DFU_DETACH leaves the bus and comes back as such a device (its requests then in
 * /tmp/rt_dfu.record), as the family's tablets do before a firmware update.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class GuestDfuTest {
    private static final Path RECORD = Path.of("/tmp/dfu.record");
    private static final Path TABLET_RECORD = Path.of("/tmp/rt.record");
    private static final Path FIRMWARE_RECORD = Path.of("/tmp/rt_dfu.record");
    private static final String READER_STOPPED = "NORVEK: readThreadLoop has stopped.";
    private static final List<Long> hotPlugCalls = new CopyOnWriteArrayList<>();

    @BeforeAll
    static void subscribe() {
        Guest.subscribe(hotPlugCalls);
    }

    @AfterAll
    static void unsubscribe() {
        NativeUSB.unsubscribeUSBChangeEvents();
        Guest.unplug("rt");
    }

    /** The class requests the device received (bmRequestType 0x21 and 0xA1), as recorded. */
    private static List<String> classRequests() throws Exception {
        return classRequests(RECORD);
    }

    private static List<String> classRequests(Path record) throws Exception {
        return Files.readAllLines(record).stream().map(String::strip)
                .filter(l -> l.startsWith("21 ") || l.startsWith("a1 ")).collect(Collectors.toList());
    }

    private static long seconds(long nanos) {
        return TimeUnit.SECONDS.toNanos(nanos);
    }

    /**
     * Waits until the hot-plug calls for the changes made before now have been made: a call
     * after `since`, then 3.5 s without one (changes during the 3 s after a call come at its
     * end). Up to 15 s.
     */
    private static void awaitHotPlugQuiet(long since) {
        long end = System.nanoTime() + seconds(15);
        while (System.nanoTime() < end) {
            long last = hotPlugCalls.isEmpty() ? 0 : hotPlugCalls.get(hotPlugCalls.size() - 1);
            if (last > since && System.nanoTime() - last > TimeUnit.MILLISECONDS.toNanos(3500)) return;
            Guest.sleep(50);
        }
    }

    /** The sysfs folder of the rt gadget's device once it is there in firmware-update mode. */
    private static Path awaitFirmwareMode() {
        long end = System.nanoTime() + seconds(20);
        do {
            String dir = Guest.sh("gadget_host_dir rt");
            if (!dir.isEmpty()) {
                Path device = Path.of(dir);
                if (Files.exists(device.resolve(device.getFileName() + ":1.0/uevent"))
                        && Guest.attr(device, "idProduct").equals("df11")) return device;
            }
            Guest.sleep(100);
        } while (System.nanoTime() < end);
        return null;
    }

    private static String hex(char[] data, int length) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < length; i++) b.append(String.format("%02x", i < data.length ? data[i] & 0xff : 0));
        return b.toString();
    }

    @Test
    @Order(1)
    void theDfuSequenceReachesTheDeviceAsSentAndItsAnswersComeBackUnchanged() throws Exception {
        Path device = Guest.plug("dfu", true);
        Files.write(RECORD, new byte[0]);  // the device appends to it: emptied, not removed
        long mark = Guest.logMark();
        long handle = NativeUSB.createNativeUsbInstance();
        try {
            assertTrue(NativeUSB.connectNativeUsb(handle, Guest.listedKey(device)));
            assertNull(NativeUSB.readNativeUsbState(handle), "no reader in firmware-update mode");
            assertTrue(Guest.linesSince(mark).stream().noneMatch(l -> l.startsWith("NORVEK: Read thread is starting")));
            char[] block = new char[16];
            for (int i = 0; i < block.length; i++) block[i] = (char) (0xf0 + i);
            char[] report = {0x02, 0x81, 0x7f, 0x00, 0xff};

            assertTrue(NativeUSB.dfuDetach(handle));
            assertTrue(NativeUSB.dfuDownload(handle, 70000, block, block.length));
            assertArrayEquals(new byte[] {0, 5, 0, 0, 5, 0}, NativeUSB.dfuGetStatus(handle));
            assertArrayEquals(new byte[] {5}, NativeUSB.dfuGetState(handle));
            assertTrue(NativeUSB.dfuDownload(handle, 2, new char[0], 0));
            assertArrayEquals(new byte[] {6}, NativeUSB.dfuGetState(handle));
            assertTrue(NativeUSB.dfuClearStatus(handle));
            assertTrue(NativeUSB.dfuAbort(handle));
            assertArrayEquals(new byte[] {2}, NativeUSB.dfuGetState(handle));
            assertTrue(NativeUSB.writeToControlTransfer(handle, report));
            assertEquals(List.of(
                    "21 00 0000 0000",
                    "21 01 1170 0010 " + hex(block, 16),
                    "a1 03 0000 0006",
                    "a1 05 0000 0001",
                    "21 01 0002 0000",
                    "a1 05 0000 0001",
                    "21 04 0000 0000",
                    "21 06 0000 0000",
                    "a1 05 0000 0001",
                    "21 09 0200 0040 " + hex(report, 64)), classRequests());
        } finally {
            NativeUSB.destroyNativeUsbInstance(handle);
        }
    }

    @Test
    @Order(2)
    void withoutTheMarkerTheDeviceIsNotOpened() throws Exception {
        Guest.unplug("dfu");
        Guest.sh("echo 'Another maker' > $CFS/dfu/strings/0x409/manufacturer");
        try {
            Path device = Guest.plug("dfu", true);
            long mark = Guest.logMark();
            long handle = NativeUSB.createNativeUsbInstance();
            assertFalse(NativeUSB.connectNativeUsb(handle, Guest.listedKey(device)));
            assertNotNull(Guest.awaitLine(mark, "NORVEK: DFU Device isn't ours.  Closing device.", 2000));
            assertFalse(NativeUSB.dfuAbort(handle), "not open");
            NativeUSB.destroyNativeUsbInstance(handle);
        } finally {
            Guest.unplug("dfu");
            Guest.sh("echo 'NorvekFW guest' > $CFS/dfu/strings/0x409/manufacturer");
        }
    }

    // The tablet answers the detach and then goes, as a real one does: the reader of the
    // instance that sent it stops on the device's absence, the tablet comes back on the same bus
    // as 0483:df11 with a new address, and a new instance drives it. What reached which device
    // is the devices' records; the only times are bounds.
    @Test
    @Order(3)
    void aDetachTakesTheTabletOffTheBusAndItComesBackInFirmwareUpdateMode() throws Exception {
        long begun = System.nanoTime();
        Path tablet = Guest.plug("rt", true);
        long plugged = System.nanoTime();
        String tabletKey = Guest.listedKey(tablet);
        long mark = Guest.logMark();
        long runtime = NativeUSB.createNativeUsbInstance();
        long firmware = NativeUSB.createNativeUsbInstance();
        try {
            assertTrue(NativeUSB.connectNativeUsb(runtime, tabletKey), "connect " + tabletKey);
            assertNotNull(Guest.awaitLine(mark, "NORVEK: Read thread is starting", 5000), "the reader runs");
            awaitHotPlugQuiet(plugged);
            Files.write(TABLET_RECORD, new byte[0]);
            Files.write(FIRMWARE_RECORD, new byte[0]);
            long detached = System.nanoTime();
            assertTrue(NativeUSB.dfuDetach(runtime));
            assertEquals(List.of("21 00 0000 0000"), classRequests(TABLET_RECORD));

            assertNotNull(Guest.awaitLine(mark, READER_STOPPED, 20_000), "the reader stops: " + Guest.linesSince(mark));
            assertNull(NativeUSB.readNativeUsbState(runtime));
            Path device = awaitFirmwareMode();
            assertNotNull(device, "back in firmware-update mode: " + Guest.sh("cat /tmp/rt.out"));
            System.out.printf("[vm] detach to firmware-update mode: back after %.1f s%n",
                    (System.nanoTime() - detached) / 1e9);
            String key = Guest.key(device);
            assertTrue(key.matches(tabletKey.substring(0, 4) + "\\d{3}-0483-ffffdf11-00-00"), key);
            assertNotEquals(tabletKey.substring(0, 7), key.substring(0, 7), "a new address");
            long end = System.nanoTime() + seconds(20);
            while (System.nanoTime() < end
                    && (hotPlugCalls.stream().noneMatch(t -> t > detached) || !NativeUSB.discoverUSBInputDevices().contains(key)))
                Guest.sleep(50);
            assertTrue(hotPlugCalls.stream().anyMatch(t -> t > detached), "a hot-plug call after the detach");
            String listed = NativeUSB.discoverUSBInputDevices();
            assertTrue(listed.contains(key), key + " listed: " + listed);
            assertFalse(listed.contains(tabletKey), tabletKey + " gone: " + listed);

            long firmwareMark = Guest.logMark();
            assertTrue(NativeUSB.connectNativeUsb(firmware, key), "connect " + key);
            assertNull(NativeUSB.readNativeUsbState(firmware), "no reader in firmware-update mode");
            assertTrue(Guest.linesSince(firmwareMark).stream().noneMatch(l -> l.startsWith("NORVEK: Read thread is starting")));
            char[] block = new char[16];
            for (int i = 0; i < block.length; i++) block[i] = (char) (0xa0 + i);
            assertArrayEquals(new byte[] {0, 5, 0, 0, 2, 0}, NativeUSB.dfuGetStatus(firmware));
            assertTrue(NativeUSB.dfuDownload(firmware, 0, block, block.length));
            assertArrayEquals(new byte[] {5}, NativeUSB.dfuGetState(firmware));
            assertEquals(List.of("a1 03 0000 0006", "21 01 0000 0010 " + hex(block, 16), "a1 05 0000 0001"),
                    classRequests(FIRMWARE_RECORD));
            assertEquals(List.of("21 00 0000 0000"), classRequests(TABLET_RECORD), "nothing more to the tablet");
            System.out.printf("[vm] detach to firmware-update mode: the whole case %.1f s%n",
                    (System.nanoTime() - begun) / 1e9);
        } finally {
            for (long handle : new long[] {runtime, firmware}) {
                long start = System.nanoTime();
                NativeUSB.destroyNativeUsbInstance(handle);
                assertTrue(System.nanoTime() - start < seconds(2), "destroy returns at once");
            }
        }
    }
}

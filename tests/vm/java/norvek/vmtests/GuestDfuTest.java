package norvek.vmtests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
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
 * records every class request it receives in /tmp/dfu.record.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class GuestDfuTest {
    private static final Path RECORD = Path.of("/tmp/dfu.record");

    @BeforeAll
    static void subscribe() {
        NativeUSB.subscribeUSBChangeEvents();
    }

    @AfterAll
    static void unsubscribe() {
        NativeUSB.unsubscribeUSBChangeEvents();
    }

    /** The class requests the device received (bmRequestType 0x21 and 0xA1), as recorded. */
    private static List<String> classRequests() throws Exception {
        return Files.readAllLines(RECORD).stream().map(String::strip)
                .filter(l -> l.startsWith("21 ") || l.startsWith("a1 ")).collect(Collectors.toList());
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
            assertTrue(NativeUSB.connectNativeUsb(handle, Guest.key(device)));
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
            assertFalse(NativeUSB.connectNativeUsb(handle, Guest.key(device)));
            assertNotNull(Guest.awaitLine(mark, "NORVEK: DFU Device isn't ours.  Closing device.", 2000));
            assertFalse(NativeUSB.dfuAbort(handle), "not open");
            NativeUSB.destroyNativeUsbInstance(handle);
        } finally {
            Guest.unplug("dfu");
            Guest.sh("echo 'NorvekFW guest' > $CFS/dfu/strings/0x409/manufacturer");
        }
    }
}

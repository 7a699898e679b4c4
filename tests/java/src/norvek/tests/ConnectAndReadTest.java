package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.DeviceBuilder;
import norvek.testrig.SysLog;
import norvek.testrig.VirtualUsb;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** The whole road from Java: create, connect by key, read identity and reports, destroy. */
class ConnectAndReadTest {
    static final int FAMILY_VID = Integer.decode(System.getProperty("norvek.family.vid"));
    static final String MARKER = System.getProperty("norvek.dfu.marker");
    // X up to 32767, Y up to 20480.
    static final byte[] DESCRIPTOR = {0x05, 0x01, 0x09, 0x30, 0x26, (byte) 0xFF, 0x7F, 0x09, 0x31, 0x26, 0x00, 0x50};

    static int pen;
    static int dfu;

    @BeforeAll
    static void plug() {
        VirtualUsb.createBus();
        pen = DeviceBuilder.device().at(1, 4).ids(FAMILY_VID, 0x0701)
                .strings("Norvek Inc", "Pen Tablet", "02.07", "SN-77").reportDescriptor(DESCRIPTOR).plug();
        dfu = DeviceBuilder.device().at(1, 5).ids(0x0483, 0xdf11)
                .strings("Maker " + MARKER, "Updater", "", "").plug();
    }

    @AfterAll
    static void unplug() {
        VirtualUsb.destroyBus();
    }

    static byte[] poll(long handle, long millis) throws InterruptedException {
        long end = System.nanoTime() + millis * 1_000_000L;
        byte[] r;
        while ((r = NativeUSB.readNativeUsbState(handle)) == null && System.nanoTime() < end) Thread.sleep(2);
        return r;
    }

    @Test
    void connectsReadsIdentityAndReportsAndDestroys() throws Exception {
        long h = NativeUSB.createNativeUsbInstance();
        long start = System.nanoTime();
        assertTrue(NativeUSB.connectNativeUsb(h, VirtualUsb.deviceKey(pen)));
        assertTrue(System.nanoTime() - start >= 1_000_000_000L);
        assertEquals(FAMILY_VID, NativeUSB.getNativeUsbVid(h));
        assertEquals(0x0701, NativeUSB.getNativeUsbPid(h));
        assertEquals("Pen Tablet", NativeUSB.getNativeUsbProductName(h));
        assertEquals("SN-77", NativeUSB.getNativeUsbSerialNumber(h));
        assertEquals("02.07", NativeUSB.getNativeUsbFirmwareVersion(h));
        assertEquals(32767, NativeUSB.getNativeUsbxMax(h));
        assertEquals(32767, NativeUSB.readMaxX(h));
        assertEquals(20480, NativeUSB.readMaxY(h));

        assertNull(NativeUSB.readNativeUsbState(h));
        VirtualUsb.pushReport(pen, new byte[] {(byte) 0x90, 1, 2, 3, 4, 5, 6, 7});
        VirtualUsb.pushReport(pen, new byte[] {(byte) 0xFF, 9});
        assertArrayEquals(new byte[] {-112, 1, 2, 3, 4, 5, 6, 7}, poll(h, 2000));
        assertArrayEquals(new byte[] {-1, 9, 0, 0, 0, 0, 0, 0}, poll(h, 2000));
        assertNull(NativeUSB.readNativeUsbState(h));

        SysLog.clear();
        NativeUSB.destroyNativeUsbInstance(h);
        List<String> lines = SysLog.list();
        assertEquals(4, lines.size(), lines.toString());
        assertTrue(lines.get(0).startsWith("NORVEK: close_Device on handle "), lines.toString());
        assertTrue(VirtualUsb.waitClaimed(pen, false, 1000));
        assertNull(NativeUSB.readNativeUsbState(h));
    }

    @Test
    void aFirmwareUpdateDeviceOpensWithoutReaderAndShowsSignedIds() throws Exception {
        long h = NativeUSB.createNativeUsbInstance();
        assertTrue(NativeUSB.connectNativeUsb(h, "001/005-0483-ffffdf11-00-00"));
        assertEquals(-8431, NativeUSB.getNativeUsbPid(h));
        assertEquals(1155, NativeUSB.getNativeUsbVid(h));
        VirtualUsb.pushReport(dfu, new byte[] {1});
        Thread.sleep(100);
        assertNull(NativeUSB.readNativeUsbState(h));  // nothing reads a device in update mode
        NativeUSB.destroyNativeUsbInstance(h);
    }

    @Test
    void aKeyOfAnotherAddressOpensNothing() {
        long h = NativeUSB.createNativeUsbInstance();
        long start = System.nanoTime();
        assertFalse(NativeUSB.connectNativeUsb(h, String.format("001/009-%04x-0701-00-00", FAMILY_VID)));
        assertTrue(System.nanoTime() - start >= 1_000_000_000L);
        assertFalse(NativeUSB.connectNativeUsb(h, null));
        NativeUSB.destroyNativeUsbInstance(h);
    }
}

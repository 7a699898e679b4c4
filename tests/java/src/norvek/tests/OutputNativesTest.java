package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.List;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import norvek.testrig.VirtualUsb;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Commands and firmware-update requests, from Java through the JNI names. */
class OutputNativesTest {
    static final int FAMILY_VID = Integer.decode(System.getProperty("norvek.family.vid", "0x4E56"));
    static final String DFU_MARKER = System.getProperty("norvek.dfu.marker", "NorvekFW");

    static final int GETSTATUS = 3;
    static final int GETSTATE = 5;
    static final int DNLOAD = 1;
    static final String ENTRY = "NORVEK: Java_marbeloquint_orvo_connections_usb_NativeUSB_dfuGetStatus.";

    static int pen;   // report length 8, OUT endpoint 0x02
    static int dfu;   // firmware-update mode, report length 64
    static long penHandle;
    static long dfuHandle;
    static long neverConnected;

    @BeforeAll
    static void connect() throws InterruptedException {
        VirtualUsb.createBus();
        pen = VirtualUsb.addDevice(1, 4, FAMILY_VID, 0x0701, 0, 0, "Norvek Inc", "Pen Tablet",
                "02.07", "SN-0001", 8, null);
        dfu = VirtualUsb.addDevice(1, 5, 0x0483, 0xdf11, 0, 0, "Maker " + DFU_MARKER, "Updater",
                "", "", 64, null);
        penHandle = NativeUSB.createNativeUsbInstance();
        dfuHandle = NativeUSB.createNativeUsbInstance();
        neverConnected = NativeUSB.createNativeUsbInstance();
        assertTrue(NativeUSB.connectNativeUsb(penHandle, VirtualUsb.deviceKey(pen)));
        assertTrue(NativeUSB.connectNativeUsb(dfuHandle, VirtualUsb.deviceKey(dfu)));
        assertTrue(SysLog.waitFor("NORVEK: Read thread is starting for device: Pen Tablet 02.07", 2000));
    }

    @AfterAll
    static void disconnect() {
        NativeUSB.destroyNativeUsbInstance(penHandle);
        NativeUSB.destroyNativeUsbInstance(dfuHandle);
        NativeUSB.destroyNativeUsbInstance(neverConnected);
        VirtualUsb.destroyBus();
    }

    @BeforeEach
    void forget() {
        VirtualUsb.clearRecords(pen);
        VirtualUsb.clearRecords(dfu);
        SysLog.clear();
    }

    /** Answers the firmware-update device's class requests of one kind with a reply until changed. */
    static void answer(int bmRequestType, int bRequest, int kind, byte[] data) {
        VirtualUsb.answerControl(dfu, bmRequestType, bRequest, kind, data);
    }

    /** The status of an OK device in dfuDNLOAD-IDLE, its state, and blocks taken whole. */
    static void answerAsAnIdleDevice() {
        answer(0xA1, GETSTATUS, VirtualUsb.REPLY_OK, bytes(0x00, 0x64, 0x00, 0x00, 0x90, 0x00));
        answer(0xA1, GETSTATE, VirtualUsb.REPLY_OK, bytes(0x90));
        answer(0x21, DNLOAD, VirtualUsb.REPLY_OK, null);
    }

    /** A control request as it reached the device. */
    static final class Request {
        final int bmRequestType, bRequest, wValue, wIndex, wLength;
        final byte[] data;

        Request(byte[] raw) {
            bmRequestType = raw[0] & 0xFF;
            bRequest = raw[1] & 0xFF;
            wValue = (raw[2] & 0xFF) | (raw[3] & 0xFF) << 8;
            wIndex = (raw[4] & 0xFF) | (raw[5] & 0xFF) << 8;
            wLength = (raw[6] & 0xFF) | (raw[7] & 0xFF) << 8;
            data = Arrays.copyOfRange(raw, 8, raw.length);
        }
    }

    static Request[] controlRequests(int device) {
        Request[] out = new Request[VirtualUsb.controlRequestCount(device)];
        for (int i = 0; i < out.length; ++i) out[i] = new Request(VirtualUsb.controlRequest(device, i));
        return out;
    }

    static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; ++i) b[i] = (byte) values[i];
        return b;
    }

    static String staleLine(String dfuNative, long handle) {
        String prefix = dfuNative == null ? "NORVEK: "
                : "NORVEK: Java_marbeloquint_orvo_connections_usb_NativeUSB_" + dfuNative + ".  ";
        return prefix + "USBDevice* doesn't exist for nativeInstanceHandle " + (int) handle;
    }

    @Test
    void commandsSendTheLowByteOfEachElementCutOrPaddedToTheReport() {
        assertTrue(NativeUSB.writeCommand(penHandle, new char[] {0x0141, 0x00FF, 0, 0, 0, 0, 0, 0}));
        assertTrue(NativeUSB.writeCommand(penHandle, new char[] {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        assertTrue(NativeUSB.writeFirmwareCommand(penHandle, new char[] {0x7F07, 0x0108}));
        byte[][] out = VirtualUsb.interruptOut(pen);
        assertEquals(3, out.length);
        assertArrayEquals(bytes(0x41, 0xFF, 0, 0, 0, 0, 0, 0), out[0]);
        assertArrayEquals(bytes(1, 2, 3, 4, 5, 6, 7, 8), out[1]);
        assertArrayEquals(bytes(0x07, 0x08, 0, 0, 0, 0, 0, 0), out[2]);
        assertArrayEquals(new int[] {0x02, 0x02, 0x02}, VirtualUsb.interruptOutEndpoints(pen));
        String written = "NORVEK: write_Device Succeeded.  Bytes written (8).";
        assertEquals(Arrays.asList(written, written, written), SysLog.list());

        assertTrue(NativeUSB.writeToControlTransfer(penHandle, new char[] {0x01A1, 0x00B2, 0xFFC3}));
        Request[] requests = controlRequests(pen);
        assertEquals(1, requests.length);
        assertEquals(0x21, requests[0].bmRequestType);
        assertEquals(0x09, requests[0].bRequest);
        assertEquals(0x0200, requests[0].wValue);
        assertEquals(8, requests[0].wLength);
        assertArrayEquals(bytes(0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0), requests[0].data);
    }

    @Test
    void aNullReportIsRefusedUnsent() {
        assertFalse(NativeUSB.writeCommand(penHandle, null));
        assertFalse(NativeUSB.writeFirmwareCommand(penHandle, null));
        assertFalse(NativeUSB.writeToControlTransfer(penHandle, null));
        assertEquals(0, VirtualUsb.interruptOut(pen).length);
        assertEquals(0, VirtualUsb.controlRequestCount(pen));
    }

    @Test
    void firmwareCommandsWaitForASlowDeviceAndCommandsDoNot() {
        char[] report = new char[8];
        VirtualUsb.queueOutReply(pen, VirtualUsb.REPLY_OK, -1, 1000);
        assertFalse(NativeUSB.writeCommand(penHandle, report));
        VirtualUsb.queueOutReply(pen, VirtualUsb.REPLY_OK, -1, 1000);
        long start = System.nanoTime();
        assertTrue(NativeUSB.writeFirmwareCommand(penHandle, report));
        assertTrue(System.nanoTime() - start >= 900_000_000L);
        assertEquals(Arrays.asList(
                "NORVEK: write_Device failed.  Bytes written (0). Error Code (LIBUSB_ERROR_TIMEOUT).",
                "NORVEK: write_Device Succeeded.  Bytes written (8)."), SysLog.list());
    }

    @Test
    void downloadsSendTheLowBitsOfTheirBlock() {
        answerAsAnIdleDevice();
        assertTrue(NativeUSB.dfuDownload(dfuHandle, 70000, new char[] {0x0141, 0x22, 0x33}, 2));
        assertTrue(NativeUSB.dfuDownload(dfuHandle, 5, new char[] {1, 2}, 0));
        Request[] requests = controlRequests(dfu);
        assertEquals(2, requests.length);
        assertEquals(0x21, requests[0].bmRequestType);
        assertEquals(1, requests[0].bRequest);
        assertEquals(4464, requests[0].wValue);
        assertEquals(2, requests[0].wLength);
        assertArrayEquals(bytes(0x41, 0x22), requests[0].data);
        assertEquals(0, requests[1].wLength);
        assertEquals(0, requests[1].data.length);
        assertEquals(Arrays.asList("NORVEK: DFU Download Succeeded.  Bytes written (2)",
                "NORVEK: DFU Download Succeeded.  Bytes written (0)"), SysLog.list());
    }

    @Test
    void downloadsRefuseLengthsTheyCannotTakeUnsent() {
        char[] block = new char[4];
        assertFalse(NativeUSB.dfuDownload(dfuHandle, 1, block, -1));
        assertFalse(NativeUSB.dfuDownload(dfuHandle, 1, block, 5));
        assertFalse(NativeUSB.dfuDownload(dfuHandle, 1, new char[65536], 65536));
        assertFalse(NativeUSB.dfuDownload(dfuHandle, 1, null, 0));
        assertFalse(NativeUSB.dfuDownload(dfuHandle, 1, null, 4));
        assertEquals(0, VirtualUsb.controlRequestCount(dfu));
    }

    @Test
    void statusAndStateComeBackAsSignedBytesOrNull() {
        answerAsAnIdleDevice();
        byte[] status = NativeUSB.dfuGetStatus(dfuHandle);
        assertNotNull(status);
        assertEquals(6, status.length);
        assertEquals(-112, status[4]);
        assertArrayEquals(bytes(0x90), NativeUSB.dfuGetState(dfuHandle));
        assertEquals(Arrays.asList(ENTRY, "NORVEK: DFU GetStatus Succeeded.  Bytes received (6)",
                "NORVEK: DFU GetState Succeeded.  Bytes received (1)"), SysLog.list());

        SysLog.clear();
        answer(0xA1, GETSTATUS, VirtualUsb.REPLY_OK, bytes(0, 0x64, 0, 0, 0x90));
        answer(0xA1, GETSTATE, VirtualUsb.REPLY_STALL, null);
        assertNull(NativeUSB.dfuGetStatus(dfuHandle));
        assertNull(NativeUSB.dfuGetState(dfuHandle));
        assertEquals(Arrays.asList(ENTRY, "NORVEK: DFU GetStatus Failed.", "NORVEK: DFU GetState Failed."),
                SysLog.list());
    }

    @Test
    void aStaleHandleIsRefusedWithTheNativesOwnLine() {
        long stale = NativeUSB.createNativeUsbInstance();
        NativeUSB.destroyNativeUsbInstance(stale);
        for (long handle : new long[] {stale, 0L}) {
            SysLog.clear();
            assertNull(NativeUSB.dfuGetStatus(handle));
            assertEquals(Arrays.asList(ENTRY, staleLine("dfuGetStatus", handle)), SysLog.list());
            SysLog.clear();
            assertFalse(NativeUSB.dfuDetach(handle));
            assertFalse(NativeUSB.dfuDownload(handle, 1, new char[1], 1));
            assertFalse(NativeUSB.dfuClearStatus(handle));
            assertNull(NativeUSB.dfuGetState(handle));
            assertFalse(NativeUSB.dfuAbort(handle));
            assertFalse(NativeUSB.writeCommand(handle, new char[8]));
            assertFalse(NativeUSB.writeFirmwareCommand(handle, new char[8]));
            assertFalse(NativeUSB.writeToControlTransfer(handle, new char[8]));
            assertEquals(Arrays.asList(staleLine("dfuDetach", handle), staleLine("dfuDownload", handle),
                    staleLine("dfuClearStatus", handle), staleLine("dfuGetState", handle),
                    staleLine("dfuAbort", handle), staleLine(null, handle), staleLine(null, handle),
                    staleLine(null, handle)), SysLog.list());
        }
        assertEquals(0, VirtualUsb.interruptOut(pen).length);
        assertEquals(0, VirtualUsb.controlRequestCount(pen));
        assertEquals(0, VirtualUsb.controlRequestCount(dfu));
    }

    @Test
    void aNeverConnectedInstanceSendsNothing() {
        assertFalse(NativeUSB.writeCommand(neverConnected, new char[] {1, 2}));
        assertFalse(NativeUSB.writeFirmwareCommand(neverConnected, new char[0]));
        assertFalse(NativeUSB.writeToControlTransfer(neverConnected, new char[] {1}));
        assertFalse(NativeUSB.dfuDetach(neverConnected));
        assertFalse(NativeUSB.dfuDownload(neverConnected, 1, new char[] {1}, 1));
        assertNull(NativeUSB.dfuGetStatus(neverConnected));
        assertFalse(NativeUSB.dfuClearStatus(neverConnected));
        assertNull(NativeUSB.dfuGetState(neverConnected));
        assertFalse(NativeUSB.dfuAbort(neverConnected));
        List<String> expected = Arrays.asList(
                "NORVEK: write_Device failed.  m_usb_handle was NULL.",
                "NORVEK: write_Device failed.  m_usb_handle was NULL.",
                "NORVEK: Getting ready to perform a control transfer. Size: (0)",
                "NORVEK: Control Transfer Failed.  m_usb_handle was NULL.",
                "NORVEK: DFU Detach Failed. m_usb_handle was NULL.",
                "NORVEK: DFU Download Failed. m_usb_handle was NULL.",
                ENTRY,
                "NORVEK: DFU GetStatus Failed. m_usb_handle was NULL.",
                "NORVEK: DFU ClearStatus Failed. m_usb_handle was NULL.",
                "NORVEK: DFU GetState Failed. m_usb_handle was NULL.",
                "NORVEK: DFU Abort Failed. m_usb_handle was NULL.");
        assertEquals(expected, SysLog.list());
        // A null report never gets as far as the device object.
        SysLog.clear();
        assertFalse(NativeUSB.writeCommand(neverConnected, null));
        assertEquals(0, SysLog.lines().length);
        assertEquals(0, VirtualUsb.interruptOut(pen).length);
        assertEquals(0, VirtualUsb.controlRequestCount(dfu));
    }
}

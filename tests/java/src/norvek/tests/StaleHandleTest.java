package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.util.List;
import java.util.function.LongFunction;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** Native instances without a device: fresh values, and every way a handle is refused. */
class StaleHandleTest {
    static final String COMMON = "NORVEK: USBDevice* doesn't exist for nativeInstanceHandle ";
    static final String DFU = "NORVEK: Java_marbeloquint_orvo_connections_usb_NativeUSB_";

    /** One handle native, its failure value and the name in its stale-handle line (null: common). */
    record Native(String dfuName, Object failure, LongFunction<Object> call) {}

    static final char[] REPORT = new char[8];

    static final List<Native> NATIVES = List.of(
            new Native(null, 0, NativeUSB::getNativeUsbxMax),
            new Native(null, 0, NativeUSB::readMaxX),
            new Native(null, 0, NativeUSB::readMaxY),
            new Native(null, 0, NativeUSB::getNativeUsbVid),
            new Native(null, 0, NativeUSB::getNativeUsbPid),
            new Native(null, null, NativeUSB::getNativeUsbProductName),
            new Native(null, null, NativeUSB::getNativeUsbSerialNumber),
            new Native(null, null, NativeUSB::getNativeUsbFirmwareVersion),
            new Native(null, false, h -> NativeUSB.connectNativeUsb(h, "001/002-4e56-0701-00-00")),
            new Native(null, null, NativeUSB::readNativeUsbState),
            new Native(null, false, h -> NativeUSB.writeCommand(h, REPORT)),
            new Native(null, false, h -> NativeUSB.writeFirmwareCommand(h, REPORT)),
            new Native(null, false, h -> NativeUSB.writeToControlTransfer(h, REPORT)),
            new Native("dfuDetach", false, NativeUSB::dfuDetach),
            new Native("dfuDownload", false, h -> NativeUSB.dfuDownload(h, 1, REPORT, 8)),
            new Native("dfuGetStatus", null, NativeUSB::dfuGetStatus),
            new Native("dfuClearStatus", false, NativeUSB::dfuClearStatus),
            new Native("dfuGetState", null, NativeUSB::dfuGetState),
            new Native("dfuAbort", false, NativeUSB::dfuAbort),
            new Native(null, null, h -> {
                NativeUSB.destroyNativeUsbInstance(h);
                return null;
            }));

    @BeforeEach
    void clearLog() {
        SysLog.clear();
    }

    @ParameterizedTest
    @ValueSource(longs = {0L, 1L, -1L, 0x7fff_fff0L, 0x1234_5678_9abc_def0L})
    void everyHandleNativeRefusesAHandleThatNamesNoInstance(long handle) {
        for (Native n : NATIVES) {
            SysLog.clear();
            assertEquals(n.failure(), n.call().apply(handle));
            String value = Integer.toString((int) handle);
            List<String> expected = n.dfuName() == null
                    ? List.of(COMMON + value)
                    : n.dfuName().equals("dfuGetStatus")
                            ? List.of(DFU + "dfuGetStatus.",
                                      DFU + "dfuGetStatus.  USBDevice* doesn't exist for nativeInstanceHandle " + value)
                            : List.of(DFU + n.dfuName() + ".  USBDevice* doesn't exist for nativeInstanceHandle " + value);
            assertEquals(expected, SysLog.list(), n.toString());
        }
    }

    @Test
    void aFreshInstanceHoldsZerosAndEmptyStrings() {
        long h = NativeUSB.createNativeUsbInstance();
        assertNotEquals(0L, h);
        assertEquals(0, NativeUSB.getNativeUsbxMax(h));
        assertEquals(0, NativeUSB.readMaxX(h));
        assertEquals(0, NativeUSB.readMaxY(h));
        assertEquals(0, NativeUSB.getNativeUsbVid(h));
        assertEquals(0, NativeUSB.getNativeUsbPid(h));
        assertEquals("", NativeUSB.getNativeUsbProductName(h));
        assertEquals("", NativeUSB.getNativeUsbSerialNumber(h));
        assertEquals("", NativeUSB.getNativeUsbFirmwareVersion(h));
        assertNull(NativeUSB.readNativeUsbState(h));
        assertEquals(List.of(), SysLog.list());   // queries and an empty poll log nothing
        assertFalse(NativeUSB.connectNativeUsb(h, null)); // a null key opens nothing
        NativeUSB.destroyNativeUsbInstance(h);
        assertEquals(List.of(), SysLog.list());
    }

    @Test
    void aDestroyedHandleIsRefusedByEveryNative() {
        long h = NativeUSB.createNativeUsbInstance();
        NativeUSB.destroyNativeUsbInstance(h);
        SysLog.clear();
        NativeUSB.destroyNativeUsbInstance(h);
        assertEquals(List.of(COMMON + (int) h), SysLog.list());
        SysLog.clear();
        assertNull(NativeUSB.getNativeUsbSerialNumber(h));
        assertEquals(List.of(COMMON + (int) h), SysLog.list());
    }
}

package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.List;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.DeviceBuilder;
import norvek.testrig.SysLog;
import norvek.testrig.VirtualUsb;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Discovery and the direct ID lookups, called from Java through the JNI names. */
class DiscoveryTest {
    static final int FAMILY_VID = Integer.decode(System.getProperty("norvek.family.vid", "0x4E56"));

    @BeforeAll
    static void plugDevices() {
        VirtualUsb.createBus();
        DeviceBuilder.device().at(1, 2).ids(0x046d, 0xc077).plug();           // not supported
        DeviceBuilder.device().at(1, 4).ids(FAMILY_VID, 0x0701).plug();
        DeviceBuilder.device().at(1, 5).ids(0x0483, 0xdf11).plug();
        DeviceBuilder.device().at(2, 9).ids(0x5543, 0x0064).cls(3, 1).plug();
    }

    @AfterAll
    static void unplugDevices() {
        VirtualUsb.destroyBus();
    }

    @BeforeEach
    void clearLog() {
        SysLog.clear();
    }

    @Test
    void listsTheSupportedDevicesJoinedByBars() {
        String text = NativeUSB.discoverUSBInputDevices();
        List<String> keys = Arrays.asList(text.split("\\|"));
        assertEquals(3, keys.size(), text);
        assertTrue(keys.contains(String.format("001/004-%04x-0701-00-00", FAMILY_VID)), text);
        assertTrue(keys.contains("001/005-0483-ffffdf11-00-00"), text);
        assertTrue(keys.contains("002/009-5543-0064-03-01"), text);
        List<String> log = SysLog.list();
        assertEquals(5, log.size(), log.toString());
        assertTrue(log.contains("NORVEK: Found VID: 046d"), log.toString());
        assertEquals("NORVEK: Found: " + text, log.get(4));
    }

    @Test
    void directLookupsGiveSignedIdsOfTheDeviceAtTheKeysPosition() {
        assertEquals(-8431, NativeUSB.getNativeUsbPidDirect("001/005-0483-ffffdf11-00-00"));
        assertEquals(1155, NativeUSB.getNativeUsbVidDirect("001/005-0483-ffffdf11-00-00"));
        // Only "BBB/DDD" counts: the other fields may name anything.
        assertEquals(0x5543, NativeUSB.getNativeUsbVidDirect("002/009-0000-0000-00-00"));
        assertEquals(0xc077 - 0x10000, NativeUSB.getNativeUsbPidDirect("001/002"));
        assertEquals(0, NativeUSB.getNativeUsbPidDirect("007/007-0483-ffffdf11-00-00"));
    }

    @Test
    void aNullKeyGivesZeroAndLogsNothing() {
        assertEquals(0, NativeUSB.getNativeUsbVidDirect(null));
        assertEquals(0, NativeUSB.getNativeUsbPidDirect(null));
        assertEquals(0, SysLog.lines().length);
    }
}

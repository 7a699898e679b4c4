package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import marbeloquint.orvo.connections.usb.NativeUSB;
import marbeloquint.orvo.deviceapi.SharedMemoryNativeInterface;
import norvek.testrig.DeviceBuilder;
import norvek.testrig.SysLog;
import norvek.testrig.VirtualUsb;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Handles and logged values at the pointer width of the JVM this runs in. A native instance
 * handle is the object's address taken as a signed integer of pointer width and widened to a
 * long: on a 32-bit build an object above 2 GiB gives a negative long, on a 64-bit build every
 * handle is a positive long (Linux gives user space the lower half of the address space, 2^47
 * on x86_64 with four page-table levels, 2^48 on arm64, up to 2^52 and 2^56 with larger virtual
 * addresses), and it lies in one of this process's mappings. "%d" of a handle prints its low 32
 * bits; "%ld" prints a C long, which has the pointer's width.
 */
class HandleWidthTest {
    static final boolean BITS32 = "32".equals(System.getProperty("sun.arch.data.model"));
    static final int FAMILY_VID = Integer.decode(System.getProperty("norvek.family.vid"));
    static final String STALE = "NORVEK: USBDevice* doesn't exist for nativeInstanceHandle ";

    static int pen;

    @BeforeAll
    static void plug() {
        assertTrue(BITS32 || "64".equals(System.getProperty("sun.arch.data.model")));
        VirtualUsb.createBus();
        VirtualUsb.udevDbDir();
        pen = DeviceBuilder.device().at(1, 6).ids(FAMILY_VID, 0x0702)
                .strings("Norvek Inc", "Wide Tablet", "03.01", "SN-W").plug();
    }

    @AfterAll
    static void unplug() {
        NativeUSB.unsubscribeUSBChangeEvents();
        VirtualUsb.destroyBus();
    }

    @BeforeEach
    void clearLog() {
        SysLog.clear();
    }

    /** A handle as a C long of this JVM's width, which is what "%ld" of it prints. */
    static long asCLong(long value) {
        return BITS32 ? (long) (int) value : value;
    }

    /**
     * The address ranges of this process's mappings, [start, end) as unsigned longs, from
     * /proc/self/maps: whatever the width of the address space, a live object lies in one.
     */
    static List<long[]> mappings() {
        List<long[]> ranges = new ArrayList<>();
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
                String[] bounds = line.substring(0, line.indexOf(' ')).split("-");
                ranges.add(new long[] {Long.parseUnsignedLong(bounds[0], 16),
                                       Long.parseUnsignedLong(bounds[1], 16)});
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return ranges;
    }

    /** A handle or logged "%ld" value read as the address it is: its low 32 bits on 32 bits. */
    static boolean isMapped(long value, List<long[]> ranges) {
        long address = BITS32 ? value & 0xFFFF_FFFFL : value;
        for (long[] r : ranges) {
            if (Long.compareUnsigned(address, r[0]) >= 0 && Long.compareUnsigned(address, r[1]) < 0) {
                return true;
            }
        }
        return false;
    }

    /** `value` has the pointer's width and is the address of something alive in this process. */
    static void assertLiveAddress(long value, String what, List<long[]> ranges) {
        assertNotEquals(0L, value, what);
        if (BITS32) {
            assertEquals((long) (int) value, value, what + " is not a sign-extended 32-bit address");
        } else {
            assertTrue(value > 0, what + " is not a user-space address");
        }
        assertTrue(isMapped(value, ranges), what + " lies in no mapping of this process");
    }

    static void assertPointerWidth(long handle, List<long[]> ranges) {
        assertLiveAddress(handle, "handle " + handle, ranges);
    }

    /** Accepted: a fresh instance answers with an empty string and logs nothing. */
    static void assertAccepted(long handle) {
        SysLog.clear();
        assertEquals("", NativeUSB.getNativeUsbSerialNumber(handle), "handle " + handle);
        assertEquals(List.of(), SysLog.list(), "handle " + handle);
    }

    static void assertRefused(long handle) {
        SysLog.clear();
        assertNull(NativeUSB.getNativeUsbSerialNumber(handle), "handle " + handle);
        assertEquals(List.of(STALE + (int) handle), SysLog.list());
    }

    /** Instances made on `threads` new threads (each with a malloc arena of its own) and here. */
    static List<Long> createInstances(int threads, int perThread) throws InterruptedException {
        List<Long> handles = Collections.synchronizedList(new ArrayList<>());
        List<Thread> started = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            Thread thread = new Thread(() -> {
                for (int i = 0; i < perThread; i++) handles.add(NativeUSB.createNativeUsbInstance());
            });
            thread.start();
            started.add(thread);
        }
        for (int i = 0; i < perThread; i++) handles.add(NativeUSB.createNativeUsbInstance());
        for (Thread thread : started) thread.join();
        return new ArrayList<>(handles);
    }

    @Test
    void everyHandleIsTheAddressAsASignedLongOfPointerWidthAndIsRefusedOnceDestroyed()
            throws Exception {
        List<Long> handles = createInstances(8, 40);
        assertEquals(9 * 40, new HashSet<>(handles).size(), "handles are not distinct");
        List<long[]> ranges = mappings();
        for (long h : handles) {
            assertPointerWidth(h, ranges);
            assertAccepted(h);
        }
        for (long h : handles) NativeUSB.destroyNativeUsbInstance(h);
        for (long h : handles) assertRefused(h);
    }

    @Test
    void anInstanceAboveTwoGiBComesBackNegativeAndIsAcceptedAgain() throws Exception {
        List<Long> made = createInstances(8, 40);
        long handle = 0;
        for (long h : made) {
            if (BITS32 ? h < 0 : h > 0) {
                handle = h;
                break;
            }
        }
        // Thread arenas of a 32-bit process are mapped from below the stacks, above 2 GiB.
        assertNotEquals(0L, handle, BITS32 ? "no instance above 2 GiB among " + made
                                           : "no instance handle is a positive long");
        for (long h : made) {
            if (h != handle) NativeUSB.destroyNativeUsbInstance(h);
        }

        // The same value drives the instance through every kind of native.
        SysLog.clear();
        assertTrue(NativeUSB.connectNativeUsb(handle, VirtualUsb.deviceKey(pen)));
        assertEquals(FAMILY_VID, NativeUSB.getNativeUsbVid(handle));
        assertEquals(0x0702, NativeUSB.getNativeUsbPid(handle));
        assertEquals("Wide Tablet", NativeUSB.getNativeUsbProductName(handle));
        assertEquals("SN-W", NativeUSB.getNativeUsbSerialNumber(handle));
        VirtualUsb.pushReport(pen, new byte[] {(byte) 0x90, 1, 2, 3, 4, 5, 6, 7});
        byte[] report = null;
        long end = System.nanoTime() + 2_000_000_000L;
        while ((report = NativeUSB.readNativeUsbState(handle)) == null && System.nanoTime() < end) {
            Thread.sleep(2);
        }
        assertArrayEquals(new byte[] {-112, 1, 2, 3, 4, 5, 6, 7}, report);
        for (String line : SysLog.list()) {
            assertFalse(line.startsWith(STALE), line);
        }

        // On a 32-bit build only the low 32 bits name the object; on a 64-bit build other high
        // bits name nothing.
        long otherHighBits = handle ^ (1L << 40);
        if (BITS32) {
            assertEquals("SN-W", NativeUSB.getNativeUsbSerialNumber(otherHighBits));
        } else {
            assertRefused(otherHighBits);
        }

        NativeUSB.destroyNativeUsbInstance(handle);
        SysLog.clear();
        NativeUSB.destroyNativeUsbInstance(handle);
        assertEquals(List.of(STALE + (int) handle), SysLog.list());
        if (BITS32) assertTrue(SysLog.list().get(0).startsWith(STALE + "-"), SysLog.list().toString());
    }

    @Test
    void theStaleHandleLinePrintsTheLow32BitsAsASignedInt() {
        // Odd values: no object has an odd address.
        long[] values = {0x8000_0001L, 0xFFFF_FFFFL, 0x7FFF_FFFFL, 0x1_8000_0003L, -3L,
                         Long.MIN_VALUE + 5, Long.MAX_VALUE, 0xDEAD_BEEF_0000_0011L};
        for (long v : values) {
            SysLog.clear();
            assertFalse(NativeUSB.dfuAbort(v));
            assertEquals(List.of("NORVEK: Java_marbeloquint_orvo_connections_usb_NativeUSB_dfuAbort.  "
                                 + "USBDevice* doesn't exist for nativeInstanceHandle " + (int) v),
                         SysLog.list());
            assertRefused(v);
        }
    }

    static long value(String line, Pattern pattern) {
        Matcher m = pattern.matcher(line);
        assertTrue(m.matches(), line);
        return Long.parseLong(m.group(1));
    }

    static long onlyValue(String prefix) {
        List<String> lines = SysLog.startingWith(prefix);
        assertEquals(1, lines.size(), prefix + " in " + SysLog.list());
        return value(lines.get(0), Pattern.compile(Pattern.quote(prefix) + "\\(?(-?\\d+)\\)?(?: found\\.)?"));
    }

    /** A "%ld" of an address: a C long of this width; above 2 GiB on 32 bits it is negative. */
    static void assertAddress(long value, String what) {
        assertLiveAddress(value, what + " " + value, mappings());
    }

    @Test
    void segmentHandlesAndAddressesAreLoggedAsLongsOfPointerWidth() {
        int pid = (int) ProcessHandle.current().pid();
        int key = 0x6E000000 | (pid & 0xFFFFFF);
        assertEquals(-1, SharedMemoryTest.segmentId(key), "key " + key + " is taken");
        SysLog.clear();
        long handle = SharedMemoryNativeInterface.connectSharedMemoryMacLinux(key, 4096);
        try {
            assertNotEquals(-1L, handle);
            assertPointerWidth(handle, mappings());
            assertEquals(handle, onlyValue("SHAREDMEMORY: Constructor Pushing Shared Memory Instance "));
            assertEquals(handle,
                    onlyValue("SHAREDMEMORY: Successfully attached and created a new Shared Memory Instance "));
            List<String> created = SysLog.startingWith("SHAREDMEMORY: shmget was successful");
            assertEquals(List.of("SHAREDMEMORY: shmget was successful for key (" + key
                                 + ").  Shared Memory ID Created (" + SharedMemoryTest.segmentId(key) + ")"),
                         created);
            long attached = onlyValue("SHAREDMEMORY: shmat was successful Shared Memory Address ");
            assertAddress(attached, "the attach address");

            SysLog.clear();
            assertNotNull(SharedMemoryNativeInterface.retrieveSharedMemoryDirectByteBuffer(handle));
            assertEquals(handle,
                    onlyValue("SHAREDMEMORY: retrieveSharedMemoryDirectByteBuffer() called for Shared Memory Instance "));
            assertEquals(handle, onlyValue("SHAREDMEMORY: Shared Memory Instance "));

            // A value beyond the pointer's width names no segment and is printed as a C long.
            long beyond = handle ^ (1L << 40);
            SysLog.clear();
            assertNull(SharedMemoryNativeInterface.retrieveSharedMemoryDirectByteBuffer(beyond));
            assertEquals(asCLong(beyond),
                    onlyValue("SHAREDMEMORY: retrieveSharedMemoryDirectByteBuffer() called for Shared Memory Instance "));

            SysLog.clear();
            assertTrue(SharedMemoryNativeInterface.releaseSharedMemory(handle));
            assertEquals(handle,
                    onlyValue("SHAREDMEMORY: releaseSharedMemory() called for Shared Memory Instance "));
            assertEquals(attached, onlyValue("SHAREDMEMORY: Successfully detached Shared Memory Address "));
            assertEquals(handle, onlyValue("SHAREDMEMORY: Deleting Shared Memory Instance "));
            assertEquals(0L, onlyValue("SHAREDMEMORY: shmdt returned "));
        } finally {
            int id = SharedMemoryTest.segmentId(key);
            if (id != -1) assertTrue(SharedMemoryTest.removeSegment(id));
        }
    }

    @Test
    void subscriptionAndSignalLinesPrintLongsOfPointerWidth() throws Exception {
        SysLog.clear();
        NativeUSB.subscribeUSBChangeEvents();
        try {
            String p = "NORVEK: Native Java subscribeUSBChangeEvents() ";
            assertAddress(onlyValue(p + "JavaVM* = "), "JavaVM*");
            assertAddress(onlyValue(p + "JNIEnv = "), "JNIEnv*");
            assertAddress(onlyValue(p + "jclass = "), "jclass");
            assertAddress(onlyValue(p + "jmethodID = "), "jmethodID");

            // One change in the udev database: the signal's number and the watched descriptor.
            VirtualUsb.touchUdevEntry("c189:9");
            long end = System.nanoTime() + 5_000_000_000L;
            while (SysLog.startingWith("NORVEK: si->si_fd= ").isEmpty() && System.nanoTime() < end) {
                Thread.sleep(5);
            }
            Set<Long> signals = new HashSet<>();
            for (String line : SysLog.startingWith("NORVEK: sig= ")) {
                signals.add(value(line, Pattern.compile("NORVEK: sig= (-?\\d+)")));
            }
            assertFalse(signals.isEmpty(), SysLog.list().toString());
            for (long s : signals) assertTrue(s >= 32 && s <= 64, "not a real-time signal: " + s);
            for (String line : SysLog.startingWith("NORVEK: si->si_fd= ")) {
                long fd = value(line, Pattern.compile("NORVEK: si->si_fd= (-?\\d+)"));
                assertTrue(fd >= 0 && fd < 65536, line);
            }
        } finally {
            NativeUSB.unsubscribeUSBChangeEvents();
        }
    }
}

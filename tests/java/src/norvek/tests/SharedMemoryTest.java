package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import marbeloquint.orvo.deviceapi.SharedMemoryNativeInterface;
import norvek.testrig.FailingDetach;
import norvek.testrig.SysLog;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.EnabledIfSystemProperty;

/**
 * System V segments through the natives of SharedMemoryNativeInterface, in a real JVM. Every
 * segment is made under a key private to this run and removed again after each test; the
 * library itself never removes one.
 */
class SharedMemoryTest {
    static {
        System.load(System.getProperty("norvek.shm.probe.lib"));
    }

    // The kernel's side, from shm_probe.cpp.
    static native int segmentId(int key);
    static native int createSegment(int key, int size, int mode);
    static native long[] segmentStat(int id); // {mode & 0777, size, attachments}
    static native boolean removeSegment(int id);
    static native long addressOf(ByteBuffer buffer);

    private static final int PID = (int) ProcessHandle.current().pid();
    private static int nextKey;

    private final List<Integer> keys = new ArrayList<>();
    private final List<Long> handles = new ArrayList<>();

    /** A key that has no segment yet, derived from the pid; its segment is removed after the test. */
    private int freshKey() {
        while (nextKey < 256) {
            int key = 0x4E000000 | ((PID & 0xFFFF) << 8) | nextKey++;
            if (segmentId(key) == -1) {
                keys.add(key);
                return key;
            }
        }
        throw new IllegalStateException("no free key left for this run");
    }

    private long connect(int key, int size) {
        long handle = SharedMemoryNativeInterface.connectSharedMemoryMacLinux(key, size);
        if (handle != -1) handles.add(handle);
        return handle;
    }

    private static ByteBuffer buffer(long handle) {
        return SharedMemoryNativeInterface.retrieveSharedMemoryDirectByteBuffer(handle);
    }

    private static boolean release(long handle) {
        return SharedMemoryNativeInterface.releaseSharedMemory(handle);
    }

    @AfterEach
    void removeSegments() {
        for (long handle : handles) release(handle); // false for those already released
        for (int key : keys) {
            int id = segmentId(key);
            if (id != -1) assertTrue(removeSegment(id), "remove segment of key " + key);
        }
    }

    private static void assertLog(String... expected) {
        List<String> lines = SysLog.list();
        assertEquals(Arrays.asList(expected), lines);
        int[] debug = new int[lines.size()];
        Arrays.fill(debug, 7);
        assertArrayEquals(debug, SysLog.priorities(), lines.toString());
    }

    // "%ld" prints a C long: on a 32-bit build that is the handle's low 32 bits, with their sign.
    private static final boolean BITS32 = "32".equals(System.getProperty("sun.arch.data.model"));

    private static long logged(long handle) {
        return BITS32 ? (long) (int) handle : handle;
    }

    private static String retrieveLine(long handle) {
        return "SHAREDMEMORY: retrieveSharedMemoryDirectByteBuffer() called for Shared Memory Instance ("
                + logged(handle) + ")";
    }

    private static String releaseLine(long handle) {
        return "SHAREDMEMORY: releaseSharedMemory() called for Shared Memory Instance (" + logged(handle) + ")";
    }

    private static String foundLine(long handle) {
        return "SHAREDMEMORY: Shared Memory Instance (" + logged(handle) + ") found.";
    }

    @Test
    void aNewKeyGetsAnOwnerOnlySegmentOfTheSizeAskedThatOutlivesItsRelease() {
        int key = freshKey();
        SysLog.clear();
        long handle = connect(key, 5000);
        assertNotEquals(-1, handle);
        int id = segmentId(key);
        assertTrue(id >= 0);
        assertArrayEquals(new long[] {0600, 5000, 1}, segmentStat(id));
        List<String> connectLines = SysLog.list();

        SysLog.clear();
        ByteBuffer buffer = buffer(handle);
        assertTrue(buffer.isDirect());
        assertEquals(5000, buffer.capacity());
        assertEquals(0, buffer.position());
        assertEquals(5000, buffer.limit());
        long address = addressOf(buffer);
        assertLog(retrieveLine(handle), foundLine(handle));

        SysLog.clear();
        assertTrue(release(handle));
        assertLog(
                releaseLine(handle),
                foundLine(handle),
                "SHAREDMEMORY: shmdt returned (0)",
                "SHAREDMEMORY: Successfully detached Shared Memory Address (" + address + ")",
                "SHAREDMEMORY: Deleting Shared Memory Instance (" + handle + ")");
        // Detached, not removed.
        assertEquals(id, segmentId(key));
        assertArrayEquals(new long[] {0600, 5000, 0}, segmentStat(id));

        assertEquals(
                Arrays.asList(
                        "SHAREDMEMORY: Constructor Pushing Shared Memory Instance (" + handle + ")",
                        "SHAREDMEMORY: shmget was successful for key (" + key
                                + ").  Shared Memory ID Created (" + id + ")",
                        "SHAREDMEMORY: shmat was successful Shared Memory Address (" + address + ")",
                        "SHAREDMEMORY: Successfully attached and created a new Shared Memory Instance ("
                                + handle + ")"),
                connectLines);
    }

    @Test
    void twoConnectionsShareOneSegmentAtTwoAddressesAndReleaseOnTheirOwn() {
        int key = freshKey();
        long first = connect(key, 4096);
        long second = connect(key, 4096);
        assertNotEquals(-1, first);
        assertNotEquals(-1, second);
        assertNotEquals(first, second);
        ByteBuffer one = buffer(first);
        ByteBuffer other = buffer(second);
        assertNotEquals(addressOf(one), addressOf(other));
        assertArrayEquals(new long[] {0600, 4096, 2}, segmentStat(segmentId(key)));

        one.putInt(0, 0x12345678).put(4095, (byte) 0x5A);
        assertEquals(0x12345678, other.getInt(0));
        assertEquals((byte) 0x5A, other.get(4095));
        other.putLong(100, -2L);
        assertEquals(-2L, one.getLong(100));

        assertTrue(release(first));
        assertArrayEquals(new long[] {0600, 4096, 1}, segmentStat(segmentId(key)));
        other.put(7, (byte) 1); // the second attachment is untouched by the first's release
        assertEquals(1, buffer(second).get(7));
        assertTrue(release(second));
        assertArrayEquals(new long[] {0600, 4096, 0}, segmentStat(segmentId(key)));
    }

    @Test
    void twoBuffersFromOneHandleAreDistinctObjectsOverTheSameMemory() {
        int key = freshKey();
        long handle = connect(key, 1000);
        ByteBuffer a = buffer(handle);
        ByteBuffer b = buffer(handle);
        assertNotSame(a, b);
        assertEquals(1000, a.capacity());
        assertEquals(1000, b.capacity());
        assertEquals(addressOf(a), addressOf(b));
        a.position(10);
        assertEquals(0, b.position()); // positions and limits are each buffer's own
        a.put(999, (byte) 42);
        assertEquals(42, b.get(999));
    }

    @Test
    void anExistingSegmentKeepsItsSizeAndPermissionsAndATooLargeSizeFails() {
        int key = freshKey();
        int id = createSegment(key, 8192, 0666);
        assertTrue(id >= 0);

        // A smaller size is enough: the buffers cover only the bytes asked for.
        long handle = connect(key, 100);
        assertNotEquals(-1, handle);
        assertEquals(100, buffer(handle).capacity());
        assertArrayEquals(new long[] {0666, 8192, 1}, segmentStat(id));

        SysLog.clear();
        assertEquals(-1, connect(key, 8193));
        List<String> lines = SysLog.list();
        assertEquals(1, lines.size(), lines.toString());
        Matcher m = Pattern.compile(
                        "SHAREDMEMORY: Constructor Pushing Shared Memory Instance \\((-?\\d+)\\)")
                .matcher(lines.get(0));
        assertTrue(m.matches(), lines.get(0));
        long failed = Long.parseLong(m.group(1));
        assertEquals(7, SysLog.priorities()[0]);

        // The registry is as before: the failed object is gone, the earlier one still there.
        SysLog.clear();
        assertNull(buffer(failed));
        assertLog(retrieveLine(failed));
        assertNotNull(buffer(handle));
        assertArrayEquals(new long[] {0666, 8192, 1}, segmentStat(id));
        assertTrue(release(handle));
    }

    @Test
    void aNegativeSizeIsRefusedWithOneLineAndMakesNoSegment() {
        int key = freshKey();
        for (int size : new int[] {-1, -4096, Integer.MIN_VALUE}) {
            SysLog.clear();
            assertEquals(-1, connect(key, size));
            assertLog("SHAREDMEMORY: Refusing the negative size (" + size + ") for key (" + key + ")");
            assertEquals(-1, segmentId(key), "size " + size);
        }
    }

    @Test
    void handlesThatNameNoSegmentGiveNullOrFalseWithOnlyTheEntryLine() {
        long live = connect(freshKey(), 64);
        long released = connect(freshKey(), 64);
        assertTrue(release(released));

        long[] unknown = {0, -1, released, live + 8, live ^ (1L << 40), Long.MIN_VALUE, Long.MAX_VALUE};
        for (long handle : unknown) {
            SysLog.clear();
            assertNull(buffer(handle), "buffer of " + handle);
            assertLog(retrieveLine(handle));
            SysLog.clear();
            assertFalse(release(handle), "release of " + handle);
            assertLog(releaseLine(handle));
        }

        // None of this touched the live one; its second release is refused like any unknown handle.
        assertEquals(64, buffer(live).capacity());
        assertTrue(release(live));
        SysLog.clear();
        assertFalse(release(live));
        assertLog(releaseLine(live));
    }

    /**
     * The kernel refuses the detach (the rig's shmdt fails as the kernel does, and leaves the
     * segment attached where it is: no mapping of the JVM changes, whatever emulator runs it).
     */
    @Test
    void aFailedDetachKeepsTheHandleForAnotherTry() {
        int key = freshKey();
        long handle = connect(key, 4096);
        int id = segmentId(key);
        ByteBuffer before = buffer(handle);
        long address = addressOf(before);

        SysLog.clear();
        FailingDetach.failAt(address);
        boolean released;
        try {
            released = release(handle);
        } finally {
            FailingDetach.failAt(0);
        }
        assertFalse(released);
        assertEquals(1, FailingDetach.refused());
        assertLog(releaseLine(handle), foundLine(handle), "SHAREDMEMORY: shmdt returned (-1)");
        assertArrayEquals(new long[] {0600, 4096, 1}, segmentStat(id));

        // Still registered, over the same memory, which the failed release left alone.
        ByteBuffer after = buffer(handle);
        assertNotNull(after);
        assertEquals(address, addressOf(after));
        before.put(4095, (byte) 0x3C);
        assertEquals((byte) 0x3C, after.get(4095));

        assertTrue(release(handle));
        assertArrayEquals(new long[] {0600, 4096, 0}, segmentStat(id));
    }

    @Test
    void callsFromManyThreadsAtOnceKeepEveryHandleApart() throws Exception {
        int key = freshKey();
        long keeper = connect(key, 512); // keeps the segment attached throughout
        Thread[] threads = new Thread[4];
        List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
        for (int t = 0; t < threads.length; t++) {
            final byte mark = (byte) (t + 1);
            threads[t] = new Thread(() -> {
                try {
                    for (int i = 0; i < 100; i++) {
                        long handle = SharedMemoryNativeInterface.connectSharedMemoryMacLinux(key, 512);
                        assertNotEquals(-1, handle);
                        ByteBuffer b = buffer(handle);
                        b.put(mark, mark);
                        assertEquals(mark, b.get(mark));
                        // No stale-handle checks here: another thread's new object may be
                        // given the freed address, and with it this very handle.
                        assertTrue(release(handle));
                    }
                } catch (Throwable e) {
                    failures.add(e);
                }
            });
            threads[t].start();
        }
        for (Thread thread : threads) thread.join();
        assertEquals(List.of(), failures);
        assertArrayEquals(new long[] {0600, 512, 1}, segmentStat(segmentId(key)));
        for (byte mark = 1; mark <= threads.length; mark++) assertEquals(mark, buffer(keeper).get(mark));
    }

    /** Needs a private IPC namespace (run_in_private_ipc.sh), where the next identifier can be chosen. */
    @Test
    @EnabledIfSystemProperty(named = "norvek.shm.privateIpc", matches = "true")
    void aSegmentWithIdentifierZeroIsValid() throws Exception {
        Files.writeString(Path.of("/proc/sys/kernel/shm_next_id"), "0");
        int key = freshKey();
        SysLog.clear();
        long creator = connect(key, 256);
        assertNotEquals(-1, creator);
        assertEquals(0, segmentId(key));
        assertTrue(SysLog.list().contains("SHAREDMEMORY: shmget was successful for key (" + key
                + ").  Shared Memory ID Created (0)"), SysLog.list().toString());

        // A second connection finds the existing segment 0.
        long user = connect(key, 256);
        assertNotEquals(-1, user);
        buffer(creator).put(255, (byte) 9);
        assertEquals(9, buffer(user).get(255));
        assertTrue(release(creator));
        assertTrue(release(user));
        assertArrayEquals(new long[] {0600, 256, 0}, segmentStat(0));
    }
}

package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;
import marbeloquint.orvo.connections.usb.NativeUSB;
import marbeloquint.orvo.deviceapi.SharedMemoryNativeInterface;
import norvek.testrig.DeviceBuilder;
import norvek.testrig.VirtualUsb;
import org.junit.jupiter.api.Test;

/**
 * A bounded soak: eight threads create, connect, poll, write and destroy instances on four
 * virtual devices that are unplugged and plugged in again, while another thread subscribes and
 * unsubscribes. Afterwards no thread or descriptor of the library is left, and no report was
 * read twice.
 */
class SoakTest {
    static final int FAMILY_VID = Integer.decode(System.getProperty("norvek.family.vid"));
    static final long SECONDS = Long.getLong("norvek.soak.seconds", 45);
    static final int DEVICES = 4;

    /**
     * The descriptors the library could hold: sockets (device nodes under the emulator, netlink),
     * event and timer descriptors, pipes and anything under /dev. Files the JVM itself opens (its
     * own libraries and jars) are left out.
     */
    static List<String> descriptorTargets() {
        List<String> out = new ArrayList<>();
        for (File f : new File("/proc/self/fd").listFiles()) {
            try {
                String target = java.nio.file.Files.readSymbolicLink(f.toPath()).toString();
                if (target.startsWith("socket:") || target.startsWith("anon_inode:") || target.startsWith("pipe:")
                        || target.startsWith("/dev/")) {
                    out.add(target);
                }
            } catch (java.io.IOException e) {
                // closed while we looked
            }
        }
        java.util.Collections.sort(out);
        return out;
    }

    static int descriptors() {
        return descriptorTargets().size();
    }

    /** System V attachments of this process. */
    static long attachedSegments() throws java.io.IOException {
        return java.nio.file.Files.readAllLines(java.nio.file.Path.of("/proc/self/maps")).stream()
                .filter(l -> l.contains("SYSV")).count();
    }

    static final AtomicLong sequence = new AtomicLong();

    /** A report carrying a sequence number no other report has. */
    static byte[] uniqueReport() {
        return ByteBuffer.allocate(8).putLong(sequence.incrementAndGet()).array();
    }

    @Test
    void soak() throws Exception {
        VirtualUsb.createBus();
        VirtualUsb.udevDbDir();
        // Let the JVM's own threads settle before counting.
        NativeUSB.discoverUSBInputDevices();
        System.gc();
        Thread.sleep(500);
        final List<String> threadsBefore = ThreadCensus.names();
        final long segmentsBefore = attachedSegments();
        final int segmentKey = 0x4F000000 | ((int) ProcessHandle.current().pid() & 0xFFFFFF);
        final int fdsBefore = descriptors();
        final List<String> fdTargetsBefore = descriptorTargets();

        final int[] ids = new int[DEVICES];
        final String[] keys = new String[DEVICES];
        for (int d = 0; d < DEVICES; d++) {
            ids[d] = DeviceBuilder.device().at(1, 10 + d).ids(FAMILY_VID, 0x0701).plug();
            keys[d] = VirtualUsb.deviceKey(ids[d]);
        }
        final Object plugLock = new Object();
        final AtomicBoolean stop = new AtomicBoolean();
        final Set<Long> seen = ConcurrentHashMap.newKeySet();
        final AtomicLong duplicates = new AtomicLong(), reads = new AtomicLong(), connects = new AtomicLong(),
                writes = new AtomicLong(), destroys = new AtomicLong(), plugs = new AtomicLong(),
                subscriptions = new AtomicLong(), segments = new AtomicLong();
        final AtomicLongArray handles = new AtomicLongArray(8);

        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            final int me = t;
            threads.add(new Thread(() -> {
                Random rng = new Random(me);
                char[] command = new char[8];
                while (!stop.get()) {
                    long h = NativeUSB.createNativeUsbInstance();
                    handles.set(me, h);
                    String key = keys[rng.nextInt(DEVICES)];
                    if (NativeUSB.connectNativeUsb(h, key)) connects.incrementAndGet();
                    long until = System.nanoTime() + (200 + rng.nextInt(800)) * 1_000_000L;
                    while (System.nanoTime() < until && !stop.get()) {
                        byte[] r = NativeUSB.readNativeUsbState(h);
                        if (r != null) {
                            reads.incrementAndGet();
                            if (!seen.add(ByteBuffer.wrap(r).getLong())) duplicates.incrementAndGet();
                        }
                        if (rng.nextInt(200) == 0 && NativeUSB.writeCommand(h, command)) writes.incrementAndGet();
                        // Now and then poll, or destroy, another thread's instance.
                        if (rng.nextInt(5000) == 0) NativeUSB.readNativeUsbState(handles.get(rng.nextInt(8)));
                    }
                    NativeUSB.destroyNativeUsbInstance(h);
                    destroys.incrementAndGet();
                }
            }, "soak-" + t));
        }
        threads.add(new Thread(() -> {  // the devices: reports all along, unplugged now and then
            Random rng = new Random(99);
            while (!stop.get()) {
                synchronized (plugLock) {
                    for (int d = 0; d < DEVICES; d++) {
                        if (VirtualUsb.plugged(ids[d]) && VirtualUsb.pendingIn(ids[d]) < 8) {
                            VirtualUsb.pushReport(ids[d], uniqueReport());
                        }
                    }
                    if (rng.nextInt(400) == 0) {
                        int d = rng.nextInt(DEVICES);
                        VirtualUsb.unplug(ids[d]);
                        // Every replugged device at an address of its own, as a real bus gives it.
                        int n = (int) plugs.incrementAndGet();
                        ids[d] = DeviceBuilder.device().at(2 + n / 200, 10 + n % 200)
                                .ids(FAMILY_VID, 0x0701).plug();
                        keys[d] = VirtualUsb.deviceKey(ids[d]);
                    }
                }
                try {
                    Thread.sleep(2);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "soak-devices"));
        threads.add(new Thread(() -> {  // segments attached, written and released all along
            while (!stop.get()) {
                long segment = SharedMemoryNativeInterface.connectSharedMemoryMacLinux(segmentKey, 4096);
                if (segment == -1) continue;
                SharedMemoryNativeInterface.retrieveSharedMemoryDirectByteBuffer(segment).putLong(0, sequence.get());
                if (!SharedMemoryNativeInterface.releaseSharedMemory(segment)) duplicates.addAndGet(1_000_000);
                segments.incrementAndGet();
            }
        }, "soak-segments"));
        threads.add(new Thread(() -> {  // subscriptions come and go
            while (!stop.get()) {
                NativeUSB.subscribeUSBChangeEvents();
                subscriptions.incrementAndGet();
                try {
                    Thread.sleep(300);
                } catch (InterruptedException e) {
                    return;
                } finally {
                    NativeUSB.unsubscribeUSBChangeEvents();
                }
            }
        }, "soak-subscriber"));

        for (Thread t : threads) t.start();
        Thread.sleep(SECONDS * 1000);
        stop.set(true);
        for (Thread t : threads) {
            t.join(30_000);
            assertTrue(!t.isAlive(), t.getName() + " hangs");
        }
        System.out.printf("soak: %d connects, %d reports read, %d writes, %d destroys, %d replugs, %d subscriptions, %d segments%n",
                connects.get(), reads.get(), writes.get(), destroys.get(), plugs.get(), subscriptions.get(),
                segments.get());
        int segmentId = SharedMemoryTest.segmentId(segmentKey);
        if (segmentId != -1) SharedMemoryTest.removeSegment(segmentId);
        assertEquals(segmentsBefore, attachedSegments(), "segments still attached");
        assertEquals(0, duplicates.get(), "reports read twice");
        assertEquals("", VirtualUsb.libusbWarnings("still referenced"), "devices that outlived their libusb context");
        assertTrue(connects.get() > 10 && reads.get() > 100 && destroys.get() > 10, "too little work done in the soak");

        // The library's threads end and its descriptors close. Taking the virtual devices away
        // closes the rig's own sockets; the rig keeps them all if anyone still has a device open.
        VirtualUsb.destroyBus();
        long deadline = System.nanoTime() + 5_000_000_000L;
        while ((!ThreadCensus.addedSince(threadsBefore).isEmpty() || descriptors() > fdsBefore)
                && System.nanoTime() < deadline) {
            Thread.sleep(50);
        }
        assertEquals(List.of(), ThreadCensus.library(), "threads of the library still running");
        assertEquals(List.of(), ThreadCensus.addedSince(threadsBefore), "threads left behind; before: " + threadsBefore);
        assertTrue(descriptors() <= fdsBefore, "descriptors: " + descriptorTargets() + " after, " + fdTargetsBefore + " before");
    }
}

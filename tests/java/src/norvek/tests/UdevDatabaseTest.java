package norvek.tests;

import static norvek.tests.EventsRig.SIGRTMIN;
import static norvek.tests.EventsRig.count;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;
import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import norvek.tests.EventsRig.HotPlugRecorder;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.EnabledIfSystemProperty;

/**
 * Hot-plug notification from the machine's own udev database directories, with no emulator: the
 * JVM runs in a private mount namespace (java_in_udev_namespace.sh) that has an empty
 * /run/udev/data and, in the layout "both", an empty /dev/.udev/db as well.
 */
class UdevDatabaseTest {
    static final Path DEV_UDEV_DB = Path.of("/dev/.udev/db");
    static final Path RUN_UDEV_DATA = Path.of("/run/udev/data");

    @AfterEach
    void unsubscribe() throws IOException {
        NativeUSB.unsubscribeUSBChangeEvents();
        DeviceDiscoveryService.setListener(null);
    }

    @Test
    @EnabledIfSystemProperty(named = "norvek.udev.layout", matches = "run")
    void withoutDevUdevDbRunUdevDataIsWatchedAndEachChangeIsOneCall() throws Exception {
        EventsRig.assumeSignalsCarryTheirFd();
        assertFalse(Files.exists(DEV_UDEV_DB), "this namespace has " + DEV_UDEV_DB);
        assertEquals(List.of(), entries(RUN_UDEV_DATA));
        HotPlugRecorder calls = HotPlugRecorder.install();
        SysLog.clear();
        NativeUSB.subscribeUSBChangeEvents();
        List<Integer> watch = EventsRig.descriptorsOf(RUN_UDEV_DATA);
        assertEquals(1, watch.size(), watch.toString());

        // Past the hold-off of the subscription: an entry that appears is one call at once.
        Thread.sleep(3200);
        Files.write(RUN_UDEV_DATA.resolve("c189:1"), new byte[0]);
        assertTrue(EventsRig.waitUntil(() -> calls.ends.size() == 1, 2000), "no call");
        Thread.sleep(1000);
        assertEquals(1, calls.calls());
        List<String> log = SysLog.list();
        assertEquals(1, count(log, "NORVEK: sig= " + SIGRTMIN), log.toString());
        assertEquals(1, count(log, "NORVEK: si->si_fd= " + watch.get(0)), log.toString());

        // Past the hold-off of that call: the entry that goes is one more call.
        Thread.sleep(Math.max(0, calls.ends.get(0) + 3200 - System.currentTimeMillis()));
        Files.delete(RUN_UDEV_DATA.resolve("c189:1"));
        assertTrue(EventsRig.waitUntil(() -> calls.ends.size() == 2, 2000), "no second call");
        Thread.sleep(1000);
        assertEquals(2, calls.calls());
        assertEquals(2, count(SysLog.list(), "NORVEK: si->si_fd= " + watch.get(0)));

        NativeUSB.unsubscribeUSBChangeEvents();
        assertEquals(List.of(), EventsRig.descriptorsOf(RUN_UDEV_DATA));
    }

    @Test
    @EnabledIfSystemProperty(named = "norvek.udev.layout", matches = "both")
    void withBothDirectoriesOnlyDevUdevDbIsWatched() throws Exception {
        EventsRig.assumeSignalsCarryTheirFd();
        assertTrue(Files.isDirectory(DEV_UDEV_DB));
        assertTrue(Files.isDirectory(RUN_UDEV_DATA));
        HotPlugRecorder calls = HotPlugRecorder.install();
        NativeUSB.subscribeUSBChangeEvents();
        assertEquals(List.of(), EventsRig.descriptorsOf(RUN_UDEV_DATA));
        List<Integer> watch = EventsRig.descriptorsOf(DEV_UDEV_DB);
        assertEquals(1, watch.size(), watch.toString());

        Thread.sleep(3200);
        SysLog.clear();
        Files.write(RUN_UDEV_DATA.resolve("c189:2"), new byte[0]);
        Thread.sleep(1500);
        assertEquals(0, calls.calls(), "a change of /run/udev/data was delivered");
        assertEquals(List.of(), SysLog.startingWith("NORVEK: sig="));

        Files.write(DEV_UDEV_DB.resolve("c189:2"), new byte[0]);
        assertTrue(EventsRig.waitUntil(() -> calls.ends.size() == 1, 2000), "no call");
        assertEquals(1, count(SysLog.list(), "NORVEK: si->si_fd= " + watch.get(0)));
    }

    static List<Path> entries(Path dir) throws IOException {
        try (Stream<Path> s = Files.list(dir)) {
            return s.toList();
        }
    }
}

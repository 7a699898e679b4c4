package norvek.tests;

import static norvek.tests.EventsRig.CALL_BACK_CREATED;
import static norvek.tests.EventsRig.ENTERED;
import static norvek.tests.EventsRig.count;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;
import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * Display change notification with a private Xvfb server (DISPLAY) whose size xrandr changes; the
 * testbed of this JVM has no udev database directory when the library subscribes.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class DisplayChangeTest {
    static final String CALLED = "NORVEK: resize_cb(): called.\n";
    static final String DETACHED = "Native Java sendJNIDisplayReconfigurationEvent() Detached JNIEnv\n";

    @BeforeAll
    static void noWatchedDirectory() throws IOException {
        Path db = EventsRig.udevDb();
        if (Files.exists(db)) {
            try (Stream<Path> s = Files.walk(db)) {
                for (Path p : (Iterable<Path>) s.sorted(Comparator.reverseOrder())::iterator) {
                    Files.delete(p);
                }
            }
        }
    }

    @AfterEach
    void unsubscribe() {
        NativeUSB.unsubscribeUSBChangeEvents();
    }

    static void subscribeAndWaitForTheLoop() throws InterruptedException {
        SysLog.clear();
        NativeUSB.subscribeUSBChangeEvents();
        assertTrue(SysLog.waitFor(CALL_BACK_CREATED, 5000), SysLog.list().toString());
    }

    @Test
    @Order(1)
    void eachSizeChangeIsOneCallWithItsFourLinesAndTheMissingDirectoryIsNotWatched()
            throws Exception {
        DeviceDiscoveryService.resetCounts();
        subscribeAndWaitForTheLoop();
        List<String> log = SysLog.list();
        assertEquals(2, count(log, ENTERED), log.toString());
        assertEquals(1, count(log, CALL_BACK_CREATED), log.toString());
        assertTrue(log.indexOf(CALL_BACK_CREATED) > log.indexOf(ENTERED), log.toString());

        int[][] sizes = {{1024, 768}, {1280, 1024}};
        for (int i = 0; i < sizes.length; i++) {
            SysLog.clear();
            EventsRig.screenSize(sizes[i][0], sizes[i][1]);
            int expected = i + 1;
            assertTrue(EventsRig.waitUntil(() -> DeviceDiscoveryService.displayChangedCalls() == expected,
                    5000), "no call for " + sizes[i][0] + "x" + sizes[i][1]);
            assertTrue(SysLog.waitFor(DETACHED, 1000));
            assertEquals(List.of(CALLED,
                            "NORVEK: resize_cb(): screen width " + sizes[i][0],
                            "NORVEK: resize_cb(): screen height " + sizes[i][1],
                            DETACHED),
                    SysLog.list());
            for (int p : SysLog.priorities()) assertEquals(6, p);
        }
        Thread.sleep(500);
        assertEquals(2, DeviceDiscoveryService.displayChangedCalls());

        // The udev database directory did not exist at the subscription: nothing is watched.
        assertEquals(List.of(), EventsRig.descriptorsOfUdevDb());
        EventsRig.createUdevDb();
        Thread.sleep(3000);  // past the hold-off: a watched change would be delivered at once
        for (int i = 0; i < 5; i++) EventsRig.touch("unwatched" + i);
        Thread.sleep(1500);
        assertEquals(0, DeviceDiscoveryService.hotPlugCalls());
        assertEquals(0, SysLog.startingWith("NORVEK: sig=").size());
    }

    @Test
    @Order(2)
    void sizeChangesWhileUnsubscribedAreNotDeliveredAndALaterSubscriptionDeliversOncePerChange()
            throws Exception {
        subscribeAndWaitForTheLoop();
        NativeUSB.unsubscribeUSBChangeEvents();
        assertEquals(List.of(), ThreadCensus.threadsNamed("norvek-display"));
        DeviceDiscoveryService.resetCounts();
        EventsRig.screenSize(1024, 768);
        Thread.sleep(1000);
        assertEquals(0, DeviceDiscoveryService.displayChangedCalls());

        subscribeAndWaitForTheLoop();
        Thread.sleep(1000);
        assertEquals(0, DeviceDiscoveryService.displayChangedCalls());
        EventsRig.screenSize(1280, 1024);
        assertTrue(EventsRig.waitUntil(() -> DeviceDiscoveryService.displayChangedCalls() >= 1, 5000));
        Thread.sleep(1000);
        assertEquals(1, DeviceDiscoveryService.displayChangedCalls());
        assertEquals(1, count(SysLog.list(), CALLED), SysLog.list().toString());
    }

    @Test
    @Order(3)
    void fiftySubscriptionsAndUnsubscriptionsWithADisplayLeaveNoThreadBehind() throws Exception {
        subscribeAndWaitForTheLoop();
        NativeUSB.unsubscribeUSBChangeEvents();
        List<String> before = ThreadCensus.names();
        SysLog.clear();
        for (int i = 0; i < 50; i++) {
            NativeUSB.subscribeUSBChangeEvents();
            if (i % 2 == 0) assertTrue(SysLog.waitFor(CALL_BACK_CREATED, 5000));
            SysLog.clear();
            NativeUSB.unsubscribeUSBChangeEvents();
        }
        assertEquals(List.of(), ThreadCensus.threadsNamed("norvek-hotplug"));
        assertEquals(List.of(), ThreadCensus.threadsNamed("norvek-display"));
        assertEquals(List.of(), ThreadCensus.addedSince(before, 2000), "threads left behind; before: " + before);

        // The display loop still works after all of that.
        DeviceDiscoveryService.resetCounts();
        subscribeAndWaitForTheLoop();
        EventsRig.screenSize(1024, 768);
        assertTrue(EventsRig.waitUntil(() -> DeviceDiscoveryService.displayChangedCalls() >= 1, 5000));
        Thread.sleep(500);
        assertEquals(1, DeviceDiscoveryService.displayChangedCalls());
    }
}

package norvek.tests;

import static norvek.tests.EventsRig.CALL_BACK_CREATED;
import static norvek.tests.EventsRig.count;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.util.List;
import java.util.concurrent.TimeUnit;
import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The X server goes away under a subscription and comes back on the same display. Runs under a
 * display of its own (with_xvfb.sh --private), whose first server this test kills and replaces.
 */
class DisplayServerLossTest {
    static final String LOST_PREFIX = "NORVEK: startDisplayChangedEventThread(): lost the X server";
    static final String CANNOT_OPEN_PREFIX = "NORVEK: startDisplayChangedEventThread(): cannot open";
    /** The prompt return that is promised, with room for a loaded machine. */
    static final long PROMPT_MS = 1000;

    static Process server;

    @BeforeAll
    static void endTheFirstServer() throws Exception {
        assumeTrue("1".equals(System.getenv("NORVEK_XVFB_NAMESPACE")),
                "DisplayServerLossTest skipped: it needs a display of its own (with_xvfb.sh --private)");
        // The first server is with_xvfb.sh's; every one after it is this test's.
        ProcessHandle first = ProcessHandle.of(Long.parseLong(System.getenv("NORVEK_XVFB_PID")))
                .orElseThrow();
        first.destroyForcibly();
        first.onExit().get(10, TimeUnit.SECONDS);
    }

    @AfterEach
    void unsubscribeAndEndTheServer() throws Exception {
        NativeUSB.unsubscribeUSBChangeEvents();
        stopServer();
    }

    static void startServer() throws IOException, InterruptedException {
        server = EventsRig.startXvfb();
    }

    /** Kills the server, as a crash would: no goodbye to its clients. */
    static void stopServer() throws InterruptedException {
        if (server == null) return;
        server.destroyForcibly();
        server.waitFor(10, TimeUnit.SECONDS);
        server = null;
    }

    static long unsubscribeMillis() {
        long start = System.nanoTime();
        NativeUSB.unsubscribeUSBChangeEvents();
        return (System.nanoTime() - start) / 1_000_000;
    }

    static void oneCallFor(int width, int height, int callsBefore) throws Exception {
        EventsRig.screenSize(width, height);
        assertTrue(EventsRig.waitUntil(
                        () -> DeviceDiscoveryService.displayChangedCalls() == callsBefore + 1, 5000),
                "no call for " + width + "x" + height);
        Thread.sleep(500);
        assertEquals(callsBefore + 1, DeviceDiscoveryService.displayChangedCalls());
    }

    @Test
    void theJvmOutlivesItsXServerAndNotificationResumesWithTheNextServer() throws Exception {
        startServer();
        NativeUSB.subscribeUSBChangeEvents();
        NativeUSB.unsubscribeUSBChangeEvents();
        List<String> before = ThreadCensus.names();
        DeviceDiscoveryService.resetCounts();
        SysLog.clear();
        NativeUSB.subscribeUSBChangeEvents();
        assertTrue(SysLog.waitFor(CALL_BACK_CREATED, 5000), SysLog.list().toString());
        oneCallFor(1024, 768, 0);

        stopServer();
        assertTrue(EventsRig.waitUntil(() -> SysLog.startingWith(LOST_PREFIX).size() == 1, 5000),
                SysLog.list().toString());
        // Several attempts to reconnect (one every 2 s) fail meanwhile, quietly.
        Thread.sleep(5000);
        List<String> log = SysLog.list();
        assertEquals(1, SysLog.startingWith(LOST_PREFIX).size(), log.toString());
        assertEquals(0, SysLog.startingWith(CANNOT_OPEN_PREFIX).size(), log.toString());
        assertEquals(1, count(log, CALL_BACK_CREATED), log.toString());
        assertEquals(6, SysLog.priorities()[log.indexOf(SysLog.startingWith(LOST_PREFIX).get(0))]);
        assertEquals(1, ThreadCensus.threadsNamed("norvek-display").size());

        startServer();
        assertTrue(EventsRig.waitUntil(() -> count(SysLog.list(), CALL_BACK_CREATED) == 2, 5000),
                SysLog.list().toString());
        // A fresh server has its start-up size again.
        oneCallFor(1024, 768, 1);

        long millis = unsubscribeMillis();
        assertTrue(millis < PROMPT_MS, millis + " ms");
        assertEquals(List.of(), ThreadCensus.library());
        assertEquals(List.of(), ThreadCensus.addedSince(before, 2000), "before: " + before);
    }

    @Test
    void aDisplayWithoutServerAtTheSubscriptionIsTriedUntilItsServerIsThere() throws Exception {
        DeviceDiscoveryService.resetCounts();
        SysLog.clear();
        NativeUSB.subscribeUSBChangeEvents();
        assertTrue(EventsRig.waitUntil(() -> SysLog.startingWith(CANNOT_OPEN_PREFIX).size() == 1,
                5000), SysLog.list().toString());
        // The thread now waits out its 2 s between attempts: a stop ends that wait at once.
        Thread.sleep(300);
        long millis = unsubscribeMillis();
        assertTrue(millis < PROMPT_MS, millis + " ms");
        assertEquals(List.of(), ThreadCensus.library());

        SysLog.clear();
        NativeUSB.subscribeUSBChangeEvents();
        Thread.sleep(4500);
        assertEquals(1, SysLog.startingWith(CANNOT_OPEN_PREFIX).size(), SysLog.list().toString());
        startServer();
        assertTrue(SysLog.waitFor(CALL_BACK_CREATED, 5000), SysLog.list().toString());
        oneCallFor(1024, 768, 0);
        assertEquals(0, SysLog.startingWith(LOST_PREFIX).size());
    }
}

package norvek.tests;

import static norvek.tests.EventsRig.CALL_BACK_CREATED;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * A handleDisplayChangedEvent that calls the subscription natives itself, on the display thread,
 * with a private Xvfb server (DISPLAY): the calls return at once, and a subscription ended there
 * leaves no thread behind.
 */
class DisplayReentryTest {
    @AfterEach
    void unsubscribe() {
        NativeUSB.unsubscribeUSBChangeEvents();
        DeviceDiscoveryService.setListener(null);
    }

    /**
     * Subscribes with a handler that counts its calls in `calls` and, in its first call only,
     * runs `inHandler`; returns how long that took in ms (-1 until it has run).
     */
    private static AtomicLong subscribeRunningInFirstCall(AtomicInteger calls, Runnable inHandler)
            throws InterruptedException {
        DeviceDiscoveryService.resetCounts();
        AtomicLong millis = new AtomicLong(-1);
        DeviceDiscoveryService.setListener(new DeviceDiscoveryService.Listener() {
            @Override
            public void displayChanged() {
                if (calls.incrementAndGet() != 1) return;
                long start = System.nanoTime();
                inHandler.run();
                millis.set((System.nanoTime() - start) / 1_000_000L);
            }
        });
        SysLog.clear();
        NativeUSB.subscribeUSBChangeEvents();
        assertTrue(SysLog.waitFor(CALL_BACK_CREATED, 5000), SysLog.list().toString());
        return millis;
    }

    @Test
    void aHandlerThatUnsubscribesReturnsAtOnceAndTheDisplayThreadEnds() throws Exception {
        AtomicInteger calls = new AtomicInteger();
        AtomicLong unsubscribeMillis =
                subscribeRunningInFirstCall(calls, NativeUSB::unsubscribeUSBChangeEvents);

        EventsRig.screenSize(1024, 768);
        assertTrue(EventsRig.waitUntil(() -> unsubscribeMillis.get() >= 0, 10_000),
                "the handler's unsubscription did not return");
        assertTrue(unsubscribeMillis.get() < 1000,
                "unsubscription from the handler took " + unsubscribeMillis.get() + " ms");
        assertFalse(SysLog.isOpen());
        assertTrue(EventsRig.waitUntil(() -> ThreadCensus.library().isEmpty(), 2000),
                ThreadCensus.library().toString());

        EventsRig.screenSize(1280, 1024);
        Thread.sleep(1000);
        assertEquals(1, calls.get(), "a call after the unsubscription");
        NativeUSB.unsubscribeUSBChangeEvents();
        assertEquals(List.of(), ThreadCensus.library());
    }

    // The display thread of the ended subscription is still inside this call when the new one
    // starts: both threads live at once, each with its own connection, and only the new one
    // delivers.
    @Test
    void aHandlerThatSubscribesAgainLeavesOneDisplayThreadAndOneCallPerChange() throws Exception {
        AtomicInteger calls = new AtomicInteger();
        AtomicLong restartMillis = subscribeRunningInFirstCall(calls, () -> {
            NativeUSB.unsubscribeUSBChangeEvents();
            NativeUSB.subscribeUSBChangeEvents();
        });
        EventsRig.screenSize(1024, 768);
        assertTrue(EventsRig.waitUntil(() -> restartMillis.get() >= 0, 10_000),
                "the handler's natives did not return");
        assertTrue(restartMillis.get() < 1000, "took " + restartMillis.get() + " ms");
        assertTrue(EventsRig.waitUntil(
                () -> ThreadCensus.threadsNamed("norvek-display").size() == 1, 2000),
                ThreadCensus.library().toString());
        assertTrue(SysLog.isOpen());

        // The new subscription's loop delivers each later change once.
        Thread.sleep(500);
        EventsRig.screenSize(1280, 1024);
        assertTrue(EventsRig.waitUntil(() -> calls.get() == 2, 5000), "no call: " + calls.get());
        Thread.sleep(1000);
        assertEquals(2, calls.get());
        NativeUSB.unsubscribeUSBChangeEvents();
        assertTrue(EventsRig.waitUntil(() -> ThreadCensus.library().isEmpty(), 2000),
                ThreadCensus.library().toString());
    }
}

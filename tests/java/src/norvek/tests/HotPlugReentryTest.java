package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import norvek.tests.EventsRig.HotPlugRecorder;
import org.junit.jupiter.api.Test;

/**
 * A handleUSBHotPlugEvent that calls the subscription natives itself, on the hot-plug thread:
 * nothing hangs, and a subscription made again from inside the call runs one hot-plug thread.
 */
class HotPlugReentryTest extends WatchedDirectoryTest {
    /** How long a native called from the handler may take before it counts as hanging. */
    static final long HANG_MS = 10_000;

    @Test
    void aHandlerThatSubscribesWhileAnotherThreadUnsubscribesHangsNeither() throws Exception {
        HotPlugRecorder calls = HotPlugRecorder.install();
        AtomicLong handlerSubscribed = new AtomicLong();
        boolean[] unsubscriberEnded = new boolean[1];
        Thread[] unsubscriber = new Thread[1];
        calls.duringCall = () -> {
            calls.duringCall = () -> {};
            unsubscriber[0] = new Thread(() -> {
                NativeUSB.unsubscribeUSBChangeEvents();
                unsubscriberEnded[0] = true;
            }, "reentry-unsubscriber");
            unsubscriber[0].setDaemon(true);
            unsubscriber[0].start();
            sleep(300);
            NativeUSB.subscribeUSBChangeEvents();  // documented as harmless while subscribed
            handlerSubscribed.set(System.nanoTime());
        };
        NativeUSB.subscribeUSBChangeEvents();
        EventsRig.touch("reentry-a");
        assertTrue(EventsRig.waitUntil(() -> calls.ends.size() == 1, 6000 + HANG_MS),
                "the handler's subscription did not return");
        unsubscriber[0].join(HANG_MS);
        assertFalse(unsubscriber[0].isAlive(), "the unsubscription hangs");
        assertTrue(unsubscriberEnded[0]);
        // The handler subscribed after the unsubscription had begun: its subscription is in force.
        assertTrue(EventsRig.waitUntil(
                () -> ThreadCensus.threadsNamed("norvek-hotplug").size() == 1, 2000),
                ThreadCensus.library().toString());
        assertTrue(SysLog.isOpen());
        EventsRig.remove("reentry-a");
    }

    @Test
    void aHandlerThatUnsubscribesReturnsAtOnceAndEndsItsThreads() throws Exception {
        HotPlugRecorder calls = HotPlugRecorder.install();
        AtomicLong unsubscribeMillis = new AtomicLong(-1);
        calls.duringCall = () -> {
            calls.duringCall = () -> {};
            long start = System.nanoTime();
            NativeUSB.unsubscribeUSBChangeEvents();
            unsubscribeMillis.set((System.nanoTime() - start) / 1_000_000L);
        };
        NativeUSB.subscribeUSBChangeEvents();
        EventsRig.touch("reentry-b");
        assertTrue(EventsRig.waitUntil(() -> calls.ends.size() == 1, 6000 + HANG_MS),
                "the handler's unsubscription did not return");
        assertTrue(unsubscribeMillis.get() >= 0 && unsubscribeMillis.get() < 1000,
                "unsubscription from the handler took " + unsubscribeMillis.get() + " ms");
        assertFalse(SysLog.isOpen());
        assertTrue(EventsRig.waitUntil(() -> ThreadCensus.library().isEmpty(), 2000),
                ThreadCensus.library().toString());
        assertEquals(List.of(), EventsRig.descriptorsOfUdevDb());

        for (int i = 0; i < 3; i++) EventsRig.touch("after-b" + i);
        Thread.sleep(4000);
        assertEquals(1, calls.calls(), "a call after the unsubscription");
        for (int i = 0; i < 3; i++) EventsRig.remove("after-b" + i);
        EventsRig.remove("reentry-b");
    }

    @Test
    void aHandlerThatSubscribesAgainLeavesOneHotPlugThreadAndOneCallPerChange() throws Exception {
        HotPlugRecorder calls = HotPlugRecorder.install();
        AtomicInteger inCall = new AtomicInteger();
        AtomicInteger mostAtOnce = new AtomicInteger();
        Runnable overlap = () -> {
            mostAtOnce.accumulateAndGet(inCall.incrementAndGet(), Math::max);
            sleep(200);
            inCall.decrementAndGet();
        };
        calls.duringCall = () -> {
            calls.duringCall = overlap;
            NativeUSB.unsubscribeUSBChangeEvents();
            NativeUSB.subscribeUSBChangeEvents();
        };
        List<String> before = ThreadCensus.names();
        NativeUSB.subscribeUSBChangeEvents();
        EventsRig.touch("reentry-c");
        assertTrue(EventsRig.waitUntil(() -> calls.ends.size() == 1, 6000 + HANG_MS),
                "the handler's natives did not return");
        assertTrue(EventsRig.waitUntil(
                () -> ThreadCensus.threadsNamed("norvek-hotplug").size() == 1, 2000),
                ThreadCensus.library().toString());
        Thread.sleep(500);
        assertEquals(1, ThreadCensus.threadsNamed("norvek-hotplug").size(),
                ThreadCensus.library().toString());

        // One later change, past the hold-off of the new subscription and of the first call.
        Thread.sleep(Math.max(0, calls.ends.get(0) + 3200 - System.currentTimeMillis()));
        EventsRig.touch("later-c");
        assertTrue(EventsRig.waitUntil(() -> calls.ends.size() == 2, 2000), "no call");
        Thread.sleep(1500);
        assertEquals(2, calls.calls(), "calls for one later change: " + (calls.calls() - 1));
        assertEquals(1, mostAtOnce.get());

        NativeUSB.unsubscribeUSBChangeEvents();
        assertEquals(List.of(), ThreadCensus.addedSince(before, 2000));
        assertEquals(List.of(), ThreadCensus.library());
        assertEquals(List.of(), EventsRig.descriptorsOfUdevDb());
        EventsRig.remove("reentry-c");
        EventsRig.remove("later-c");
    }

    static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}

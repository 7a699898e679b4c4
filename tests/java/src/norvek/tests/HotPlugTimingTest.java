package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.tests.EventsRig.HotPlugRecorder;
import org.junit.jupiter.api.Test;

/** The hold-off between deliveries, measured from the end of the previous delivery. */
class HotPlugTimingTest extends WatchedDirectoryTest {

    @Test
    void changesDuringACallAreDroppedAndLaterOnesWaitThreeSecondsFromTheEndOfTheCall()
            throws Exception {
        HotPlugRecorder calls = HotPlugRecorder.install();
        // The first call takes a second, and the directory changes while it runs.
        calls.busyMillis = 1000;
        calls.duringCall = () -> {
            calls.duringCall = () -> {};
            for (int i = 0; i < 3; i++) EventsRig.touch("during" + i);
        };
        NativeUSB.subscribeUSBChangeEvents();
        EventsRig.touch("first");
        assertTrue(EventsRig.waitUntil(() -> calls.ends.size() == 1, 6000), "no first call");
        calls.busyMillis = 0;
        long firstEnd = calls.ends.get(0);
        Thread.sleep(Math.max(0, firstEnd + 4500 - System.currentTimeMillis()));
        assertEquals(1, calls.calls(), "the changes made during the call led to a call");

        // The hold-off has passed: a change is delivered at once.
        long touched = System.currentTimeMillis();
        EventsRig.touch("second");
        assertTrue(EventsRig.waitUntil(() -> calls.ends.size() == 2, 2000), "no second call");
        assertTrue(calls.starts.get(1) - touched < 500,
                "second call " + (calls.starts.get(1) - touched) + " ms after the change");

        // A change one second after a delivery is delivered three seconds after its end (on the
        // monotonic clock the library's hold-off uses).
        long secondEnd = calls.ends.get(1);
        Thread.sleep(Math.max(0, secondEnd + 1000 - System.currentTimeMillis()));
        EventsRig.touch("third");
        assertTrue(EventsRig.waitUntil(() -> calls.calls() == 3, 6000), "no third call");
        long third = (calls.startNanos.get(2) - calls.endNanos.get(1)) / 1_000_000;
        assertTrue(third >= 3000 && third < 4500, third + " ms after the end");
        Thread.sleep(1000);
        assertEquals(3, calls.calls());
        assertEquals(3, DeviceDiscoveryService.hotPlugCalls());

        NativeUSB.unsubscribeUSBChangeEvents();
        for (String n : new String[] {"first", "second", "third", "during0", "during1", "during2"}) {
            EventsRig.remove(n);
        }
    }
}

package norvek.tests;

import static norvek.tests.EventsRig.SIGRTMIN;
import static norvek.tests.EventsRig.count;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import norvek.tests.EventsRig.HotPlugRecorder;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

/**
 * Hot-plug notification through the udev database directory of a umockdev testbed, in a JVM
 * without a display (the display thread turns itself off; hot-plug keeps working).
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class HotPlugTest extends WatchedDirectoryTest {
    static final String ATTACHED = "NORVEK: Native Java USB_Changed_Thread() Attached JNIEnv = ";
    static final String DETACHED = "NORVEK: Native Java USB_Changed_Thread() Detached JNIEnv = ";

    @Test
    @Order(1)
    void aBurstRightAfterSubscribingIsOneCallThreeSecondsAfterTheSubscription()
            throws Exception {
        EventsRig.assumeSignalsCarryTheirFd();
        HotPlugRecorder calls = HotPlugRecorder.install();
        SysLog.clear();
        long subscribed = System.nanoTime();
        NativeUSB.subscribeUSBChangeEvents();
        for (int i = 0; i < 10; i++) EventsRig.touch("burst" + i);

        assertTrue(EventsRig.waitUntil(() -> calls.calls() >= 1, 6000), "no call");
        // Both on the monotonic clock the library's hold-off uses.
        long after = (calls.startNanos.get(0) - subscribed) / 1_000_000;
        assertTrue(after >= 3000 && after < 4500, "call " + after + " ms after");
        Thread.sleep(1000);
        assertEquals(1, calls.calls());
        assertEquals(1, DeviceDiscoveryService.hotPlugCalls());

        // The handler's two lines for each signal, written by the hot-plug thread before the
        // delivery that they led to, then the delivery's two lines.
        List<Integer> watch = EventsRig.descriptorsOfUdevDb();
        assertEquals(1, watch.size(), watch.toString());
        assertTrue(SysLog.waitFor(DETACHED + envOf(SysLog.list()), 1000));
        List<String> log = SysLog.list();
        assertEquals(10, count(log, "NORVEK: sig= " + SIGRTMIN), log.toString());
        assertEquals(10, count(log, "NORVEK: si->si_fd= " + watch.get(0)), log.toString());
        int attached = indexStartingWith(log, ATTACHED);
        int detached = indexStartingWith(log, DETACHED);
        assertTrue(log.lastIndexOf("NORVEK: si->si_fd= " + watch.get(0)) < attached, log.toString());
        assertTrue(attached < detached, log.toString());
        assertFalse(envOf(log).equals("0"), log.toString());
        assertEquals(ATTACHED.replace("Attached", "Detached") + envOf(log), log.get(detached));
        for (int p : SysLog.priorities()) assertEquals(6, p);

        NativeUSB.unsubscribeUSBChangeEvents();
        for (int i = 0; i < 10; i++) EventsRig.remove("burst" + i);
    }

    @Test
    @Order(2)
    void aSecondSubscriptionDoesNothingAndAJavaThreadsSleepIsNotCutShortByChanges()
            throws Exception {
        HotPlugRecorder calls = HotPlugRecorder.install();
        SysLog.clear();
        NativeUSB.subscribeUSBChangeEvents();
        assertTrue(SysLog.waitFor(EventsRig.NO_DISPLAY, 5000));
        SysLog.clear();
        NativeUSB.subscribeUSBChangeEvents();
        Thread.sleep(200);
        assertEquals(List.of(), SysLog.list());
        assertEquals(1, ThreadCensus.threadsNamed("norvek-hotplug").size());
        assertEquals(List.of(), ThreadCensus.threadsNamed("norvek-display"));
        assertEquals(1, EventsRig.descriptorsOfUdevDb().size());

        long[] slept = new long[1];
        Thread sleeper = new Thread(() -> {
            long start = System.nanoTime();
            try {
                Thread.sleep(2000);
            } catch (InterruptedException e) {
                return;
            }
            slept[0] = (System.nanoTime() - start) / 1_000_000L;
        });
        sleeper.start();
        for (int i = 0; i < 40; i++) {
            EventsRig.touch("sleep" + i);
            EventsRig.remove("sleep" + i);
            Thread.sleep(25);
        }
        sleeper.join();
        assertTrue(slept[0] >= 2000, "slept " + slept[0] + " ms");
        assertTrue(count(SysLog.list(), "NORVEK: sig= " + SIGRTMIN) >= 40);
        assertTrue(EventsRig.waitUntil(() -> calls.calls() == 1, 6000));
    }

    @Test
    @Order(3)
    void nothingIsCalledAfterTheUnsubscription() throws Exception {
        HotPlugRecorder calls = HotPlugRecorder.install();
        NativeUSB.subscribeUSBChangeEvents();
        EventsRig.touch("pending");  // still held off when the unsubscription comes
        Thread.sleep(300);
        SysLog.clear();
        NativeUSB.unsubscribeUSBChangeEvents();
        assertEquals("NORVEK: Native Java unsubscribeUSBChangeEvents()", SysLog.list().get(0));
        assertFalse(SysLog.isOpen());
        assertEquals(List.of(), ThreadCensus.threadsNamed("norvek-hotplug"));
        assertEquals(List.of(), EventsRig.descriptorsOfUdevDb());

        for (int i = 0; i < 5; i++) EventsRig.touch("after" + i);
        Thread.sleep(4500);
        assertEquals(0, calls.calls());
        assertEquals(0, DeviceDiscoveryService.hotPlugCalls());
        for (int i = 0; i < 5; i++) EventsRig.remove("after" + i);
        EventsRig.remove("pending");
    }

    static int indexStartingWith(List<String> log, String prefix) {
        for (int i = 0; i < log.size(); i++) if (log.get(i).startsWith(prefix)) return i;
        return -1;
    }

    static String envOf(List<String> log) {
        int i = indexStartingWith(log, ATTACHED);
        return i < 0 ? "?" : log.get(i).substring(ATTACHED.length());
    }
}

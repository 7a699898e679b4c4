package norvek.tests;

import static norvek.tests.EventsRig.ENTERED;
import static norvek.tests.EventsRig.NO_DISPLAY;
import static norvek.tests.EventsRig.count;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import org.junit.jupiter.api.Test;

/** Subscribing and unsubscribing, in a JVM without a display. */
class EventsSubscriptionTest extends WatchedDirectoryTest {
    static final String SUBSCRIBE = "NORVEK: Native Java subscribeUSBChangeEvents() ";

    @Test
    void theSubscriptionOpensTheLogAndLogsItsLinesAndWithoutADisplayTurnsDisplayNotificationOff()
            throws Exception {
        SysLog.clear();
        NativeUSB.subscribeUSBChangeEvents();
        assertTrue(SysLog.isOpen());
        assertEquals("libNorvek", SysLog.ident());
        assertEquals(0x21, SysLog.option());
        assertTrue(SysLog.waitFor(NO_DISPLAY, 5000), SysLog.list().toString());
        List<String> log = SysLog.list();

        String[] names = {"JavaVM* = ", "JNIEnv = ", "jclass = ", "jmethodID = "};
        for (int i = 0; i < names.length; i++) {
            assertTrue(log.get(i).startsWith(SUBSCRIBE + names[i]), log.toString());
            long value = Long.parseLong(log.get(i).substring((SUBSCRIBE + names[i]).length()));
            assertNotEquals(0L, value, log.get(i));
        }
        assertEquals(2, count(log, ENTERED), log.toString());
        assertEquals(1, count(log, NO_DISPLAY), log.toString());
        assertTrue(log.indexOf(NO_DISPLAY) > log.indexOf(ENTERED), log.toString());
        assertEquals(7, log.size(), log.toString());
        for (int p : SysLog.priorities()) assertEquals(6, p);

        // Everything else of the subscription still works.
        assertEquals(1, ThreadCensus.threadsNamed("norvek-hotplug").size());
        assertEquals(List.of(), ThreadCensus.threadsNamed("norvek-display"));
        assertEquals(1, EventsRig.descriptorsOfUdevDb().size());

        SysLog.clear();
        NativeUSB.unsubscribeUSBChangeEvents();
        assertEquals(List.of("NORVEK: Native Java unsubscribeUSBChangeEvents()"), SysLog.list());
        assertFalse(SysLog.isOpen());
        assertEquals(List.of(), ThreadCensus.threadsNamed("norvek-hotplug"));
    }

    @Test
    void fiftySubscriptionsAndUnsubscriptionsLeaveNoThreadBehind() throws Exception {
        NativeUSB.subscribeUSBChangeEvents();
        NativeUSB.unsubscribeUSBChangeEvents();
        List<String> before = ThreadCensus.names();
        for (int i = 0; i < 50; i++) {
            NativeUSB.subscribeUSBChangeEvents();
            NativeUSB.unsubscribeUSBChangeEvents();
        }
        assertEquals(List.of(), ThreadCensus.threadsNamed("norvek-hotplug"));
        assertEquals(List.of(), ThreadCensus.threadsNamed("norvek-display"));
        assertEquals(List.of(), EventsRig.descriptorsOfUdevDb());
        assertEquals(List.of(), ThreadCensus.addedSince(before, 2000), "threads left behind; before: " + before);
    }
}

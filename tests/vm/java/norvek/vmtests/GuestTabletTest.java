package norvek.vmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.stream.Collectors;
import marbeloquint.orvo.connections.usb.NativeUSB;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The library against real kernel USB devices: configfs HID gadgets on dummy_hcd (made by
 * tests/vm/guest/usb_tests.sh), usbhid, a real systemd-udevd with the package's rules, busybox
 * syslogd for the log. The gadgets:
 * <ul>
 * <li>pen: 5543:0064, the pen descriptor (X and Y 0..32767, pressure 0..8191), 8-byte reports in
 * 8-byte packets, so that every report is followed by a zero-length packet;
 * <li>fam: 4e56:0701 (the family's vendor, OUT endpoint 0x02), a descriptor of the test corpus
 * (logical_maxima_x_y), with an interrupt OUT endpoint;
 * <li>half: 5543:0065, the corpus's physical_min_then_max;
 * <li>other: 1d6b:0104, a vendor the library does not serve.
 * </ul>
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class GuestTabletTest {
    private static final String ZERO_LENGTH_LINE =
            "NORVEK: libusb_interrupt_transfer failed. Bytes written (0). Error Code ()";
    private static final String READER_STOPPED = "NORVEK: readThreadLoop has stopped.";
    private static final List<Long> hotPlugCalls = new CopyOnWriteArrayList<>();

    @BeforeAll
    static void subscribe() {
        Guest.subscribe(hotPlugCalls);
    }

    @AfterAll
    static void unsubscribe() {
        NativeUSB.unsubscribeUSBChangeEvents();
    }

    /** A connected instance of the gadget's device, plugged first if need be. */
    private static long connect(String gadget, boolean anyDriver) {
        Path device = Guest.plug(gadget, anyDriver);
        long handle = NativeUSB.createNativeUsbInstance();
        assertNotEquals(0, handle);
        assertTrue(NativeUSB.connectNativeUsb(handle, Guest.listedKey(device)), "connect " + gadget);
        return handle;
    }

    private static int sequence(byte[] report) {
        return (report[1] & 0xff) | (report[2] & 0xff) << 8 | (report[3] & 0xff) << 16 | (report[4] & 0xff) << 24;
    }

    /** Polls until `count` reports came or the time is up; their sequence numbers. */
    private static List<Integer> poll(long handle, int count, long millis) {
        List<Integer> seen = new ArrayList<>();
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(millis);
        while (seen.size() < count && System.nanoTime() < end) {
            byte[] r = NativeUSB.readNativeUsbState(handle);
            if (r == null) Guest.sleep(1);
            else seen.add(sequence(r));
        }
        return seen;
    }

    private static Process writer(String gadget, int count) {
        return Guest.start("hidg_writer", Guest.hidg(gadget), "8", Integer.toString(count));
    }

    /** Sends `count` reports through the gadget and polls them: their sequence numbers. */
    private static List<Integer> sendAndPoll(String gadget, long handle, int count) throws InterruptedException {
        Process w = writer(gadget, count);
        List<Integer> seen = poll(handle, count, 60_000);
        assertTrue(w.waitFor(10, TimeUnit.SECONDS), "the writer ends");
        return seen;
    }

    @Test
    @Order(1)
    void theRulesGiveTheSeatsUserTheServedVendorsOnly() {
        Path pen = Guest.plug("pen");
        Path other = Guest.plug("other");
        assertTrue(Guest.sh("udevadm info -q property " + pen).contains("uaccess"), "pen tagged");
        assertFalse(Guest.sh("udevadm info -q property " + other).contains("uaccess"), "other not tagged");
    }

    @Test
    @Order(2)
    void discoveryListsEachServedTabletByItsKeyAndNoOther() {
        Path pen = Guest.plug("pen");
        Path fam = Guest.plug("fam", true);
        Path half = Guest.plug("half", true);
        Path other = Guest.plug("other");
        String text = NativeUSB.discoverUSBInputDevices();
        assertNotNull(text);
        Set<String> listed = new TreeSet<>(Arrays.asList(text.split("\\|")));
        assertEquals(new TreeSet<>(List.of(Guest.key(pen), Guest.key(fam), Guest.key(half))), listed);
        assertFalse(text.contains(Guest.key(other).substring(0, 7)));
        for (Path d : List.of(pen, fam, half)) {
            assertEquals(Integer.parseInt(Guest.attr(d, "idVendor"), 16), NativeUSB.getNativeUsbVidDirect(Guest.key(d)));
            assertEquals(Integer.parseInt(Guest.attr(d, "idProduct"), 16), NativeUSB.getNativeUsbPidDirect(Guest.key(d)));
        }
    }

    @ParameterizedTest(name = "{0}")
    @Order(3)
    @CsvSource({
        // gadget, usbhid binds it, VID, PID, largest X, largest Y
        "pen,  true,  0x5543, 0x0064, 65534, 65534",
        "fam,  false, 0x4e56, 0x0701, 32767, 20480",
        "half, false, 0x5543, 0x0065, 10000, 16384",
    })
    void connectTakesInterfaceZeroAndReadsIdentityAndExtents(
            String gadget, boolean usbhid, String vid, String pid, int maxX, int maxY) {
        Path device = Guest.plug(gadget, !usbhid);
        if (usbhid) assertEquals("usbhid", Guest.interfaceDriver(device));
        long handle = NativeUSB.createNativeUsbInstance();
        try {
            assertTrue(NativeUSB.connectNativeUsb(handle, Guest.listedKey(device)));
            assertEquals("usbfs", Guest.interfaceDriver(device));
            assertEquals(Integer.decode(vid), NativeUSB.getNativeUsbVid(handle));
            assertEquals(Integer.decode(pid), NativeUSB.getNativeUsbPid(handle));
            assertEquals("Pen " + gadget, NativeUSB.getNativeUsbProductName(handle));
            assertEquals("SN-" + gadget, NativeUSB.getNativeUsbSerialNumber(handle));
            assertEquals(maxX, NativeUSB.readMaxX(handle));
            assertEquals(maxY, NativeUSB.readMaxY(handle));
        } finally {
            NativeUSB.destroyNativeUsbInstance(handle);
        }
    }

    @Test
    @Order(4)
    void everyReportArrivesInOrderAtTheDevicesRate() throws Exception {
        long handle = connect("pen", false);
        try {
            int count = 2000;
            long start = System.nanoTime();
            List<Integer> seen = sendAndPoll("pen", handle, count);
            double seconds = (System.nanoTime() - start) / 1e9;
            assertEquals(count, seen.size(), "reports read");
            for (int i = 0; i < count; i++) assertEquals(i, seen.get(i), "report " + i);
            assertEquals(null, NativeUSB.readNativeUsbState(handle));
            System.out.printf("[vm] %d reports, 0 lost, %.0f a second%n", count, count / seconds);
        } finally {
            NativeUSB.destroyNativeUsbInstance(handle);
        }
    }

    // A report that fills its packet exactly is ended by a zero-length packet, which comes to the
    // reader as a transfer of no byte: the line is logged, but not once per report.
    @Test
    @Order(5)
    void zeroLengthPacketsAfterFullReportsAreNotLoggedOncePerReport() throws Exception {
        long handle = connect("pen", false);
        try {
            long mark = Guest.logMark();
            assertEquals(500, sendAndPoll("pen", handle, 500).size());
            Guest.sleep(200);
            List<String> reader = Guest.linesSince(mark).stream()
                    .filter(l -> l.startsWith("NORVEK: libusb_interrupt_transfer failed.")).collect(Collectors.toList());
            assertTrue(reader.stream().anyMatch(l -> l.equals(ZERO_LENGTH_LINE)), "the line is still there: " + reader);
            assertTrue(reader.size() <= 2, reader.size() + " reader lines for 500 reports");
        } finally {
            NativeUSB.destroyNativeUsbInstance(handle);
        }
    }

    // The library leaves a detached kernel driver detached; norvek-check says who released it
    // and that replugging gives it back.
    @Test
    @Order(6)
    void afterDestroyInterfaceZeroHasNoDriverAndNorvekCheckSaysWhy() {
        Path device = Guest.plug("pen");
        assertEquals("usbhid", Guest.interfaceDriver(device));
        long handle = connect("pen", false);
        NativeUSB.destroyNativeUsbInstance(handle);
        assertEquals("", Guest.interfaceDriver(device));
        String said = checkReportOf(Guest.key(device));
        assertTrue(said.matches("(?is).*releas.*") && said.matches("(?is).*replug.*"),
                "norvek-check says a service of the library released the tablet and replugging gives it back:\n" + said);
        Path again = Guest.plug("pen");
        assertEquals("usbhid", Guest.interfaceDriver(again));
        said = checkReportOf(Guest.key(again));
        assertFalse(said.matches("(?is).*releas.*"), said);
    }

    /** What norvek-check's text report says of the device with this key (its paragraph). */
    private static String checkReportOf(String key) {
        String text = Guest.run("norvek-check").output();
        int at = text.indexOf("\n" + key + " ");
        assertTrue(at >= 0, "norvek-check lists " + key + ":\n" + text);
        int end = text.indexOf("\n\n", at + 1);
        return text.substring(at + 1, end < 0 ? text.length() : end);
    }

    /** The row of the log table (docs/system-log.md) that tells the reader's stop. */
    private static String logTableRowOfTheReadersStop() throws Exception {
        return Files.readAllLines(Guest.SHARE.resolve("system-log.md")).stream()
                .filter(l -> l.startsWith("|") && l.contains("readThreadLoop has stopped")).findFirst().orElse("");
    }

    @Test
    @Order(7)
    void anUnplugDuringAReadEndsTheReaderWithTheKernelsErrorAsTheLogTableNamesIt() throws Exception {
        long handle = connect("pen", false);
        Process w = writer("pen", 0);
        try {
            assertEquals(100, poll(handle, 100, 20_000).size());
            long mark = Guest.logMark();
            Guest.unplug("pen");
            String stop = Guest.awaitLine(mark, READER_STOPPED, 10_000);
            assertNotNull(stop, "the reader stops: " + Guest.linesSince(mark));
            List<String> errors = Guest.linesSince(mark).stream()
                    .filter(l -> l.startsWith("NORVEK: libusb_interrupt_transfer failed.") && l.contains("Error Code (LIBUSB_"))
                    .map(l -> l.replaceAll(".*Error Code \\((\\w*)\\).*", "$1")).collect(Collectors.toList());
            System.out.println("[vm] unplug during a read: " + errors);
            // The kernel fails the read under way with LIBUSB_ERROR_IO (now and then already with
            // LIBUSB_ERROR_NO_DEVICE) and every later one with NO_DEVICE, on which the reader
            // stops; the log table's row of the stop names what was seen, IO among it.
            assertTrue(errors.equals(List.of("LIBUSB_ERROR_IO", "LIBUSB_ERROR_NO_DEVICE"))
                    || errors.equals(List.of("LIBUSB_ERROR_NO_DEVICE")), errors.toString());
            String row = logTableRowOfTheReadersStop();
            for (String error : errors) assertTrue(row.contains(error), "the log table names " + error + ": " + row);
            assertTrue(row.contains("LIBUSB_ERROR_IO"), "the log table names LIBUSB_ERROR_IO: " + row);
            while (NativeUSB.readNativeUsbState(handle) != null) {}
        } finally {
            w.destroyForcibly();
            long start = System.nanoTime();
            NativeUSB.destroyNativeUsbInstance(handle);
            assertTrue(System.nanoTime() - start < TimeUnit.SECONDS.toNanos(2), "destroy returns at once");
        }
    }

    // Writes go on while the tablet is unplugged and until the kernel has removed it, then one
    // more: what the gadget received is what was sent, and the failures are the kernel's.
    @Test
    @Order(8)
    void anUnplugDuringWritesFailsThemWithTheKernelsErrors() throws Exception {
        long handle = connect("fam", true);
        Path received = Path.of("/tmp/fam.received");
        Process drain = new ProcessBuilder("cat", Guest.hidg("fam")).redirectOutput(received.toFile()).start();
        AtomicBoolean unplugged = new AtomicBoolean();
        AtomicBoolean gone = new AtomicBoolean();
        char[] report = {2, 1, 0x80, 0xff, 0, 0, 0, 7};
        List<Boolean> before = new CopyOnWriteArrayList<>();
        List<Boolean> after = new CopyOnWriteArrayList<>();
        Thread sender = new Thread(() -> {
            boolean last = false;
            while (!last) {
                last = gone.get();
                boolean sent = NativeUSB.writeCommand(handle, report);
                (unplugged.get() ? after : before).add(sent);
            }
        });
        try {
            long mark = Guest.logMark();
            sender.start();
            while (before.size() < 20) Guest.sleep(10);
            unplugged.set(true);
            Guest.unplug("fam");
            gone.set(true);
            sender.join(20_000);
            assertFalse(sender.isAlive(), "writes return after the unplug");
            assertFalse(before.contains(false), "writes before the unplug: " + before);
            assertFalse(after.get(after.size() - 1), "a write once the tablet is gone");
            List<String> failed = Guest.linesSince(mark).stream().filter(l -> l.startsWith("NORVEK: write_Device failed."))
                    .map(l -> l.replaceAll(".*Error Code \\((\\w*)\\).*", "$1")).collect(Collectors.toList());
            System.out.println("[vm] unplug during writes: " + failed.size() + " failed, the first "
                    + failed.subList(0, Math.min(3, failed.size())));
            assertTrue(Set.of("LIBUSB_ERROR_IO", "LIBUSB_ERROR_NO_DEVICE").containsAll(failed), failed.toString());
            assertEquals("LIBUSB_ERROR_NO_DEVICE", failed.get(failed.size() - 1), "once the device is gone");
            byte[] got = Files.readAllBytes(received);
            assertTrue(got.length >= 8 * 20 && got.length % 8 == 0, got.length + " bytes received");
            for (int i = 0; i < got.length; i++) assertEquals((byte) report[i % 8], got[i], "byte " + i);
        } finally {
            drain.destroyForcibly();
            NativeUSB.destroyNativeUsbInstance(handle);
        }
    }

    @Test
    @Order(9)
    void aReplugGivesANewKeyThatConnectsAndTheOldOneDoesNot() throws Exception {
        Path first = Guest.plug("pen");
        String old = Guest.key(first);
        Guest.unplug("pen");
        String key = Guest.key(Guest.plug("pen"));
        assertNotEquals(old, key);
        assertTrue(NativeUSB.discoverUSBInputDevices().contains(key));
        long stale = NativeUSB.createNativeUsbInstance();
        assertFalse(NativeUSB.connectNativeUsb(stale, old));
        NativeUSB.destroyNativeUsbInstance(stale);
        long handle = connect("pen", false);
        try {
            assertEquals(50, sendAndPoll("pen", handle, 50).size());
        } finally {
            NativeUSB.destroyNativeUsbInstance(handle);
        }
    }

    @Test
    @Order(10)
    void aSecondJvmCannotTakeATabletThatIsInUse() throws Exception {
        Path device = Guest.plug("pen");
        long handle = connect("pen", false);
        Process w = writer("pen", 0);
        try {
            assertEquals(20, poll(handle, 20, 20_000).size());
            Guest.Result second = Guest.run("java", "-Xcheck:jni", "-cp", System.getProperty("java.class.path"),
                    ConnectOnce.class.getName(), Guest.key(device));
            assertTrue(second.output().contains("connected false"), second.output());
            assertTrue(second.output().contains("NORVEK: Unable to claim interface. Closing device."), second.output());
            assertEquals(50, poll(handle, 50, 20_000).size(), "the first JVM reads on");
        } finally {
            w.destroyForcibly();
            NativeUSB.destroyNativeUsbInstance(handle);
        }
    }

    // norvek-check on real sysfs: the descriptor sysfs shows while usbhid is bound, the driver,
    // the node udev made; and as a user the node is not given to.
    @Test
    @Order(11)
    void norvekCheckReadsTheKernelsSysfsAndRefusesAUserWithoutAccess() {
        Path device = Guest.plug("pen");
        String key = Guest.key(device);
        String said = checkReportOf(key);
        assertTrue(said.matches("(?s).*report descriptor: +largest X (32767|65534), Y (32767|65534),.*"), said);
        assertTrue(said.matches("(?s).*interface 0 driver: +usbhid\n.*"), said);
        String node = String.format("/dev/bus/usb/%03d/%03d", Integer.parseInt(Guest.attr(device, "busnum")),
                Integer.parseInt(Guest.attr(device, "devnum")));
        assertTrue(said.matches("(?s).*device node: +" + node + " .*"), said);
        Guest.Result nobody = Guest.run("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "norvek-check");
        assertEquals(2, nobody.status(), nobody.output());
        assertTrue(nobody.output().contains("this user:           nobody may not open it"), nobody.output());
    }

    // Changes of the udev database as udevd makes them, one plug or unplug about every second:
    // the calls into Java come at most one in 3 s (on the monotonic clock), and a change made
    // during the hold-off is delivered at its end.
    @Test
    @Order(12)
    void hotPlugCallsThroughUdevdComeAtLeastThreeSecondsApart() {
        long start = System.nanoTime();
        long lastChange = start;
        while (System.nanoTime() - start < TimeUnit.SECONDS.toNanos(10)) {
            Guest.plug("half", true);
            // The unplug's change can be delivered before the unplug returns: a call after the
            // unplug began is the one that tells of it.
            lastChange = System.nanoTime();
            Guest.unplug("half");
        }
        final long changed = lastChange;
        while (System.nanoTime() < changed + TimeUnit.SECONDS.toNanos(7) && hotPlugCalls.stream().noneMatch(t -> t > changed))
            Guest.sleep(50);
        List<Long> calls = new ArrayList<>(hotPlugCalls);
        List<Double> gaps = new ArrayList<>();
        for (int i = 1; i < calls.size(); i++) gaps.add((calls.get(i) - calls.get(i - 1)) / 1e9);
        System.out.println("[vm] hot-plug call gaps (s): " + gaps);
        assertTrue(calls.stream().filter(t -> t > start).count() >= 3, "calls during 10 s of changes: " + gaps);
        for (double g : gaps) assertTrue(g >= 3.0, "a gap of " + g + " s: " + gaps);
        assertTrue(calls.stream().anyMatch(t -> t > changed), "the last change is delivered");
    }
}

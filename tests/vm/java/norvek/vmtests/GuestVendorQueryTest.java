package norvek.vmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;
import marbeloquint.orvo.connections.usb.NativeUSB;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Pen tablets of the vendors that the library asks for their firmware version and extents at
 * open (the device query: nine feature report 2 commands, three of them answered), made with
 * FunctionFS by ffs_vendor_device (gadget "vq", made by tests/vm/guest/usb_tests.sh; its IDs are
 * set here while it is unplugged). The device's report descriptor says X 0..4000 and Y 0..3000,
 * its interface string is "03.01"; it records every request it receives in /tmp/vq.record and
 * answers the query as /tmp/vq.behaviour says.
 */
class GuestVendorQueryTest {
    private static final Path RECORD = Path.of("/tmp/vq.record");
    private static final Path BEHAVIOUR = Path.of("/tmp/vq.behaviour");
    private static final String SEND = "21 09 0302 0003 ";
    private static final String ASK = "a1 01 0302 0100";
    /** The query's requests in their order: the nine commands, an ask after the 4th, 5th and 6th. */
    private static final List<String> QUERY = List.of(SEND + "020200", SEND + "021804", SEND + "020300",
            SEND + "020400", ASK, SEND + "020100", ASK, SEND + "020101", ASK, SEND + "020800", SEND + "021001",
            SEND + "021804");

    @BeforeAll
    static void subscribe() {
        NativeUSB.subscribeUSBChangeEvents();
    }

    @AfterAll
    static void unsubscribe() {
        NativeUSB.unsubscribeUSBChangeEvents();
        Guest.unplug("vq");
    }

    /**
     * Plugs the device in afresh with these IDs and this behaviour and waits until the library
     * can connect it ({@link Guest#listedKey}) and a kernel
     * driver has interface 0: usbhid, or for 08ca:0010 the kernel's own driver of that vendor's
     * tablets, which sends feature reports of its own in its probe. The record is emptied once
     * the device has been quiet for 300 ms. Its sysfs folder.
     */
    private static Path plug(String vid, String pid, String behaviour) throws Exception {
        Guest.unplug("vq");
        Guest.sh("echo " + vid + " > $CFS/vq/idVendor && echo " + pid + " > $CFS/vq/idProduct");
        Files.writeString(BEHAVIOUR, behaviour + "\n");
        Path device = Guest.plug("vq");
        String key = Guest.listedKey(device);
        assertTrue(NativeUSB.discoverUSBInputDevices().contains(key), key + " listed");
        for (long size = -1; Files.size(RECORD) != size; Guest.sleep(300)) size = Files.size(RECORD);
        Files.write(RECORD, new byte[0]);  // the device appends to it: emptied, not removed
        return device;
    }

    /** Connects a new instance to the device, which takes interface 0 from its kernel driver. */
    private static long connect(Path device) {
        long handle = connectUnlessGone(device);
        assertNotEquals(0, handle, "the device left the bus before the connect");
        return handle;
    }

    /**
     * Connects a new instance to the device, which takes interface 0 from its kernel driver; but
     * where the connect fails because the device has left the bus or come back at another address
     * since it was listed, says so and gives 0, so that the row is plugged again. A failed connect
     * to a device still at its key fails the test.
     */
    private static long connectUnlessGone(Path device) {
        String key = Guest.key(device);
        long handle = NativeUSB.createNativeUsbInstance();
        assertNotEquals("", Guest.interfaceDriver(device));
        if (NativeUSB.connectNativeUsb(handle, key)) {
            assertEquals("usbfs", Guest.interfaceDriver(device));
            return handle;
        }
        NativeUSB.destroyNativeUsbInstance(handle);
        String now;
        try {
            now = Guest.key(device);
        } catch (RuntimeException gone) {
            now = "gone";
        }
        assertNotEquals(key, now, "the connect failed while " + key + " was on the bus");
        System.out.println("[vm] " + key + " left the bus before the connect (now " + now + "); the kernel's last lines: "
                + Guest.sh("dmesg | tail -8"));
        return 0;
    }

    /** A control request the device received, and what became of it ("= 020200", "-> stall"). */
    private record Request(String setup, String outcome) {
        boolean delivered() {
            return outcome.startsWith("-> ") && !outcome.equals("-> stall") && !outcome.startsWith("-> error");
        }
    }

    /** The requests of the record whose setup starts with the prefix, in their order. */
    private static List<Request> requests(String prefix) throws Exception {
        List<String> lines = Files.readAllLines(RECORD).stream().filter(l -> !l.startsWith("out "))
                .collect(Collectors.toList());
        List<Request> found = new ArrayList<>();
        for (int i = 0; i < lines.size(); i++) {
            if (lines.get(i).startsWith(" ") || !lines.get(i).startsWith(prefix)) continue;
            boolean done = i + 1 < lines.size() && lines.get(i + 1).startsWith(" ");
            found.add(new Request(lines.get(i), done ? lines.get(i + 1).strip() : "(pending)"));
        }
        return found;
    }

    /** The query's requests once the device has finished with every one (at most 3 s). */
    private static List<Request> settledQuery() throws Exception {
        List<Request> query = requests("");
        for (int i = 0; i < 60 && query.stream().anyMatch(r -> r.outcome().equals("(pending)")); i++) {
            Guest.sleep(50);
            query = requests("");
        }
        query.removeIf(r -> !r.setup().contains(" 0302 "));
        return query;
    }

    private static List<String> outPackets() throws Exception {
        return Files.readAllLines(RECORD).stream().filter(l -> l.startsWith("out ")).collect(Collectors.toList());
    }

    private static String hex(char[] data, int length) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < length; i++) b.append(String.format("%02x", data[i] & 0xff));
        return b.toString();
    }

    // The answers in the order asked (version, X, Y) as the device sends them: 02, then the
    // number's low and high byte. An answer the library received sets the firmware version and
    // the extents (the number less one: a one-byte answer, number 0, gives -1); where an ask
    // brought nothing (a stall, no data, or no answer within the 5 ms time-out) the firmware
    // version stays the interface string and the extents the report descriptor's.
    //
    // Whether a request got through within the library's 5 ms is the device's to say: this
    // kernel's dummy controller moves a control transfer on only at its timer's ticks, so now
    // and then a request misses the time-out (its data stage fails, or FunctionFS drops it
    // unread). A row is checked whole on a connect where every request got through; one where
    // some did not is plugged in and connected again, up to three times.
    @ParameterizedTest(name = "{0}:{1} {2}")
    @CsvSource({
        "0x08ca, 0x0010, answers 0105 3a98 2328, 01.05,  14999, 8999",
        "0x172f, 0x0031, answers 0190 ffff 0001, 01.144, 65534, 0",
        "0x172f, 0x0031, stall,                  03.01,  4000,  3000",
        "0x172f, 0x0031, late,                   03.01,  4000,  3000",
        "0x08ca, 0x0010, empty,                  03.01,  4000,  3000",
        "0x172f, 0x0031, short,                  00.00,  -1,    -1",
    })
    void theQueryReachesTheDeviceInItsOrderAndItsAnswersGiveVersionAndExtents(
            String vid, String pid, String behaviour, String version, int maxX, int maxY) throws Exception {
        boolean late = behaviour.equals("late");
        boolean allThrough = false;
        for (int attempt = 1; attempt <= 3 && !allThrough; attempt++) {
            Path device = plug(vid, pid, behaviour);
            long start = System.nanoTime();
            long handle = connectUnlessGone(device);
            if (handle == 0) continue;
            try {
                long millis = (System.nanoTime() - start) / 1_000_000;
                List<Request> query = requests("");
                query.removeIf(r -> !r.setup().contains(" 0302 "));
                long missed = query.stream().filter(r -> r.outcome().contains("error")).count();
                System.out.println("[vm] " + vid + ":" + pid + " " + behaviour + ": connect " + millis + " ms, "
                        + missed + " of " + query.size() + " requests past the time-out");
                // The settle second and nine pauses of 50 ms; 5 ms time-outs keep a device that
                // does not answer from adding more than a little (a generous bound for the emulator).
                assertTrue(millis >= 1450 && millis < 6000, millis + " ms");
                // Requests the host gave up on before the device read them are dropped by the
                // kernel's FunctionFS: what the device saw is the query's order, with gaps.
                List<String> setups = query.stream().map(Request::setup).collect(Collectors.toList());
                List<String> expectedSetups = QUERY.stream().map(q -> q.substring(0, 15)).collect(Collectors.toList());
                assertTrue(!setups.isEmpty(), "the device saw the query");
                int at = 0;
                for (String setup : setups) {
                    while (at < expectedSetups.size() && !expectedSetups.get(at).equals(setup)) at++;
                    assertTrue(at++ < expectedSetups.size(), "in the query's order: " + query);
                }
                assertEquals(Integer.decode(vid), NativeUSB.getNativeUsbVid(handle));
                String versionGot = NativeUSB.getNativeUsbFirmwareVersion(handle);
                int xGot = NativeUSB.readMaxX(handle);
                int yGot = NativeUSB.readMaxY(handle);
                if (late) {
                    // What the library holds was settled when the connect returned; the device
                    // says afterwards whether an answer reached the host. A guest starved of its
                    // host's time can stretch the host's 5 ms past the device's delay: then an
                    // answer did get through, and the connect is made again.
                    List<Request> settled = settledQuery();
                    if (settled.stream().anyMatch(Request::delivered)) {
                        System.out.println("[vm] a late answer got through within the time-out: " + settled);
                        continue;
                    }
                    assertEquals(List.of(version, maxX, maxY), List.of(versionGot, xGot, yGot), settled.toString());
                    allThrough = true;
                } else if (setups.equals(expectedSetups) && missed == 0) {
                    for (int i = 0; i < QUERY.size(); i++) {
                        String sent = QUERY.get(i);
                        String outcome = query.get(i).outcome();
                        if (sent.equals(ASK)) continue;
                        assertTrue(outcome.equals("= " + sent.substring(16)) || outcome.equals("(pending)")
                                || behaviour.equals("stall") && outcome.equals("= stall"), sent + ": " + outcome);
                    }
                    assertEquals(List.of(version, maxX, maxY), List.of(versionGot, xGot, yGot), query.toString());
                    allThrough = true;
                }
            } finally {
                NativeUSB.destroyNativeUsbInstance(handle);
            }
        }
        assertTrue(allThrough, "the query got through whole in one of three connects");
    }

    // The two ways of sending an output report, as the device receives them: an interrupt
    // transfer to OUT endpoint 0x01 of the output report length (9 bytes for product 0x040A,
    // else the 64 of the endpoint), and a SET_REPORT of an Output report of all 64 bytes.
    @ParameterizedTest(name = "{0}:{1}")
    @CsvSource({"0x08ca, 0x0010, 64", "0x172f, 0x040a, 9"})
    void outputReportsReachTheDeviceAsSent(String vid, String pid, int outputLength) throws Exception {
        long handle = connect(plug(vid, pid, "answers 0105 3a98 2328"));
        try {
            char[] command = new char[64];
            char[] firmware = new char[64];
            for (int i = 0; i < 64; i++) {
                command[i] = (char) (0x0100 | (i * 37 + 1) & 0xff);  // the high byte is dropped
                firmware[i] = (char) (0xff - i);
            }
            assertTrue(NativeUSB.writeCommand(handle, command));
            assertTrue(NativeUSB.writeFirmwareCommand(handle, firmware));
            assertTrue(NativeUSB.writeToControlTransfer(handle, command));
            assertEquals(List.of("out " + hex(command, outputLength), "out " + hex(firmware, outputLength)),
                    outPackets());
            assertEquals(List.of(new Request("21 09 0200 0040", "= " + hex(command, 64))), requests("21 09 0200 "));
        } finally {
            NativeUSB.destroyNativeUsbInstance(handle);
        }
    }

    // The tablet goes while the library asks it: the open goes on to its end with what it has
    // (the query's outcome does not decide it), the reader stops on the device's absence, destroy
    // returns at once, and the JVM goes on to connect the tablet when it is back.
    @Test
    void anUnplugDuringTheQueryLeavesAnOpenWhoseReaderStops() throws Exception {
        Path device = plug("0x08ca", "0x0010", "answers 0105 3a98 2328");
        long mark = Guest.logMark();
        Thread unplugger = new Thread(() -> {
            try {
                while (!Files.readString(RECORD).contains("= 020200")) Thread.sleep(1);
                Files.writeString(Path.of("/sys/kernel/config/usb_gadget/vq/UDC"), "\n");
            } catch (Exception e) {
                throw new IllegalStateException(e);
            }
        });
        unplugger.start();
        long handle = NativeUSB.createNativeUsbInstance();
        try {
            long start = System.nanoTime();
            boolean opened = NativeUSB.connectNativeUsb(handle, Guest.key(device));
            long millis = (System.nanoTime() - start) / 1_000_000;
            unplugger.join(10_000);
            Guest.unplug("vq");
            List<Request> query = requests("");
            query.removeIf(r -> !r.setup().contains(" 0302 "));
            System.out.println("[vm] unplug during the query: connect " + opened + " after " + millis + " ms, "
                    + query.size() + " requests seen, version " + NativeUSB.getNativeUsbFirmwareVersion(handle)
                    + ", X " + NativeUSB.readMaxX(handle) + ", Y " + NativeUSB.readMaxY(handle));
            assertTrue(query.size() < QUERY.size(), "the unplug came during the query: " + query);
            assertTrue(opened);
            assertTrue(millis >= 1000 && millis < 6000, millis + " ms");
            assertNotNull(Guest.awaitLine(mark, "NORVEK: readThreadLoop has stopped.", 10_000),
                    "the reader stops: " + Guest.linesSince(mark));
            assertNull(NativeUSB.readNativeUsbState(handle));
        } finally {
            long start = System.nanoTime();
            NativeUSB.destroyNativeUsbInstance(handle);
            assertTrue(System.nanoTime() - start < 2_000_000_000L, "destroy returns at once");
        }
        NativeUSB.destroyNativeUsbInstance(connect(plug("0x08ca", "0x0010", "answers 0105 3a98 2328")));
    }
}


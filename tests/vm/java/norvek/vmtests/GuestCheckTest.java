package norvek.vmtests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import marbeloquint.orvo.connections.usb.NativeUSB;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * norvek-check's refusals against a real kernel: each row plugs one device of the guest's gadgets
 * (all others unplugged, so that the row's device decides the exit status), brings it into the
 * state of the row through the kernel, udevd or another process, runs norvek-check as root or as
 * `nobody` (to whom no seat gives the node), and puts the guest back. Both reports are read: the
 * exit status, the reason as the report words it for this device, and what to do exactly as the
 * table of docs/norvek-check.md gives it; the JSON report says the same, with the keys its usage
 * text promises. The gadgets are those of usb_tests.sh: pen (5543:0064, usbhid binds it), other
 * (1d6b:0104, a vendor not served) and dfu (FunctionFS: 0483:df11 with the marker, an interface
 * without endpoints, whose IDs and manufacturer string a row may change while it is unplugged).
 */
class GuestCheckTest {
    private static final String RULE = "/usr/lib/udev/rules.d/70-norvek.rules";
    private static final String NOBODY = "this user (nobody) may not open {node} (owner root:root, mode crw-rw-r--, no ACL); ";
    private static final String DFU_IDS = "echo 0x0483 >$CFS/dfu/idVendor && echo 0xdf11 >$CFS/dfu/idProduct && "
            + "echo 'NorvekFW guest' >$CFS/dfu/strings/0x409/manufacturer";
    private static final String TAGGED = "udevadm settle -t 10; udevadm info -q property $DEV | grep -q '^TAGS=.*:uaccess:'";
    private static final String RELEASED = "no driver is bound to interface 0 and no program holds it";
    private static final String SUPPORTED = "Result: no device of the supported vendors is attached.\n"
            + "The supported vendor IDs are 4e56, 0483, 08ca, 5543, 172f. Run \"journalctl -k -f\" and plug the tablet in";
    private static final String NO_BUS = "Result: no device of the supported vendors is attached.\n"
            + "No USB device at all is visible here, not even a root hub";
    /** The usage text, whose paragraph on the JSON report lists its keys. */
    private static final String USAGE = Guest.run("norvek-check", "--help").output();

    /**
     * One case. gadget: the one plugged; before: shell text while it is unplugged;
     * plugged: shell text once it is in ($DEV its sysfs folder); hold: this JVM connects it
     * (so another process claims interface 0); asNobody: norvek-check runs as nobody; inside:
     * shell text that makes norvek-check's mount namespace first; reason: how the reason begins
     * in the table (null for none); why: what the report says of this device ({node} its node,
     * {pid} this JVM, {n} a number); result: text the report ends with; restore: shell text.
     */
    record Row(String name, String gadget, String before, String plugged, boolean hold, boolean asNobody,
            String inside, int status, String reason, String why, String result, String restore) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Row> rows() {
        return Stream.of(
                new Row("the rule not installed", "pen",
                        "mv " + RULE + " /tmp/ && udevadm control --reload", "! (" + TAGGED + ")", false, true, "",
                        2, "this user may not open the node, and no rule gives access",
                        NOBODY + "no rule gives access: the udev rule 70-norvek.rules of the package libnorvek-jni is not installed",
                        null, "mv /tmp/70-norvek.rules " + RULE + " && udevadm control --reload"),
                new Row("the rule installed, no seat gives access", "pen", "", TAGGED, false, true, "",
                        2, "this user may not open the node, though the rule",
                        NOBODY + "the udev rule " + RULE + " is installed but has not given this user access (it gives the "
                                + "devices to the user of the active seat only)",
                        null, ""),
                new Row("a product of the firmware vendor the rule does not cover", "dfu",
                        "echo 0x5740 >$CFS/dfu/idProduct", "! (" + TAGGED + ")", false, true, "",
                        2, "this user may not open the node, and the rule of libnorvek-jni gives only",
                        NOBODY + "the package's udev rule gives only product df11 of vendor 0483 to the desktop user",
                        null, DFU_IDS),
                new Row("held through usbfs by another process", "pen", "", "", true, false, "",
                        2, "another program holds interface 0",
                        "another program holds interface 0 (it claimed it through usbfs): process {pid} (java) has the node open",
                        null, ""),
                new Row("held through usbfs, the holder not to be seen", "pen", "", "", true, true, "",
                        2, "another program holds interface 0",
                        "another program holds interface 0 (it claimed it through usbfs): no process of this user has the "
                                + "node open; {n} processes of other users could not be looked at (as root, norvek-check "
                                + "names the process)",
                        null, ""),
                new Row("firmware-update mode without the marker", "dfu",
                        "echo 'Another maker' >$CFS/dfu/strings/0x409/manufacturer", "", false, false, "",
                        2, "in firmware-update mode",
                        "in firmware-update mode, and its manufacturer string \"Another maker\" does not carry the marker "
                                + "\"NorvekFW\": the library refuses it (\"DFU Device isn't ours\")",
                        null, DFU_IDS),
                new Row("interface 0 without an endpoint", "dfu",
                        "echo 0x4e56 >$CFS/dfu/idVendor && echo 0x0702 >$CFS/dfu/idProduct", "", false, false, "",
                        2, "the library will not open it: no interface 0",
                        "the library will not open it: interface 0 has no endpoint", null, DFU_IDS),
                new Row("the device unconfigured", "pen", "", "echo -1 >$DEV/bConfigurationValue", false, false, "",
                        2, "the library will not open it: its active configuration",
                        "the library will not open it: its active configuration descriptor cannot be read "
                                + "(LIBUSB_ERROR_NOT_FOUND)",
                        null, ""),
                new Row("/sys given, /dev/bus/usb not", "pen", "", "", false, false, "mount -t tmpfs none /dev/bus/usb",
                        2, "libusb cannot open the node",
                        "libusb cannot open {node}: LIBUSB_ERROR_NO_DEVICE", null, ""),
                new Row("no device of the supported vendors", "other", "", "", false, false, "",
                        1, null, null, SUPPORTED, ""),
                new Row("no USB bus visible", "pen", "", "", false, false,
                        "mount -t tmpfs none /sys/bus/usb && mount -t tmpfs none /dev/bus/usb",
                        1, null, null, NO_BUS, ""));
    }

    @AfterAll
    static void unplugAll() {
        Guest.sh("for g in /run/gadgets/*; do gadget_unplug ${g##*/} || exit 1; done");
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("rows")
    void norvekCheckNamesTheRefusalAndItsRemedy(Row row) throws Exception {
        unplugAll();
        long handle = 0;
        try {
            if (!row.before().isEmpty()) Guest.sh(row.before());
            Path device = Guest.plug(row.gadget(), !row.gadget().equals("pen"));
            if (!row.plugged().isEmpty()) Guest.sh("DEV=" + device + "; " + row.plugged());
            String node = String.format("/dev/bus/usb/%03d/%03d", Integer.parseInt(Guest.attr(device, "busnum")),
                    Integer.parseInt(Guest.attr(device, "devnum")));
            if (row.hold()) {
                handle = NativeUSB.createNativeUsbInstance();
                assertTrue(NativeUSB.connectNativeUsb(handle, Guest.listedKey(device)), "this JVM takes the tablet");
            }
            long start = System.nanoTime();
            Guest.Result text = check(row);
            double seconds = (System.nanoTime() - start) / 1e9;
            Guest.Result json = check(row, "--json");
            String report = text.output();
            System.out.printf("[vm] %s: exit %d (norvek-check %.1f s)%s%n", row, text.status(), seconds, report.lines()
                    .filter(l -> l.matches("  (why|note): .*")).map(l -> "\n[vm]   " + l.strip()).collect(Collectors.joining()));
            assertEquals(row.status(), text.status(), report);
            assertEquals(row.status(), json.status(), json.output());
            Map<?, ?> document = (Map<?, ?>) Json.parse(json.output());
            assertEquals(usageKeys("One object with the keys "), new TreeSet<>(document.keySet()));
            assertEquals((double) row.status(), document.get("exit_status"));
            List<?> devices = (List<?>) document.get("devices");
            for (Object d : devices) assertEquals(usageKeys("Each device has the keys "), new TreeSet<>(((Map<?, ?>) d).keySet()));
            if (row.result() != null) {
                assertTrue(report.contains(row.result()), report);
                assertEquals(List.of(), devices);
                assertEquals(!row.result().equals(NO_BUS), document.get("usb_bus_visible"));
                return;
            }
            assertEquals(1, devices.size(), json.output());
            Map<?, ?> d = (Map<?, ?>) devices.get(0);
            assertEquals(Guest.key(device), d.get("key"));
            assertEquals(false, d.get("usable"));
            // No row's device was opened by the library and closed again, so none was released by
            // a service: an interface no kernel driver binds (the DFU interface) is not told so.
            assertTrue(((List<?>) d.get("notes")).stream().noneMatch(n -> ((String) n).startsWith(RELEASED)),
                    json.output());
            String remedy = remedyInTheGuide(row.reason());
            Pattern why = Pattern.compile(Pattern.quote(row.why()).replace("{node}", "\\E" + Pattern.quote(node) + "\\Q")
                    .replace("{pid}", "\\E" + ProcessHandle.current().pid() + "\\Q").replace("{n}", "\\E[1-9][0-9]*\\Q"));
            assertTrue(problemsInText(report).stream().anyMatch(p -> why.matcher(p.get(0)).matches() && p.get(1).equals(remedy)),
                    "the text report says \"" + why + "\" and \"" + remedy + "\":\n" + report);
            assertTrue(((List<?>) d.get("problems")).stream().map(p -> (Map<?, ?>) p)
                    .anyMatch(p -> why.matcher((String) p.get("why")).matches() && remedy.equals(p.get("remedy"))),
                    "the JSON report says the same:\n" + json.output());
        } finally {
            if (handle != 0) NativeUSB.destroyNativeUsbInstance(handle);
            unplugAll();
            if (!row.restore().isEmpty()) Guest.sh(row.restore());
        }
    }

    /** norvek-check run as the row says. */
    private static Guest.Result check(Row row, String... arguments) {
        List<String> command = new ArrayList<>();
        if (row.asNobody()) command.addAll(List.of("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"));
        if (!row.inside().isEmpty()) command.addAll(List.of("unshare", "-m", "sh", "-c", row.inside() + " && exec \"$@\"", "sh"));
        command.add("norvek-check");
        command.addAll(Arrays.asList(arguments));
        return Guest.run(command.toArray(String[]::new));
    }

    /** The (why, what to do) pairs of the text report. */
    private static List<List<String>> problemsInText(String report) {
        List<List<String>> pairs = new ArrayList<>();
        Matcher m = Pattern.compile("(?m)^  why: +(.*)\n  what to do: +(.*)$").matcher(report);
        while (m.find()) pairs.add(List.of(m.group(1), m.group(2)));
        return pairs;
    }

    /** The remedy of the row of the user's guide whose reason begins so. */
    private static String remedyInTheGuide(String reason) throws Exception {
        Map<String, String> table = new LinkedHashMap<>();
        boolean in = false;
        for (String line : Files.readAllLines(Guest.SHARE.resolve("norvek-check.md"))) {
            if (line.equals("<!-- norvek-check reasons -->")) in = true;
            else if (line.equals("<!-- end of reasons -->")) in = false;
            else if (in && line.startsWith("| ") && !line.startsWith("| Why ")) {
                String[] cells = line.substring(2, line.length() - 2).split(" \\| ");
                table.put(cells[0], cells[1]);
            }
        }
        List<String> remedies = table.entrySet().stream().filter(e -> e.getKey().startsWith(reason))
                .map(Map.Entry::getValue).collect(Collectors.toList());
        assertEquals(1, remedies.size(), "one row of the guide's table begins \"" + reason + "\": " + table.keySet());
        return remedies.get(0);
    }

    /**
     * The keys that the usage text's paragraph on the JSON report lists after this beginning,
     * what is said of each in brackets left out.
     */
    private static Set<String> usageKeys(String beginning) {
        String usage = USAGE.replaceAll("\\s+", " ");
        int at = usage.indexOf(beginning);
        assertNotEquals(-1, at, usage);
        String list = usage.substring(at + beginning.length(), usage.indexOf('.', at));
        for (String less; !(less = list.replaceAll("\\([^()]*\\)", "")).equals(list);) list = less;
        return Arrays.stream(list.split(",| and ")).map(String::strip).collect(Collectors.toCollection(TreeSet::new));
    }
}

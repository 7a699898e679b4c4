package norvek.sample;

import java.io.File;
import java.io.IOException;
import java.io.PrintStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;

/**
 * A small service that drives pen tablets through libNorvek the way the Orvo service does:
 *
 * <ol>
 *   <li>set the listener for the library's calls and subscribe (this also starts libusb);
 *   <li>discover the devices and look at each one's IDs by its key;
 *   <li>create a native instance for each pen device, connect it, read its identity and extents;
 *   <li>send it a command, then poll its input reports;
 *   <li>on a hot-plug call discover again: connect new pens, release the ones that went away;
 *   <li>on exit release every instance and unsubscribe.
 * </ol>
 *
 * Options: {@code --png FILE} picture of the first pen's trace (default orvo-trace.png; further
 * pens get -2, -3 ... before the extension), {@code --seconds N} stop after N seconds (default:
 * run until every pen that was connected has gone away), {@code --no-command} send no command.
 */
public final class OrvoSample {
    /** The command the sample sends after connecting: the virtual tablet's "start reporting". */
    static final char[] START_COMMAND = command(0x02, 0x01);

    private final PrintStream out = System.out;
    private final boolean console = System.console() != null;
    private final File png;
    private final long deadline;
    private final boolean sendCommand;

    /** The connected pens by device key, in the order they were connected. */
    private final Map<String, Pen> pens = new LinkedHashMap<>();
    private final List<Pen> released = new ArrayList<>();
    private final AtomicInteger hotPlugCalls = new AtomicInteger();
    private final AtomicInteger displayCalls = new AtomicInteger();
    private volatile boolean rescanWanted;
    private volatile boolean stopWanted;
    private int pensSeen;
    private int picturesWritten;

    /** One connected pen device. */
    private static final class Pen {
        final String key;
        // The native instance handle: the library's name for its device object. It is valid
        // from createNativeUsbInstance to destroyNativeUsbInstance and must not be used after;
        // a stale handle is refused (failure value, one log line), never crashes. 0 is never a
        // handle.
        final long handle;
        final String name;
        final int maxX, maxY;
        final long openMillis;
        final PenTrace trace = new PenTrace();
        long reports, otherReports;
        long firstNanos, lastNanos;
        PenReport last;

        Pen(String key, long handle, String name, int maxX, int maxY, long openMillis) {
            this.key = key;
            this.handle = handle;
            this.name = name;
            this.maxX = maxX;
            this.maxY = maxY;
            this.openMillis = openMillis;
        }
    }

    public OrvoSample(String... args) {
        File png = new File("orvo-trace.png");
        long seconds = 0;
        boolean sendCommand = true;
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--png" -> png = new File(args[++i]);
                case "--seconds" -> seconds = Long.parseLong(args[++i]);
                case "--no-command" -> sendCommand = false;
                default -> throw new IllegalArgumentException("unknown option " + args[i]);
            }
        }
        this.png = png;
        this.deadline = seconds > 0 ? System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds) : 0;
        this.sendCommand = sendCommand;
    }

    public static void main(String[] args) throws Exception {
        System.setProperty("java.awt.headless", "true");
        System.exit(new OrvoSample(args).run());
    }

    /** Runs the service until it is done; 0 when at least one pen was read. */
    public int run() throws InterruptedException {
        // The library calls these two static methods of DeviceDiscoveryService from its own
        // threads, attached to the JVM only for the length of the call. Do little there: note
        // what happened and let the service's own thread do the work (connecting a device takes
        // more than a second, and no further hot-plug call comes while this one runs).
        DeviceDiscoveryService.setListener(new DeviceDiscoveryService.Listener() {
            @Override
            public void usbHotPlug() {
                hotPlugCalls.incrementAndGet();
                rescanWanted = true;
            }

            @Override
            public void displayChanged() {
                displayCalls.incrementAndGet();
                out.println(console ? "\nThe screen changed size." : "The screen changed size.");
            }
        });

        // Ctrl-C: stop the loop and let it release everything.
        CountDownLatch done = new CountDownLatch(1);
        Thread mainThread = Thread.currentThread();
        Thread hook = new Thread(() -> {
            stopWanted = true;
            mainThread.interrupt();
            try {
                done.await(5, TimeUnit.SECONDS);
            } catch (InterruptedException ignored) {
                // exiting anyway
            }
        });
        Runtime.getRuntime().addShutdownHook(hook);

        // Subscribe first. Besides starting hot-plug and display-change notification, this
        // initialises libusb's default context, on which connectNativeUsb looks for the device:
        // connecting before subscribing finds nothing. Discovery would work either way.
        NativeUSB.subscribeUSBChangeEvents();
        try {
            rescan();
            pollUntilDone();
        } finally {
            for (Pen p : new ArrayList<>(pens.values())) release(p, "service stops");
            // Ends the event threads and the default context; devices still open would stay
            // usable, but the service closes them first.
            NativeUSB.unsubscribeUSBChangeEvents();
            DeviceDiscoveryService.setListener(null);
            printSummary();
            done.countDown();
        }
        try {
            Runtime.getRuntime().removeShutdownHook(hook);
        } catch (IllegalStateException alreadyExiting) {
            // Ctrl-C: the hook is running
        }
        return released.stream().anyMatch(p -> p.reports > 0) ? 0 : 1;
    }

    /** Discovers the devices; connects pens not yet connected, releases those that are gone. */
    private void rescan() {
        // The device list text: device keys "BBB/DDD-vvvv-pppp-cc-ss" joined by "|", empty when
        // nothing is attached. A key holds the bus address, so a device that is plugged in again
        // comes back under a new key.
        String list = NativeUSB.discoverUSBInputDevices();
        out.println("Device list text: \"" + list + "\"");
        List<String> keys = list.isEmpty() ? List.of() : Arrays.asList(list.split("\\|"));

        for (Pen p : new ArrayList<>(pens.values())) {
            if (!keys.contains(p.key)) release(p, "unplugged");
        }
        for (String key : keys) {
            if (pens.containsKey(key)) continue;
            // The direct lookups need no instance. The IDs come back as signed 16-bit values
            // (0xDF11 reads -8431): mask with 0xFFFF to show them.
            int vid = NativeUSB.getNativeUsbVidDirect(key) & 0xFFFF;
            int pid = NativeUSB.getNativeUsbPidDirect(key) & 0xFFFF;
            out.printf("  %s  vendor 0x%04X  product 0x%04X%n", key, vid, pid);
            if (vid == 0x0483 || pid == 0xDF11) {
                out.println("    in firmware-update mode: left to the updater");
                continue;
            }
            connect(key);
        }
    }

    private void connect(String key) {
        long handle = NativeUSB.createNativeUsbInstance();
        out.println("Connecting " + key + " ...");
        long start = System.nanoTime();
        // Blocks for at least one second, whatever the outcome. The key may also be a whole
        // device list text: the first supported device whose key occurs in it is opened.
        boolean open = NativeUSB.connectNativeUsb(handle, key);
        long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        if (!open) {
            out.println("  could not be opened (" + millis + " ms); the system log says why");
            // An instance that failed to connect is still the service's to destroy.
            NativeUSB.destroyNativeUsbInstance(handle);
            return;
        }
        // The identity was read during the open; the queries just hand back what is stored.
        String name = NativeUSB.getNativeUsbProductName(handle);
        int maxX = NativeUSB.readMaxX(handle);  // getNativeUsbxMax(handle) is the same
        int maxY = NativeUSB.readMaxY(handle);
        out.printf("  opened in %d ms%n", millis);
        out.printf("  vendor, product   0x%04X, 0x%04X%n",
                NativeUSB.getNativeUsbVid(handle) & 0xFFFF, NativeUSB.getNativeUsbPid(handle) & 0xFFFF);
        out.printf("  product name      %s%n", name);
        out.printf("  serial number     %s%n", NativeUSB.getNativeUsbSerialNumber(handle));
        out.printf("  firmware version  %s%n", NativeUSB.getNativeUsbFirmwareVersion(handle));
        out.printf("  largest X, Y      %d, %d%n", maxX, maxY);
        Pen pen = new Pen(key, handle, name, maxX, maxY, millis);
        pens.put(key, pen);
        pensSeen++;

        if (sendCommand) {
            // Commands go out as an interrupt OUT report. Each char carries one byte in its low
            // 8 bits; the array must be at least as long as the device's report (which Java
            // cannot ask for), and what lies beyond it is not sent, so pass 64 chars.
            boolean sent = NativeUSB.writeCommand(handle, START_COMMAND);
            out.printf("  command %s: %s%n", hex(START_COMMAND, 8), sent ? "sent" : "failed");
        }
    }

    /** Polls every pen's queue until the run is over. */
    private void pollUntilDone() {
        long nextProgress = System.nanoTime();
        while (!stopWanted) {
            if (rescanWanted) {
                rescanWanted = false;
                out.println(console ? "\nHot-plug call: looking again" : "Hot-plug call: looking again");
                rescan();
            }
            boolean any = false;
            for (Pen p : pens.values()) {
                // readNativeUsbState never waits: it hands over the oldest queued report, or
                // null when the queue is empty. The library's reader thread queues every report
                // the device sends and the queue has no limit, so poll steadily and take all
                // that is waiting on each pass.
                byte[] r;
                while ((r = NativeUSB.readNativeUsbState(p.handle)) != null) {
                    take(p, r);
                    any = true;
                }
            }
            long now = System.nanoTime();
            if (now >= nextProgress) {
                progress();
                nextProgress = now + (console ? 100_000_000L : 1_000_000_000L);
            }
            if (deadline != 0 && now >= deadline) break;
            if (deadline == 0 && pensSeen > 0 && pens.isEmpty()) break;
            if (!any) {
                try {
                    Thread.sleep(2);
                } catch (InterruptedException e) {
                    break;
                }
            }
        }
    }

    private void take(Pen p, byte[] r) {
        long now = System.nanoTime();
        if (p.reports == 0) p.firstNanos = now;
        p.lastNanos = now;
        p.reports++;
        PenReport pr = PenReport.decode(r);
        if (pr == null) {
            // Another report of the device (buttons, status ...): show it as it came.
            if (p.otherReports++ < 5) out.println("  report " + PenReport.hex(r));
            return;
        }
        p.last = pr;
        p.trace.add(pr);
    }

    private void progress() {
        for (Pen p : pens.values()) {
            PenReport l = p.last;
            String pos = l == null ? "waiting for the pen"
                    : String.format("x %5d  y %5d  pressure %4d  %s", l.x(), l.y(), l.pressure(),
                            l.tip() ? "tip down" : l.inRange() ? "hovering" : "out of range");
            String line = String.format("  %s  %6d reports  %s", p.name, p.reports, pos);
            if (console) out.print("\r" + line + "   ");
            else out.println(line);
        }
        out.flush();
    }

    /** Closes the device and frees its instance; the handle is dead afterwards. */
    private void release(Pen p, String why) {
        progress();  // the last state, on a line of its own
        if (console) out.println();
        pens.remove(p.key);
        // Closes the device (its reader thread ends) and frees the library's object. This is the
        // only way to close a device; the library never frees an instance on its own, also not
        // when its device was unplugged.
        NativeUSB.destroyNativeUsbInstance(p.handle);
        released.add(p);
        out.printf("Released %s (%s): %d reports%n", p.key, why, p.reports);
        if (p.trace.size() == 0) return;
        File f = pictureFile(picturesWritten++);
        try {
            int[] size = p.trace.writePng(f, p.maxX, p.maxY);
            out.printf("Picture of the pen's trace: %s (%d x %d)%n", f.getAbsolutePath(), size[0], size[1]);
        } catch (IOException e) {
            out.println("Could not write " + f + ": " + e.getMessage());
        }
    }

    private File pictureFile(int n) {
        if (n == 0) return png;
        String s = png.getPath();
        int dot = s.lastIndexOf('.');
        return new File(dot > 0 ? s.substring(0, dot) + "-" + (n + 1) + s.substring(dot) : s + "-" + (n + 1));
    }

    private void printSummary() {
        long reports = 0, openMillis = 0;
        double seconds = 0;
        for (Pen p : released) {
            reports += p.reports;
            openMillis = Math.max(openMillis, p.openMillis);
            if (p.reports > 1) seconds += (p.lastNanos - p.firstNanos) / 1e9;
        }
        double rate = seconds > 0 ? (reports - released.size()) / seconds : 0;
        out.println();
        if (released.isEmpty()) out.println("No pen device was connected.");
        out.println("Summary");
        out.printf("  pens connected      %d%n", released.size());
        out.printf("  reports read        %d%n", reports);
        out.printf(Locale.ROOT, "  reports per second  %.0f%n", rate);
        out.printf("  hot-plug calls      %d%n", hotPlugCalls.get());
        out.printf("  display changes     %d%n", displayCalls.get());
        out.printf("  time to open        %d ms%n", openMillis);
        out.flush();
    }

    private static char[] command(int... bytes) {
        char[] c = new char[64];
        for (int i = 0; i < bytes.length; i++) c[i] = (char) bytes[i];
        return c;
    }

    private static String hex(char[] c, int n) {
        StringBuilder sb = new StringBuilder();
        for (int i = 0; i < n; i++) sb.append(i == 0 ? "" : " ").append(String.format("%02x", c[i] & 0xFF));
        return sb.toString();
    }
}

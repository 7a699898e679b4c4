package norvek.soak;

import java.io.IOException;
import java.io.PrintWriter;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.function.ToLongFunction;
import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;
import marbeloquint.orvo.deviceapi.SharedMemoryNativeInterface;
import norvek.testrig.DeviceBuilder;
import norvek.testrig.SysLog;
import norvek.testrig.VirtualUsb;

/**
 * A soak of the whole library against virtual devices, for a given time:
 *
 * <ul>
 *   <li>eight tablets report as fast as the emulator takes their reports, each polled by a Java
 *       thread of its own that checks every report's tablet and sequence number;
 *   <li>a ninth tablet is plugged in and connected, and five seconds later unplugged and its
 *       instance destroyed, again and again (a udev entry appears and goes, so the hot-plug
 *       handler is called);
 *   <li>the subscription is ended and made again every 30 seconds, alternately from inside the
 *       hot-plug handler and from the main thread;
 *   <li>shared-memory segments are connected, written and released all along;
 *   <li>a pool of instances is renewed all along (made, asked, polled, destroyed).
 * </ul>
 *
 * Each sample (every minute by default) prints the resident memory, the open descriptors, the
 * threads, and the reports sent and received. At the end it prints the verdict (reports lost,
 * the growth of each figure from the first sample after the settling time to the last) and writes
 * the series as CSV and as a PNG plot. The exit status is 1 when a report was lost or reordered, a
 * figure moved (up or down) beyond its bound, a thread of the load ended with an exception, or a
 * part of the load that is not left out stopped (its counter did not rise from that first sample
 * to the last, or over the last stretch as long as the part's period).
 *
 * <p>Properties: norvek.soak.minutes (10), norvek.soak.sample.seconds (60),
 * norvek.soak.settle.seconds (60), norvek.soak.restart.seconds (30), norvek.soak.out (directory of the CSV and the PNG), and the
 * bounds norvek.soak.bound.rss.kib (8192), norvek.soak.bound.fds (0), norvek.soak.bound.threads
 * (0); norvek.soak.without (parts left out, comma-separated: ninth, restarts, segments,
 * instances).
 */
public final class Soak {
    static final int FAMILY_VID = Integer.decode(System.getProperty("norvek.family.vid"));
    static final double MINUTES = Double.parseDouble(System.getProperty("norvek.soak.minutes", "10"));
    static final long SAMPLE_MS = (long) (1000 * Double.parseDouble(System.getProperty("norvek.soak.sample.seconds", "60")));
    static final long SETTLE_MS = (long) (1000 * Double.parseDouble(System.getProperty("norvek.soak.settle.seconds", "60")));
    static final Path OUT = Path.of(System.getProperty("norvek.soak.out", "soak"));
    static final long BOUND_RSS_KIB = Long.getLong("norvek.soak.bound.rss.kib", 8192);
    static final long BOUND_FDS = Long.getLong("norvek.soak.bound.fds", 0);
    static final long BOUND_THREADS = Long.getLong("norvek.soak.bound.threads", 0);

    // Parts left out, to find which one a figure grows with: ninth, restarts, segments, instances.
    static final List<String> WITHOUT = List.of(System.getProperty("norvek.soak.without", "").split(","));

    static final int TABLETS = 8;
    static final int DEPTH = 64;               // reports waiting in each tablet at most
    static final long PLUG_PERIOD_MS = 5_000;  // the ninth tablet: in for 5 s, out for 5 s
    static final long PLUG_PHASE_MS = 1_000;   // ... starting 1 s into each 10 s
    static final long RESTART_PERIOD_MS =
            (long) (1000 * Double.parseDouble(System.getProperty("norvek.soak.restart.seconds", "30")));
    static final int NINTH_ADDRESSES = 2;      // the ninth tablet's addresses, in turn
    static final int POOL = 256;               // instances kept alive by the renewal thread
    static final long SAMPLE_LEAD_MS = 2_500;  // samples fall in the ninth tablet's absent phase
    static final long STEADY_MS = 1_000;       // the tablets, segments and instances: never a second idle

    final long start = System.nanoTime();
    final AtomicBoolean stop = new AtomicBoolean();
    final AtomicBoolean pumping = new AtomicBoolean(true);
    final AtomicLong failures = new AtomicLong();  // reports out of order, broken natives
    final List<String> failureTexts = new ArrayList<>();
    final AtomicLongArray sent = new AtomicLongArray(TABLETS), received = new AtomicLongArray(TABLETS);
    final AtomicLong hotPlugCalls = new AtomicLong(), handlerRestarts = new AtomicLong(), mainRestarts = new AtomicLong(),
            replugs = new AtomicLong(), ninthConnects = new AtomicLong(), ninthConnectFailures = new AtomicLong(),
            instancesMade = new AtomicLong(), segments = new AtomicLong();
    final AtomicBoolean restartInHandler = new AtomicBoolean();
    final int[] tablets = new int[TABLETS];
    final long[] handles = new long[TABLETS];
    final List<Thread> threads = new ArrayList<>();

    /** The load's counters at one moment: each must rise over the measured part of the run. */
    record Load(long hotPlugCalls, long handlerRestarts, long mainRestarts, long ninthConnects,
            long ninthConnectFailures, long instancesMade, long segments) {
        static final Load NONE = new Load(0, 0, 0, 0, 0, 0, 0);
    }

    record Sample(double minute, long rssKib, int fds, int threads, long sent, long received, Load load) {}

    final List<Sample> samples = new ArrayList<>();

    long elapsedMs() {
        return (System.nanoTime() - start) / 1_000_000L;
    }

    /** Sleeps until `ms` after the start (or returns at once when stopping). */
    boolean sleepUntil(long ms) {
        while (!stop.get()) {
            long left = ms - elapsedMs();
            if (left <= 0) return true;
            try {
                Thread.sleep(Math.min(left, 100));
            } catch (InterruptedException e) {
                return false;
            }
        }
        return false;
    }

    synchronized void fail(String text) {
        failures.incrementAndGet();
        if (failureTexts.size() < 20) failureTexts.add(text);
        System.out.println("soak: FAILURE " + text);
    }

    static byte[] report(int tablet, long sequence) {
        return ByteBuffer.allocate(8).putInt(tablet).putInt((int) sequence).array();
    }

    /** Starts `body` on a thread of its own; whatever it throws is a failure of the soak. */
    Thread spawn(String name, Runnable body) {
        Thread t = new Thread(() -> {
            try {
                body.run();
            } catch (Throwable e) {
                fail(name + " ended with " + e);
            }
        }, name);
        threads.add(t);
        t.start();
        return t;
    }

    // --- the load --------------------------------------------------------------------------

    /** Keeps every tablet's queue of reports topped up; `sent` counts what was handed over. */
    void pump() {
        while (pumping.get()) {
            for (int i = 0; i < TABLETS; i++) {
                int room = DEPTH - VirtualUsb.pendingIn(tablets[i]);
                if (room <= DEPTH / 4) continue;
                byte[][] batch = new byte[room][];
                long first = sent.get(i);
                for (int k = 0; k < room; k++) batch[k] = report(i, first + k);
                VirtualUsb.pushReports(tablets[i], batch);
                sent.addAndGet(i, room);
            }
            pause(1);
        }
    }

    /** Polls one tablet's instance: every report must be the next of that tablet. */
    void poll(int tablet) {
        long expected = 0;
        while (!stop.get()) {
            byte[] r = NativeUSB.readNativeUsbState(handles[tablet]);
            if (r == null) {
                pause(1);
                continue;
            }
            ByteBuffer b = ByteBuffer.wrap(r);
            int from = b.getInt(), sequence = b.getInt();
            if (from != tablet || sequence != (int) expected) {
                fail("tablet " + tablet + ": report " + from + "/" + sequence + " where " + tablet + "/" + expected
                        + " was due");
                expected = sequence;
            }
            expected++;
            received.incrementAndGet(tablet);
        }
    }

    /** The ninth tablet: plugged in and connected for 5 s, then unplugged, every 10 s. */
    void ninth() {
        for (long cycle = 0; ; cycle++) {
            long in = cycle * 2 * PLUG_PERIOD_MS + PLUG_PHASE_MS;
            if (!sleepUntil(in)) return;
            int n = (int) replugs.incrementAndGet();
            // A few addresses in turn, so that each plug takes over the device node of a tablet
            // unplugged a while ago (and the emulator keeps no node per plug).
            int id = plugNinth(n % NINTH_ADDRESSES);
            if (id < 0) {
                fail("the ninth tablet could not be plugged in");
                return;
            }
            String entry = "c189:" + (n % NINTH_ADDRESSES);
            VirtualUsb.touchUdevEntry(entry);
            long h = NativeUSB.createNativeUsbInstance();
            instancesMade.incrementAndGet();
            if (NativeUSB.connectNativeUsb(h, VirtualUsb.deviceKey(id))) {
                ninthConnects.incrementAndGet();
                VirtualUsb.pushReports(id, new byte[][] {report(99, 0), report(99, 1), report(99, 2)});
            } else {
                ninthConnectFailures.incrementAndGet();
            }
            while (sleepUntil(Math.min(in + PLUG_PERIOD_MS, elapsedMs() + 50)) && elapsedMs() < in + PLUG_PERIOD_MS) {
                while (NativeUSB.readNativeUsbState(h) != null) {
                    // drained
                }
            }
            VirtualUsb.unplug(id);
            VirtualUsb.removeUdevEntry(entry);
            NativeUSB.destroyNativeUsbInstance(h);
            if (stop.get()) return;
        }
    }

    /** Plugs the ninth tablet in at its `slot`th address; -1 if the emulator does not take it. */
    static int plugNinth(int slot) {
        for (int attempt = 0; attempt < 50; attempt++) {
            try {
                return DeviceBuilder.device().at(2, 10 + slot).ids(FAMILY_VID, 0x0701).plug();
            } catch (RuntimeException nodeStillOpen) {
                pause(100);  // the emulator has not yet seen the last close of the old node
            }
        }
        return -1;
    }

    /** Segments connected, written and released all along, now and then two at once. */
    void segments() {
        final int key = 0x53000000 | ((int) ProcessHandle.current().pid() & 0xFFFFFF);
        for (long i = 0; !stop.get(); i++) {
            long a = SharedMemoryNativeInterface.connectSharedMemoryMacLinux(key, 4096);
            long b = i % 4 == 0 ? SharedMemoryNativeInterface.connectSharedMemoryMacLinux(key + 1, 8192) : -1;
            if (a == -1) fail("no segment for key " + key);
            else SharedMemoryNativeInterface.retrieveSharedMemoryDirectByteBuffer(a).putLong(0, i);
            if (b != -1) SharedMemoryNativeInterface.retrieveSharedMemoryDirectByteBuffer(b).putLong(8, i);
            if (a != -1 && !SharedMemoryNativeInterface.releaseSharedMemory(a)) fail("segment not released");
            if (b != -1 && !SharedMemoryNativeInterface.releaseSharedMemory(b)) fail("segment not released");
            segments.addAndGet(b != -1 ? 2 : 1);
            pause(20);
        }
    }

    /** A pool of live instances, one destroyed and one made every few milliseconds. */
    void renewInstances() {
        Random rng = new Random(7);
        long[] pool = new long[POOL];
        for (int i = 0; i < POOL; i++) pool[i] = made();
        while (!stop.get()) {
            int i = rng.nextInt(POOL);
            NativeUSB.destroyNativeUsbInstance(pool[i]);
            pool[i] = made();
            if (NativeUSB.readNativeUsbState(pool[i]) != null || NativeUSB.getNativeUsbVid(pool[i]) != 0) {
                fail("a new instance had a report or a device");
            }
            pause(2);
        }
        for (long h : pool) NativeUSB.destroyNativeUsbInstance(h);
    }

    long made() {
        instancesMade.incrementAndGet();
        return NativeUSB.createNativeUsbInstance();
    }

    static void pause(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    // --- the figures -----------------------------------------------------------------------

    static long statusField(String field) {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith(field + ":")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        } catch (IOException e) {
            // not on Linux
        }
        return -1;
    }

    static int openDescriptors() {
        String[] names = new java.io.File("/proc/self/fd").list();
        return names == null ? -1 : names.length;
    }

    long totalOf(AtomicLongArray a) {
        long sum = 0;
        for (int i = 0; i < a.length(); i++) sum += a.get(i);
        return sum;
    }

    /** The rig keeps every log line the library writes; the soak has no use for them. */
    void clearLog() {
        while (!stop.get()) {
            SysLog.clear();
            pause(1000);
        }
    }

    void sample() {
        Sample s = new Sample(elapsedMs() / 60_000.0, statusField("VmRSS"), openDescriptors(),
                (int) statusField("Threads"), totalOf(sent), totalOf(received),
                new Load(hotPlugCalls.get(), handlerRestarts.get(), mainRestarts.get(), ninthConnects.get(),
                        ninthConnectFailures.get(), instancesMade.get(), segments.get()));
        Load l = s.load();
        double rate = 0;
        if (!samples.isEmpty()) {
            Sample p = samples.get(samples.size() - 1);
            rate = (s.received() - p.received()) / ((s.minute() - p.minute()) * 60);
        } else if (s.minute() > 0) {
            rate = s.received() / (s.minute() * 60);
        }
        samples.add(s);
        System.out.printf("soak %6.2f min: RSS %d KiB, %d descriptors, %d threads, reports sent %d, received %d "
                        + "(%.0f/s, %.0f/s a tablet); hot-plug calls %d, restarts %d in a handler and %d from main, "
                        + "%d connects of the ninth (%d failed), %d instances made, %d segments; load %s%n",
                s.minute(), s.rssKib(), s.fds(), s.threads(), s.sent(), s.received(), rate, rate / TABLETS,
                l.hotPlugCalls(), l.handlerRestarts(), l.mainRestarts(), l.ninthConnects(), l.ninthConnectFailures(),
                l.instancesMade(), l.segments(), load());
    }

    static String load() {
        try {
            return Files.readString(Path.of("/proc/loadavg")).trim().split(" ")[0];
        } catch (IOException e) {
            return "?";
        }
    }

    // --- the run ---------------------------------------------------------------------------

    int run() throws Exception {
        VirtualUsb.createBus();
        VirtualUsb.udevDbDir();
        DeviceDiscoveryService.setListener(new DeviceDiscoveryService.Listener() {
            @Override
            public void usbHotPlug() {
                hotPlugCalls.incrementAndGet();
                NativeUSB.discoverUSBInputDevices();  // what a service does here
                if (restartInHandler.compareAndSet(true, false)) {
                    NativeUSB.unsubscribeUSBChangeEvents();
                    NativeUSB.subscribeUSBChangeEvents();
                    handlerRestarts.incrementAndGet();
                }
            }
        });
        NativeUSB.subscribeUSBChangeEvents();
        for (int i = 0; i < TABLETS; i++) {
            tablets[i] = DeviceBuilder.device().at(1, 10 + i).ids(FAMILY_VID, 0x0701).plug();
            handles[i] = NativeUSB.createNativeUsbInstance();
        }
        // An open takes a second: the eight at once.
        List<Thread> connects = new ArrayList<>();
        for (int i = 0; i < TABLETS; i++) {
            final int n = i;
            connects.add(spawn("soak-connect-" + n, () -> {
                if (!NativeUSB.connectNativeUsb(handles[n], VirtualUsb.deviceKey(tablets[n]))) {
                    fail("tablet " + n + " did not connect");
                }
            }));
        }
        for (Thread t : connects) t.join();
        System.out.printf("soak: %.0f minutes, a sample every %d s, a restart every %d s, growth measured from the "
                        + "first sample after %d s; bounds: RSS %d KiB, descriptors %d, threads %d; %d processors%n",
                MINUTES, SAMPLE_MS / 1000, RESTART_PERIOD_MS / 1000, SETTLE_MS / 1000, BOUND_RSS_KIB, BOUND_FDS, BOUND_THREADS,
                Runtime.getRuntime().availableProcessors());

        spawn("soak-log", this::clearLog);
        Thread pump = spawn("soak-pump", this::pump);
        for (int i = 0; i < TABLETS; i++) {
            final int n = i;
            spawn("soak-poll-" + n, () -> poll(n));
        }
        if (!WITHOUT.contains("ninth")) spawn("soak-ninth", this::ninth);
        if (!WITHOUT.contains("segments")) spawn("soak-segments", this::segments);
        if (!WITHOUT.contains("instances")) spawn("soak-instances", this::renewInstances);

        // The main thread's timeline: restarts every RESTART_PERIOD_MS (the odd ones done here,
        // the even ones asked of the hot-plug handler), samples every SAMPLE_MS (a little before
        // each period ends, while the ninth tablet is out).
        final long end = (long) (MINUTES * 60_000);
        long nextRestart = RESTART_PERIOD_MS, nextSample = SAMPLE_MS - SAMPLE_LEAD_MS;
        for (int restart = 1; ; ) {
            long next = Math.min(nextRestart, Math.min(nextSample, end));
            sleepUntil(next);
            if (next == end) break;
            if (next == nextSample) {
                sample();
                nextSample += SAMPLE_MS;
            } else {
                if (WITHOUT.contains("restarts")) {
                    // left out
                } else if (restart % 2 == 0) {
                    restartInHandler.set(true);
                } else {
                    NativeUSB.unsubscribeUSBChangeEvents();
                    NativeUSB.subscribeUSBChangeEvents();
                    mainRestarts.incrementAndGet();
                }
                restart++;
                nextRestart += RESTART_PERIOD_MS;
            }
        }

        // The end: the tablets stop, what they still hold is read, then everything stops.
        pumping.set(false);
        pump.join();
        long drainEnd = System.nanoTime() + 60_000_000_000L, lastProgress = System.nanoTime(), seen = -1;
        while (System.nanoTime() < drainEnd && System.nanoTime() - lastProgress < 10_000_000_000L) {
            long now = totalOf(received);
            if (now == totalOf(sent)) break;
            if (now != seen) {
                seen = now;
                lastProgress = System.nanoTime();
            }
            pause(20);
        }
        stop.set(true);
        for (Thread t : threads) {
            t.join(60_000);
            if (t.isAlive()) fail(t.getName() + " hangs");
        }
        long pending = 0;
        for (int i = 0; i < TABLETS; i++) pending += VirtualUsb.pendingIn(tablets[i]);
        NativeUSB.unsubscribeUSBChangeEvents();
        for (long h : handles) NativeUSB.destroyNativeUsbInstance(h);
        DeviceDiscoveryService.setListener(null);
        return verdict(pending);
    }

    int verdict(long pending) throws IOException {
        long sentTotal = totalOf(sent), receivedTotal = totalOf(received);
        long lost = sentTotal - pending - receivedTotal;
        double minutes = elapsedMs() / 60_000.0;
        System.out.printf("soak: %d reports sent, %d received, %d lost, %d left in the tablets; "
                        + "%.0f reports/s a tablet over the run; %d hot-plug calls, %d replugs, restarts %d in a handler "
                        + "and %d from main, %d instances made, %d segments%n",
                sentTotal, receivedTotal, lost, pending, receivedTotal / (minutes * 60) / TABLETS,
                hotPlugCalls.get(), replugs.get(), handlerRestarts.get(), mainRestarts.get(), instancesMade.get(),
                segments.get());
        boolean ok = lost == 0 && failures.get() == 0;
        Sample base = null;
        for (Sample s : samples) {
            if (s.minute() * 60_000 >= SETTLE_MS - SAMPLE_LEAD_MS) {
                base = s;
                break;
            }
        }
        if (base == null || base == samples.get(samples.size() - 1)) {
            System.out.println("soak: too short for a growth figure (no two samples after the settling time)");
            ok = false;
        } else {
            Sample last = samples.get(samples.size() - 1);
            ok &= growth("RSS", "KiB", base, last, Sample::rssKib, BOUND_RSS_KIB);
            ok &= growth("descriptors", "", base, last, Sample::fds, BOUND_FDS);
            ok &= growth("threads", "", base, last, Sample::threads, BOUND_THREADS);
            // A part whose thread ended, or whose calls stopped taking effect, leaves its counter
            // standing, and the figures above would describe a lighter load. Each counter must rise
            // over the whole stretch and over its last period, so that a part that stopped halfway
            // is told as well.
            final long cycle = 2 * PLUG_PERIOD_MS, restarts = 2 * RESTART_PERIOD_MS;
            ok &= rose("reports received", base, last, Sample::received, STEADY_MS);
            ok &= rose("hot-plug calls", base, last, s -> s.load().hotPlugCalls(), cycle, "ninth");
            ok &= rose("connects of the ninth", base, last, s -> s.load().ninthConnects(), cycle, "ninth");
            // The handler restarts at its first call after the time has come: up to a cycle later.
            ok &= rose("restarts in a handler", base, last, s -> s.load().handlerRestarts(), restarts + cycle,
                    "ninth", "restarts");
            ok &= rose("restarts from main", base, last, s -> s.load().mainRestarts(), restarts, "restarts");
            ok &= rose("instances made", base, last, s -> s.load().instancesMade(), STEADY_MS, "instances");
            ok &= rose("segments", base, last, s -> s.load().segments(), STEADY_MS, "segments");
        }
        writeSeries();
        System.out.println("soak: verdict " + (ok ? "PASS" : "FAIL") + (lost != 0 ? " (reports lost)" : "")
                + (failures.get() != 0 ? " (" + failures.get() + " failures: " + failureTexts + ")" : ""));
        return ok ? 0 : 1;
    }

    /** Prints a figure's growth from `base` to `last` (and its range between); false beyond `bound`. */
    boolean growth(String name, String unit, Sample base, Sample last, ToLongFunction<Sample> figure, long bound) {
        long from = figure.applyAsLong(base), to = figure.applyAsLong(last);
        long lowest = Long.MAX_VALUE, highest = Long.MIN_VALUE;
        for (int i = samples.indexOf(base); i < samples.size(); i++) {
            lowest = Math.min(lowest, figure.applyAsLong(samples.get(i)));
            highest = Math.max(highest, figure.applyAsLong(samples.get(i)));
        }
        // The second half alone tells a growth that levels off from one that goes on.
        int first = samples.indexOf(base), middle = (first + samples.size() - 1 + 1) / 2;
        Sample half = samples.get(middle);
        // Either way counts: a figure that falls (a subscription's threads gone) is as wrong as one that grows.
        boolean ok = Math.abs(to - from) <= bound;
        System.out.printf("soak: %s %d%s at %.2f min, %d at %.2f min: growth %+d (between them %d to %d; "
                        + "%+d since %.2f min; bound %d): %s%n",
                name, from, unit.isEmpty() ? "" : " " + unit, base.minute(), to, last.minute(), to - from, lowest,
                highest, to - figure.applyAsLong(half), half.minute(), bound, ok ? "ok" : to > from ? "GREW" : "FELL");
        return ok;
    }

    /**
     * Prints how a counter of the load rose from `base` to `last`, and over the last stretch of
     * at least `periodMs` (the longest its part goes without a rise; from the latest sample that
     * far back, else from `base`). False when it did not rise over either although none of the
     * `parts` it comes from is left out (none: the eight tablets').
     */
    boolean rose(String name, Sample base, Sample last, ToLongFunction<Sample> counter, long periodMs,
            String... parts) {
        Sample since = base;
        for (int i = samples.indexOf(base); i < samples.size(); i++) {
            Sample s = samples.get(i);
            // Samples fall a little after their time: half a second of slack.
            if ((last.minute() - s.minute()) * 60_000 + 500 >= periodMs) since = s;
        }
        long from = counter.applyAsLong(base), to = counter.applyAsLong(last), late = counter.applyAsLong(since);
        String left = null;
        for (String part : parts) {
            if (WITHOUT.contains(part)) left = part;
        }
        boolean ok = left != null || (to > from && to > late);
        System.out.printf("soak: %s %d at %.2f min, %d at %.2f min: rise %+d (%+d since %.2f min; %s): %s%n", name,
                from, base.minute(), to, last.minute(), to - from, to - late, since.minute(),
                parts.length == 0 ? "the tablets" : "part " + String.join(" and ", parts),
                left != null ? "not checked, " + left + " left out" : ok ? "ok" : "STOPPED");
        return ok;
    }

    void writeSeries() throws IOException {
        Files.createDirectories(OUT);
        try (PrintWriter w = new PrintWriter(Files.newBufferedWriter(OUT.resolve("soak.csv")))) {
            w.println("minute,rss_kib,descriptors,threads,reports_sent,reports_received");
            for (Sample s : samples) {
                w.printf("%.3f,%d,%d,%d,%d,%d%n", s.minute(), s.rssKib(), s.fds(), s.threads(), s.sent(), s.received());
            }
        }
        int n = samples.size();
        double[] minutes = new double[n], rss = new double[n], fds = new double[n], thr = new double[n],
                sentRate = new double[n], receivedRate = new double[n];
        for (int i = 0; i < n; i++) {
            Sample s = samples.get(i), p = i == 0 ? new Sample(0, 0, 0, 0, 0, 0, Load.NONE) : samples.get(i - 1);
            double seconds = (s.minute() - p.minute()) * 60;
            minutes[i] = s.minute();
            rss[i] = s.rssKib() / 1024.0;
            fds[i] = s.fds();
            thr[i] = s.threads();
            sentRate[i] = (s.sent() - p.sent()) / seconds;
            receivedRate[i] = (s.received() - p.received()) / seconds;
        }
        Path png = OUT.resolve("soak.png");
        SoakPlot.write(png, String.format("Soak of %s minute%s: %d tablets, a ninth replugged every %d s",
                        SoakPlot.format(MINUTES), MINUTES == 1 ? "" : "s", TABLETS, PLUG_PERIOD_MS / 1000),
                minutes, List.of(new SoakPlot.Panel("resident memory", "MiB", rss),
                        new SoakPlot.Panel("open descriptors", "count", fds),
                        new SoakPlot.Panel("threads", "count", thr),
                        new SoakPlot.Panel("reports per second, sent (solid) and received (dashed)", "1/s", sentRate,
                                receivedRate)));
        System.out.println("soak: series in " + OUT.resolve("soak.csv").toAbsolutePath() + ", plot in "
                + png.toAbsolutePath());
    }

    public static void main(String[] args) throws Exception {
        int status;
        try {
            status = new Soak().run();
        } finally {
            VirtualUsb.destroyBus();
        }
        System.exit(status);
    }
}

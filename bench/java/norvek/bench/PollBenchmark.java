package norvek.bench;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CyclicBarrier;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.DeviceBuilder;
import norvek.testrig.Floor;
import norvek.testrig.VirtualUsb;

/**
 * Figures of the polling path, each beside its floor; asserts nothing.
 *
 * <p>A floor is a bare native of the same signature in the rig's library, called directly from a
 * loop of the same shape as the library's native: Floor.emptyPoll (J)[B returns null,
 * Floor.reportPoll (J)[B returns a new byte[8]. Rounds of the two alternate (which goes first
 * alternates too), after warm-up rounds that let the JIT compile both loops; each figure is the
 * median of its rounds.
 *
 * <ul>
 *   <li>empty poll with many alive: readNativeUsbState on the newest of 1, 64, 4,096 and 16,384
 *       live instances (none connected), each figure beside its floor and the cost with one alive;
 *   <li>empty poll: readNativeUsbState on a connected device with nothing queued, ns per call;
 *   <li>poll with a report: readNativeUsbState taking 8-byte reports from a full queue;
 *   <li>scaling: polls per second of 8 threads each polling its own instance, against one thread
 *       polling one (and the same for the floor, which is what the machine allows);
 *   <li>scaling with reports: the same for the poll with a report, each instance with reports
 *       queued, beside the floor that returns a new byte[8];
 *   <li>burst: the rate at which 10,000 reports reach Java, beside a bare loop of synchronous
 *       libusb transfers on an identical virtual device.
 * </ul>
 */
public final class PollBenchmark {
    static final int FAMILY_VID = Integer.decode(System.getProperty("norvek.family.vid"));
    static final int ROUNDS = Integer.getInteger("norvek.bench.rounds", 15);
    static final int WARMUP_ROUNDS = 5;
    static final int CALLS = 1_000_000;      // per round of the empty poll
    // The poll with a report: each round drains a queue that the virtual device filled at its
    // own pace (a few hundred to a thousand reports a second), so it has fewer, shorter rounds.
    static final int QUEUED = 1_000;         // reports per round
    static final int REPORT_WARMUP_ROUNDS = 3;
    static final int REPORT_BLOCK = 100;     // of which the library takes this many in a row
    static final int SPARE = 10;             // queued beyond what a round takes
    static final int FILL_WAIT_MS = 120_000;
    static final int THREADS = 8;
    static final long SCALING_ROUND_NS = 300_000_000L;
    static final int SCALING_SHARE = 500;    // reports each thread drains in a round of the report scaling
    static final int BURST = 3_000;
    static final int[] LIVE = {1, 64, 4_096, 16_384};
    static final long LIVE_ROUND_NS = 20_000_000L;  // a round's length at most, for slow polls
    // -Dnorvek.bench.only=live|empty|report|burst|scaling|reportscaling runs one part (for a
    // profiler, say).
    static final String ONLY = System.getProperty("norvek.bench.only", "");

    static boolean runs(String part) {
        return ONLY.isEmpty() || ONLY.equals(part);
    }

    private PollBenchmark() {}

    // The loops: one shape, one call each. The results feed a sink so that nothing is dropped.
    static int emptyFloor(long h, int n) {
        int nulls = 0;
        for (int i = 0; i < n; i++) if (Floor.emptyPoll(h) == null) nulls++;
        return nulls;
    }

    static int emptyLibrary(long h, int n) {
        int nulls = 0;
        for (int i = 0; i < n; i++) if (NativeUSB.readNativeUsbState(h) == null) nulls++;
        return nulls;
    }

    // No branch on the result: the library's loop is compiled on an empty queue (see reportPoll),
    // and a branch never taken there would be compiled as a trap.
    static final Object[] KEPT = new Object[8];

    static int reportFloor(long h, int n) {
        for (int i = 0; i < n; i++) KEPT[i & 7] = Floor.reportPoll(h);
        return n;
    }

    static int reportLibrary(long h, int n) {
        for (int i = 0; i < n; i++) KEPT[i & 7] = NativeUSB.readNativeUsbState(h);
        return n;
    }

    static volatile long sink;

    static double median(List<Double> values) {
        double[] v = values.stream().mapToDouble(Double::doubleValue).sorted().toArray();
        return v.length % 2 == 1 ? v[v.length / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
    }

    static String load() {
        try {
            return Files.readString(Path.of("/proc/loadavg")).trim();
        } catch (Exception e) {
            return "?";
        }
    }

    static byte[][] reports(int n) {
        byte[][] r = new byte[n][];
        for (int i = 0; i < n; i++) r[i] = new byte[] {(byte) i, (byte) (i >> 8), 0, 0, 0, 0, 0, 0};
        return r;
    }

    interface Loop {
        int run(long handle, int n);
    }

    /** ns of one call of `loop` over `n` calls. */
    static long timed(Loop loop, long h, int n) {
        long start = System.nanoTime();
        sink += loop.run(h, n);
        return System.nanoTime() - start;
    }

    /** ns per call of one round. */
    static double round(Loop loop, long h, int n) {
        return timed(loop, h, n) / (double) n;
    }

    /** Medians of the empty poll on `h` and of its floor, in ns per call, rounds of `calls` calls. */
    static double[] emptyRounds(long h, int calls) {
        List<Double> floor = new ArrayList<>(), library = new ArrayList<>();
        for (int r = 0; r < WARMUP_ROUNDS + ROUNDS; r++) {
            double f, l;
            if (r % 2 == 0) {
                f = round(PollBenchmark::emptyFloor, h, calls);
                l = round(PollBenchmark::emptyLibrary, h, calls);
            } else {
                l = round(PollBenchmark::emptyLibrary, h, calls);
                f = round(PollBenchmark::emptyFloor, h, calls);
            }
            if (r >= WARMUP_ROUNDS) {
                floor.add(f);
                library.add(l);
            }
        }
        return new double[] {median(library), median(floor)};
    }

    static void emptyPoll(long h) {
        double[] m = emptyRounds(h, CALLS);
        System.out.printf("empty poll: readNativeUsbState %.1f ns/call, bare native (J)[B returning null %.1f ns/call: %.2fx%n",
                m[0], m[1], m[0] / m[1]);
    }

    /**
     * The empty poll on the newest of LIVE[i] live instances, made one after another (none is
     * connected, so each has an empty queue), beside its floor and against the cost with one
     * alive. A round lasts at most about LIVE_ROUND_NS, so that a poll whose cost grew with the
     * instances alive still finishes.
     */
    static void emptyPollWithManyAlive() {
        List<Long> alive = new ArrayList<>();
        double one = 0;
        StringBuilder summary = new StringBuilder();
        try {
            for (int live : LIVE) {
                while (alive.size() < live) alive.add(NativeUSB.createNativeUsbInstance());
                long newest = alive.get(alive.size() - 1);
                emptyLibrary(newest, 20_000);  // compiled, and a first estimate of its cost
                long ns = Math.max(1, timed(PollBenchmark::emptyLibrary, newest, 10_000) / 10_000);
                int calls = (int) Math.max(1_000, Math.min(CALLS, LIVE_ROUND_NS / ns));
                double[] m = emptyRounds(newest, calls);
                if (live == LIVE[0]) one = m[0];
                System.out.printf("empty poll on the newest of %,d live instance%s: readNativeUsbState %.1f ns/call, "
                                + "bare native %.1f ns/call: %.2fx the floor, %.2fx the cost with %d alive (%,d calls a round)%n",
                        live, live == 1 ? "" : "s", m[0], m[1], m[0] / m[1], m[0] / one, LIVE[0], calls);
                summary.append(String.format(" %,d: %.2fx", live, m[0] / one));
            }
            System.out.println("empty poll against the cost with one alive:" + summary);
        } finally {
            for (long h : alive) NativeUSB.destroyNativeUsbInstance(h);
        }
    }

    /** Fills the queue of the instance on `device` with `n` reports; false if they did not all arrive. */
    static boolean fill(int device, int n) throws InterruptedException {
        VirtualUsb.pushReports(device, reports(n));
        if (!VirtualUsb.waitInDrained(device, FILL_WAIT_MS)) return false;
        Thread.sleep(20);  // the reader queues the last report after the device has sent it
        return true;
    }

    static void reportPoll(int device, long h) throws InterruptedException {
        List<Double> floor = new ArrayList<>(), library = new ArrayList<>(), ratio = new ArrayList<>();
        int short_ = 0;
        // A round calls each loop only a few times, too few for the JIT: both are compiled here
        // first, through many short calls.
        for (int i = 0; i < 20_000; i++) {
            reportFloor(h, 1);
            reportLibrary(h, 1);
        }
        for (int r = 0; r < REPORT_WARMUP_ROUNDS + ROUNDS; r++) {
            if (!fill(device, QUEUED + SPARE)) throw new AssertionError("the virtual device did not send its reports");
            // The thread has slept while the queue filled: one discarded floor block first, so
            // that neither side starts cold.
            timed(PollBenchmark::reportFloor, h, REPORT_BLOCK);
            // The queue is drained in blocks, a floor block beside each (which goes first
            // alternates), so that whatever the machine does meanwhile weighs on both alike.
            long[] ns = drainBeside(h, QUEUED, r);
            long libraryNs = ns[0], floorNs = ns[1];
            if (r >= REPORT_WARMUP_ROUNDS) {
                floor.add(floorNs / (double) QUEUED);
                library.add(libraryNs / (double) QUEUED);
                ratio.add(libraryNs / (double) floorNs);
            }
            // Fewer than SPARE left: some of the library's polls found the queue empty.
            int left = 0;
            while (NativeUSB.readNativeUsbState(h) != null) left++;
            if (left < SPARE) short_++;
        }
        System.out.printf("poll with a report: readNativeUsbState %.1f ns/call (8-byte reports, %d queued), bare native (J)[B returning a new byte[8] %.1f ns/call: %.2fx%s%n",
                median(library), QUEUED, median(floor), median(ratio),
                short_ > 0 ? " (" + short_ + " rounds found the queue short)" : "");
    }

    /** Polls per second of `threads` threads, thread i polling handles[i], for one round. */
    static double rate(boolean library, long[] handles, int threads) throws Exception {
        long[] counts = new long[threads];
        CyclicBarrier start = new CyclicBarrier(threads + 1), end = new CyclicBarrier(threads + 1);
        long[] times = new long[2];
        List<Thread> started = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final int i = t;
            Thread thread = new Thread(() -> {
                try {
                    start.await();
                    long deadline = System.nanoTime() + SCALING_ROUND_NS, n = 0;
                    while (System.nanoTime() < deadline) {
                        n += library ? emptyLibrary(handles[i], 10_000) : emptyFloor(handles[i], 10_000);
                    }
                    counts[i] = n;
                    end.await();
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
            thread.start();
            started.add(thread);
        }
        start.await();
        times[0] = System.nanoTime();
        end.await();
        times[1] = System.nanoTime();
        for (Thread t : started) t.join();
        return Arrays.stream(counts).sum() / ((times[1] - times[0]) / 1e9);
    }

    static void scaling(long[] handles) throws Exception {
        List<Double> lib1 = new ArrayList<>(), lib8 = new ArrayList<>(), floor1 = new ArrayList<>(), floor8 = new ArrayList<>();
        String before = load();
        for (int r = 0; r < 2 + ROUNDS / 2; r++) {
            double a = rate(true, handles, 1), b = rate(true, handles, THREADS);
            double c = rate(false, handles, 1), d = rate(false, handles, THREADS);
            if (r >= 2) {
                lib1.add(a);
                lib8.add(b);
                floor1.add(c);
                floor8.add(d);
            }
        }
        printScaling("scaling", "", "bare native", lib1, lib8, floor1, floor8, before);
    }

    /** One line of scaling figures: medians of polls per second, the library's and the floor's. */
    static void printScaling(String part, String queued, String floor, List<Double> lib1, List<Double> lib8,
                             List<Double> floor1, List<Double> floor8, String before) {
        double libraryScaling = median(lib8) / median(lib1), floorScaling = median(floor8) / median(floor1);
        System.out.printf("%s: %d threads polling %d instances%s %.1f M polls/s, 1 thread polling 1 %.1f M polls/s: %.2fx "
                        + "(%s: %.1f against %.1f M calls/s, %.2fx; the library's scaling is %.2f of it); "
                        + "%d processors, load average before %s, after %s%n",
                part, THREADS, THREADS, queued, median(lib8) / 1e6, median(lib1) / 1e6, libraryScaling,
                floor, median(floor8) / 1e6, median(floor1) / 1e6, floorScaling, libraryScaling / floorScaling,
                Runtime.getRuntime().availableProcessors(), before, load());
    }

    /**
     * One thread's share of a round of the report scaling: drains `n` queued reports of `h` in
     * blocks, a floor block beside each (which goes first alternates); returns {library ns, floor ns}.
     */
    static long[] drainBeside(long h, int n, int parity) {
        long floorNs = 0, libraryNs = 0;
        for (int b = 0; b < n / REPORT_BLOCK; b++) {
            if ((parity + b) % 2 == 0) {
                libraryNs += timed(PollBenchmark::reportLibrary, h, REPORT_BLOCK);
                floorNs += timed(PollBenchmark::reportFloor, h, REPORT_BLOCK);
            } else {
                floorNs += timed(PollBenchmark::reportFloor, h, REPORT_BLOCK);
                libraryNs += timed(PollBenchmark::reportLibrary, h, REPORT_BLOCK);
            }
        }
        return new long[] {libraryNs, floorNs};
    }

    /**
     * The poll with a report from 8 threads at once, each on its own connected instance with
     * reports queued, against one thread on one: every instance's queue is filled, one thread
     * drains SCALING_SHARE reports of the first, then 8 threads (started together) drain as
     * many of their own; each thread's polls per second, library and floor apart, summed.
     */
    static void reportScaling(int[] pens, long[] handles) throws Exception {
        final int share = SCALING_SHARE;
        List<Double> lib1 = new ArrayList<>(), lib8 = new ArrayList<>(), floor1 = new ArrayList<>(), floor8 = new ArrayList<>();
        String before = load();
        for (int i = 0; i < 20_000; i++) {  // compiled first, as for the poll with a report
            reportFloor(handles[0], 1);
            reportLibrary(handles[0], 1);
        }
        for (int r = 0; r < 2 + ROUNDS / 3; r++) {
            for (int i = 0; i < THREADS; i++) VirtualUsb.pushReports(pens[i], reports(2 * share + SPARE));
            for (int i = 0; i < THREADS; i++)
                if (!VirtualUsb.waitInDrained(pens[i], FILL_WAIT_MS)) throw new AssertionError("the virtual devices did not send their reports");
            Thread.sleep(20);
            timed(PollBenchmark::reportFloor, handles[0], REPORT_BLOCK);
            long[] one = drainBeside(handles[0], share, r);
            long[][] each = new long[THREADS][];
            java.util.concurrent.atomic.AtomicInteger ready = new java.util.concurrent.atomic.AtomicInteger();
            List<Thread> started = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                final int i = t, round = r;
                Thread thread = new Thread(() -> {
                    timed(PollBenchmark::reportFloor, handles[i], REPORT_BLOCK);
                    ready.incrementAndGet();
                    while (ready.get() < THREADS) Thread.onSpinWait();  // all start together
                    each[i] = drainBeside(handles[i], share, round + i);
                });
                thread.start();
                started.add(thread);
            }
            for (Thread t : started) t.join();
            if (r >= 2) {
                lib1.add(share / (one[0] / 1e9));
                floor1.add(share / (one[1] / 1e9));
                double l = 0, f = 0;
                for (long[] e : each) {
                    l += share / (e[0] / 1e9);
                    f += share / (e[1] / 1e9);
                }
                lib8.add(l);
                floor8.add(f);
            }
            for (long h : handles) while (NativeUSB.readNativeUsbState(h) != null) {}
        }
        printScaling("scaling with reports", " with reports queued", "bare native returning a new byte[8]",
                lib1, lib8, floor1, floor8, before);
    }

    static void burst(int pen, long h, int reference) {
        byte[][] burst = reports(BURST);
        long start = System.nanoTime();
        VirtualUsb.pushReports(pen, burst);
        int received = 0;
        boolean inOrder = true;
        while (received < BURST && System.nanoTime() - start < 60_000_000_000L) {
            byte[] r = NativeUSB.readNativeUsbState(h);
            if (r == null) continue;
            inOrder &= r[0] == burst[received][0] && r[1] == burst[received][1];
            received++;
        }
        double libraryRate = received / ((System.nanoTime() - start) / 1e9);
        VirtualUsb.pushReports(reference, reports(BURST));
        long bareNs = Floor.bareInterruptLoop(1, 30, BURST, 8);
        double bareRate = BURST / (bareNs / 1e9);
        System.out.printf("burst of %d: %d reached Java%s at %.0f reports/s; bare libusb loop %.0f reports/s (%.2f of it)%n",
                BURST, received, inOrder ? " in order" : " OUT OF ORDER", libraryRate, bareRate, libraryRate / bareRate);
    }

    public static void main(String[] args) throws Exception {
        VirtualUsb.createBus();
        try {
            int[] pens = new int[THREADS];
            for (int i = 0; i < THREADS; i++) {
                pens[i] = DeviceBuilder.device().at(1, 10 + i).ids(FAMILY_VID, 0x0701).plug();
            }
            int reference = DeviceBuilder.device().at(1, 30).ids(FAMILY_VID, 0x0702).plug();

            System.out.printf("PollBenchmark: %d rounds after warm-up rounds, medians; %d processors, load average %s%n",
                    ROUNDS, Runtime.getRuntime().availableProcessors(), load());
            // First, while no other instance is alive.
            if (runs("live")) emptyPollWithManyAlive();
            // Eight instances. The first is connected on its own for the single-thread figures
            // (the emulator serves every open device's reader on one thread, so idle readers
            // would slow its reports); the others are connected at once (an open lasts a
            // second) for the scaling.
            long[] handles = new long[THREADS];
            handles[0] = NativeUSB.createNativeUsbInstance();
            if (!NativeUSB.connectNativeUsb(handles[0], VirtualUsb.deviceKey(pens[0])))
                throw new AssertionError("no open of pen 0");
            if (runs("empty")) emptyPoll(handles[0]);
            if (runs("report")) reportPoll(pens[0], handles[0]);
            if (runs("burst")) burst(pens[0], handles[0], reference);
            if (!runs("scaling") && !runs("reportscaling")) {
                NativeUSB.destroyNativeUsbInstance(handles[0]);
                return;
            }

            List<Thread> connects = new ArrayList<>();
            for (int i = 1; i < THREADS; i++) {
                final int n = i;
                handles[n] = NativeUSB.createNativeUsbInstance();
                Thread t = new Thread(() -> {
                    if (!NativeUSB.connectNativeUsb(handles[n], VirtualUsb.deviceKey(pens[n])))
                        throw new AssertionError("no open of pen " + n);
                });
                t.start();
                connects.add(t);
            }
            for (Thread t : connects) t.join();
            if (runs("scaling")) scaling(handles);
            if (runs("reportscaling")) reportScaling(pens, handles);
            for (long h : handles) NativeUSB.destroyNativeUsbInstance(h);
        } finally {
            VirtualUsb.destroyBus();
        }
    }
}

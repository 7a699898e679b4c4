package norvek.tests;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import norvek.tests.EventsRig.HotPlugRecorder;
import org.junit.jupiter.api.Test;

/**
 * Benchmark, not a test: prints what an idle subscription costs over ten seconds, in CPU time and
 * in wake-ups of the library's threads (their voluntary and involuntary context switches), and
 * how long a directory change takes to reach handleUSBHotPlugEvent once the hold-off has passed.
 * It asserts nothing.
 */
class EventsBenchmark {
    static final long IDLE_SECONDS = 10;
    static final int LATENCY_SAMPLES = 3;

    @Test
    void idleCpuTimeAndHotPlugLatency() throws Exception {
        EventsRig.createUdevDb();
        HotPlugRecorder calls = HotPlugRecorder.install();
        NativeUSB.subscribeUSBChangeEvents();
        SysLog.waitFor(EventsRig.CALL_BACK_CREATED, 5000);
        try {
            List<Integer> hotplug = ThreadCensus.threadsNamed("norvek-hotplug");
            List<Integer> display = ThreadCensus.threadsNamed("norvek-display");
            long hotplugWakeups = wakeups(hotplug);
            long displayWakeups = wakeups(display);
            long hotplugBefore = cpu(hotplug);
            long displayBefore = cpu(display);
            long processBefore = EventsRig.processCpuNanos();
            long wallBefore = System.nanoTime();
            Thread.sleep(IDLE_SECONDS * 1000);
            double wall = (System.nanoTime() - wallBefore) / 1e9;
            double hotplugCpu = (cpu(hotplug) - hotplugBefore) / 1e9;
            double displayCpu = (cpu(display) - displayBefore) / 1e9;
            double processCpu = (EventsRig.processCpuNanos() - processBefore) / 1e9;
            double hotplugRate = (wakeups(hotplug) - hotplugWakeups) / wall;
            double displayRate = (wakeups(display) - displayWakeups) / wall;
            System.out.printf("BENCHMARK idle subscription over %.1f s: hot-plug thread %.3f s CPU "
                            + "(%.2f %% of a core), display thread %.3f s CPU, whole JVM %.2f s CPU%n",
                    wall, hotplugCpu, 100 * hotplugCpu / wall, displayCpu, processCpu);
            System.out.printf("BENCHMARK idle subscription over %.1f s: wake-ups per second of the "
                            + "library's threads: hot-plug %.1f, display %.1f, all %.1f (goal: at most 5)%n",
                    wall, hotplugRate, displayRate, hotplugRate + displayRate);

            List<Long> latencies = new ArrayList<>();
            for (int i = 0; i < LATENCY_SAMPLES; i++) {
                int expected = calls.calls() + 1;
                long touched = System.nanoTime();
                EventsRig.touch("latency" + i);
                if (!EventsRig.waitUntil(() -> calls.calls() >= expected, 6000)) break;
                latencies.add((calls.startNanos.get(expected - 1) - touched) / 1000);
                Thread.sleep(3200);  // past the hold-off after this delivery
            }
            System.out.println("BENCHMARK directory change to handleUSBHotPlugEvent, after the "
                    + "hold-off (microseconds): " + latencies);
        } finally {
            NativeUSB.unsubscribeUSBChangeEvents();
            DeviceDiscoveryService.setListener(null);
            for (int i = 0; i < LATENCY_SAMPLES; i++) EventsRig.remove("latency" + i);
        }
    }

    /**
     * How often the threads have been switched out, voluntarily (to sleep) or not, which counts
     * their wake-ups. A thread that has ended counts no more.
     */
    static long wakeups(List<Integer> tids) {
        long sum = 0;
        for (int tid : tids) {
            try {
                for (String line : Files.readAllLines(Path.of("/proc/self/task/" + tid + "/status"))) {
                    if (line.startsWith("voluntary_ctxt_switches:")
                            || line.startsWith("nonvoluntary_ctxt_switches:")) {
                        sum += Long.parseLong(line.substring(line.indexOf(':') + 1).trim());
                    }
                }
            } catch (IOException ended) {
                // the thread is gone
            }
        }
        return sum;
    }

    static long cpu(List<Integer> tids) throws Exception {
        long sum = 0;
        for (int tid : tids) sum += EventsRig.threadCpuNanos(tid);
        return sum;
    }
}

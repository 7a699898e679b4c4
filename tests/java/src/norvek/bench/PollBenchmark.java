package norvek.bench;

import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.DeviceBuilder;
import norvek.testrig.Floor;
import norvek.testrig.VirtualUsb;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Figures of the polling path, printed beside their floors; asserts nothing.
 *   - ns per readNativeUsbState on an empty queue and with a queued 8-byte report, beside a bare
 *     native of the same shape;
 *   - the rate at which a burst of 10,000 reports reaches Java, beside a bare loop of synchronous
 *     libusb interrupt transfers on an identical virtual device in the same run.
 */
class PollBenchmark {
    static final int FAMILY_VID = Integer.decode(System.getProperty("norvek.family.vid"));
    static final int BURST = 10_000;
    static final int QUEUED = 2_000;
    static int pen;
    static int reference;

    @BeforeAll
    static void plug() {
        VirtualUsb.createBus();
        pen = DeviceBuilder.device().at(1, 4).ids(FAMILY_VID, 0x0701).plug();
        reference = DeviceBuilder.device().at(1, 6).ids(FAMILY_VID, 0x0702).plug();
    }

    @AfterAll
    static void unplug() {
        VirtualUsb.destroyBus();
    }

    interface Call {
        Object run(long handle);
    }

    static double nsPerCall(Call call, long handle, int n) {
        Object sink = null;
        for (int i = 0; i < n / 10; i++) sink = call.run(handle);  // warm up
        long start = System.nanoTime();
        for (int i = 0; i < n; i++) sink = call.run(handle);
        double ns = (System.nanoTime() - start) / (double) n;
        if (sink != null) SINK = sink;
        return ns;
    }

    static volatile Object SINK;

    static byte[][] reports(int n) {
        byte[][] r = new byte[n][];
        for (int i = 0; i < n; i++) r[i] = new byte[] {(byte) i, (byte) (i >> 8), 0, 0, 0, 0, 0, 0};
        return r;
    }

    @Test
    void pollingFigures() throws Exception {
        long h = NativeUSB.createNativeUsbInstance();
        if (!NativeUSB.connectNativeUsb(h, VirtualUsb.deviceKey(pen))) throw new AssertionError("no open");

        final int n = 2_000_000;
        double floorEmpty = nsPerCall(Floor::emptyPoll, h, n);
        double empty = nsPerCall(NativeUSB::readNativeUsbState, h, n);
        System.out.printf("empty poll: readNativeUsbState %.1f ns/call, bare native %.1f ns/call (%.2fx)%n",
                empty, floorEmpty, empty / floorEmpty);

        // Queued reports: fill the queue, then time taking them out.
        VirtualUsb.pushReports(pen, reports(QUEUED));
        VirtualUsb.waitInDrained(pen, 30_000);
        Thread.sleep(50);
        long start = System.nanoTime();
        int got = 0;
        while (NativeUSB.readNativeUsbState(h) != null) got++;
        double queued = (System.nanoTime() - start) / (double) got;
        double floorQueued = nsPerCall(Floor::reportPoll, h, n);
        System.out.printf("queued 8-byte report: readNativeUsbState %.1f ns/call (%d reports), bare native %.1f ns/call (%.2fx)%n",
                queued, got, floorQueued, queued / floorQueued);

        // The burst through the library, read as it arrives.
        byte[][] burst = reports(BURST);
        start = System.nanoTime();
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
        NativeUSB.destroyNativeUsbInstance(h);

        // The same burst through a bare loop of synchronous transfers.
        VirtualUsb.pushReports(reference, reports(BURST));
        long bareNs = Floor.bareInterruptLoop(1, 6, BURST, 8);
        double bareRate = BURST / (bareNs / 1e9);
        System.out.printf("burst of %d: %d reached Java%s at %.0f reports/s; bare libusb loop %.0f reports/s (%.2f of it)%n",
                BURST, received, inOrder ? " in order" : " OUT OF ORDER", libraryRate, bareRate, libraryRate / bareRate);
    }
}

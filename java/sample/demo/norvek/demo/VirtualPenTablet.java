package norvek.demo;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import norvek.sample.OrvoSample;
import norvek.sample.PenReport;
import norvek.testrig.VirtualUsb;

/**
 * The demo's pen tablet: a virtual USB device on the test rig's virtual bus (umockdev), seen by
 * libusb and by libNorvek as a real one. It is plugged in before the sample service starts,
 * waits for the service's start command, draws a heart and a star with the pen at a steady
 * report rate, and is unplugged. Then the sample service (norvek.sample.OrvoSample) is left to
 * notice, release it and finish.
 *
 * <p>Needs {@code LD_PRELOAD="libumockdev-preload.so.0 .../libnorvek_testrig.so"} and
 * {@code -Dnorvek.testrig.lib=.../libnorvek_testrig.so}. Options: {@code --vendor 0x4E56} (the
 * family's vendor ID of the build), {@code --rate N} reports per second (default 250); the rest
 * goes to the sample service.
 */
public final class VirtualPenTablet {
    static final int PRODUCT = 0x0640;
    static final int MAX_X = 21600, MAX_Y = 13500, MAX_PRESSURE = 8191;

    /**
     * A pen's report descriptor: Digitizer / Pen, report ID 2, tip, barrel and in-range bits,
     * 16-bit X and Y with their logical and physical maxima (0.001 inch units), 16-bit tip
     * pressure.
     */
    static final byte[] REPORT_DESCRIPTOR = bytes(
            0x05, 0x0D,             // Usage Page (Digitizers)
            0x09, 0x02,             // Usage (Pen)
            0xA1, 0x01,             // Collection (Application)
            0x85, 0x02,             //   Report ID (2)
            0x09, 0x20,             //   Usage (Stylus)
            0xA1, 0x00,             //   Collection (Physical)
            0x09, 0x42,             //     Usage (Tip Switch)
            0x09, 0x44,             //     Usage (Barrel Switch)
            0x09, 0x32,             //     Usage (In Range)
            0x15, 0x00,             //     Logical Minimum (0)
            0x25, 0x01,             //     Logical Maximum (1)
            0x75, 0x01,             //     Report Size (1)
            0x95, 0x03,             //     Report Count (3)
            0x81, 0x02,             //     Input (Data, Variable, Absolute)
            0x95, 0x05,             //     Report Count (5)
            0x81, 0x03,             //     Input (Constant): padding to the byte
            0x05, 0x01,             //     Usage Page (Generic Desktop)
            0x09, 0x30,             //     Usage (X)
            0x75, 0x10,             //     Report Size (16)
            0x95, 0x01,             //     Report Count (1)
            0x26, 0x60, 0x54,       //     Logical Maximum (21600)
            0x55, 0x0D,             //     Unit Exponent (-3)
            0x65, 0x13,             //     Unit (inch, English linear)
            0x35, 0x00,             //     Physical Minimum (0)
            0x46, 0x50, 0x21,       //     Physical Maximum (8528)
            0x81, 0x02,             //     Input (Data, Variable, Absolute)
            0x09, 0x31,             //     Usage (Y)
            0x26, 0xBC, 0x34,       //     Logical Maximum (13500)
            0x46, 0x54, 0x14,       //     Physical Maximum (5204)
            0x81, 0x02,             //     Input (Data, Variable, Absolute)
            0x55, 0x00,             //     Unit Exponent (0)
            0x65, 0x00,             //     Unit (none)
            0x05, 0x0D,             //     Usage Page (Digitizers)
            0x09, 0x30,             //     Usage (Tip Pressure)
            0x26, 0xFF, 0x1F,       //     Logical Maximum (8191)
            0x46, 0xFF, 0x1F,       //     Physical Maximum (8191)
            0x81, 0x02,             //     Input (Data, Variable, Absolute)
            0xC0,                   //   End Collection
            0xC0);                  // End Collection

    public static void main(String[] args) throws Exception {
        System.setProperty("java.awt.headless", "true");
        int vendor = 0x4E56;
        int rate = 250;
        List<String> sampleArgs = new ArrayList<>();
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--vendor" -> vendor = Integer.decode(args[++i]);
                case "--rate" -> rate = Integer.parseInt(args[++i]);
                default -> sampleArgs.add(args[i]);
            }
        }

        // The virtual bus must exist before libusb is first initialised in this process, that
        // is before the sample subscribes or discovers.
        VirtualUsb.createBus();
        VirtualUsb.udevDbDir();  // the directory the library watches for hot-plug
        int id = VirtualUsb.addDevice(1, 7, vendor, PRODUCT, 0, 0, "Norvek Demo",
                "Virtual Pen Tablet", "1.04", "VPT-000042", PenReport.LENGTH, REPORT_DESCRIPTOR);
        VirtualUsb.touchUdevEntry("c189:6");  // what udev does for a new device
        System.out.printf("Virtual pen tablet plugged in: %s, %d x %d, %d reports per second%n%n",
                VirtualUsb.deviceKey(id), MAX_X, MAX_Y, rate);

        int[] drawn = new int[1];
        final int reportRate = rate;
        Thread pen = new Thread(() -> drawn[0] = draw(id, reportRate), "virtual-pen");
        pen.setDaemon(true);
        pen.start();

        int status = new OrvoSample(sampleArgs.toArray(new String[0])).run();
        pen.join(TimeUnit.SECONDS.toMillis(5));
        System.out.printf("  reports the tablet sent %d%n", drawn[0]);
        VirtualUsb.destroyBus();
        System.exit(status);
    }

    /** The tablet's side: wait for the service, draw, unplug. Returns the reports sent. */
    static int draw(int id, int rate) {
        if (!VirtualUsb.waitClaimed(id, true, 30_000)) {
            System.out.println("virtual tablet: nobody opened it");
            return 0;
        }
        // The sample's start command arrives as an interrupt OUT report; draw without it too.
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
        while (!startCommandSeen(id) && System.nanoTime() < end) sleepMillis(5);

        List<PenReport> reports = Shapes.heartAndStar(MAX_X, MAX_Y, MAX_PRESSURE, rate);
        long period = 1_000_000_000L / rate;
        long start = System.nanoTime();
        for (int i = 0; i < reports.size(); i++) {
            long due = start + i * period;
            long wait = due - System.nanoTime();
            if (wait > 0) LockSupport.parkNanos(wait);
            VirtualUsb.pushReport(id, reports.get(i).encode());
        }
        // Let the host take what is still waiting, then pull the plug.
        VirtualUsb.waitInDrained(id, 5000);
        sleepMillis(200);
        VirtualUsb.unplug(id);
        VirtualUsb.removeUdevEntry("c189:6");
        return reports.size();
    }

    private static boolean startCommandSeen(int id) {
        for (byte[] out : VirtualUsb.interruptOut(id)) {
            if (out.length >= 2 && out[0] == 2 && out[1] == 1) return true;
        }
        return false;
    }

    private static void sleepMillis(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static byte[] bytes(int... v) {
        byte[] b = new byte[v.length];
        for (int i = 0; i < v.length; i++) b[i] = (byte) v[i];
        return b;
    }
}

package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.awt.GraphicsEnvironment;
import java.awt.image.BufferedImage;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.swing.JButton;
import javax.swing.SwingUtilities;
import javax.swing.UIManager;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.SysLog;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * GTK+ 2 (the display thread's toolkit) and GTK 3 (AWT's, with -Djdk.gtk.version=3 and Swing's
 * GTK look and feel) in one JVM. Each order runs in a child JVM of its own under this test's Xvfb
 * display, since a toolkit that finds the other one in the process ends the whole process.
 *
 * <p>AWT's GTK 3 first, then a subscription: the library finds GTK 3 in the process, leaves GTK+ 2
 * unloaded, logs that display change notification is off, and the subscription goes on without the
 * display thread. (When the library was linked against GTK+ 2 this order never got as far as the
 * subscription's log: loading the library brought GTK+ 2 into a process that already had GTK 3, and
 * the display thread's start-up of GTK+ 2 ended the JVM.)
 *
 * <p>A subscription first (GTK+ 2 loaded by the display thread), then AWT asked for GTK 3: AWT's
 * own loader sees that GTK+ 2 is already in the process and uses it instead of GTK 3, so nothing is
 * aborted and the look and feel still works; GTK 3 is never loaded. That fallback exists only in
 * JDKs whose AWT still has GTK+ 2 support: a newer AWT loads GTK 3 beside it and the JVM hangs in
 * the look and feel's set-up, a case this test leaves out (with a message). GTK+ 2 stays in the process
 * once loaded (it cannot be unloaded safely), so this holds after an unsubscription too. A program
 * that loaded GTK 3 by other means than AWT after a subscription would still meet GTK+ 2; the
 * library can do nothing about that but not load GTK+ 2 before its display thread starts.
 */
class GtkCoexistenceTest {
    static final String OFF = "NORVEK: startDisplayChangedEventThread(): GTK 3 is in this process, "
            + "display change notification is off.\n";
    static final String GTK_LAF = "com.sun.java.swing.plaf.gtk.GTKLookAndFeel";

    @BeforeAll
    static void awtWithADisplay() {
        Path xawt = Path.of(System.getProperty("java.home"), "lib", "libawt_xawt.so");
        assumeTrue(Files.exists(xawt),
                "GtkCoexistenceTest skipped: this JDK has no AWT for X11 (" + xawt
                        + " is missing: a headless JDK)");
        assumeTrue(System.getenv("DISPLAY") != null,
                "GtkCoexistenceTest skipped: no DISPLAY (it needs the Xvfb wrapper)");
    }

    /** What a child JVM printed and how it ended. */
    record Child(int exit, List<String> lines, String output) {
        boolean has(String line) {
            return lines.contains(line);
        }

        String value(String key) {
            for (String l : lines) if (l.startsWith(key + "=")) return l.substring(key.length() + 1);
            return null;
        }
    }

    static Child runChild(String order) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>();
        cmd.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        cmd.add("-Dnorvek.testrig.lib=" + System.getProperty("norvek.testrig.lib"));
        cmd.add("-Djdk.gtk.version=3");
        cmd.add("-Dswing.defaultlaf=" + GTK_LAF);
        cmd.add("-cp");
        cmd.add(System.getProperty("java.class.path"));
        cmd.add(Main.class.getName());
        cmd.add(order);
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
        Process p = pb.start();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        Thread reader = new Thread(() -> {
            try (InputStream in = p.getInputStream()) {
                in.transferTo(out);
            } catch (IOException ignored) {
                // The child's end is the end of its output.
            }
        });
        reader.start();
        if (!p.waitFor(60, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            p.waitFor();
        }
        reader.join(5000);
        String text = out.toString(StandardCharsets.UTF_8);
        return new Child(p.exitValue(), List.of(text.split("\n")), text);
    }

    static void skipWithoutGtk3(Child c) {
        assumeTrue(!"no".equals(c.value("gtk3-available")),
                "GtkCoexistenceTest skipped: no GTK 3 runtime (libgtk-3.so.0) on this machine");
    }

    @Test
    void gtk3ThenSubscriptionDoesNotLoadGtk2AndTurnsDisplayNotificationOff() throws Exception {
        Child c = runChild("gtk3-first");
        skipWithoutGtk3(c);
        assertEquals(0, c.exit(), c.output());
        assertTrue(c.has("DONE"), c.output());
        assertEquals(GTK_LAF, c.value("laf"), c.output());
        assertEquals("true", c.value("gtk3-before"), c.output());
        assertEquals("false", c.value("gtk2-before"), c.output());
        // One "off" line at priority 6, no display loop, GTK+ 2 never loaded.
        assertEquals("1", c.value("off-lines"), c.output());
        assertEquals("6", c.value("off-priority"), c.output());
        assertEquals("0", c.value("callback-lines"), c.output());
        assertEquals("false", c.value("gtk2-after"), c.output());
        // The rest of the subscription is in force and ends cleanly.
        assertEquals("1", c.value("hotplug-threads"), c.output());
        assertEquals("0", c.value("display-threads-after-unsubscribe"), c.output());
        assertEquals("0", c.value("hotplug-threads-after-unsubscribe"), c.output());
        assertFalse(c.output().contains("GTK+ 2.x symbols detected"), c.output());
    }

    /** Whether this JDK's AWT can use GTK+ 2 at all (newer ones only know GTK 3). */
    static boolean awtKnowsGtk2() throws IOException {
        byte[] lib = Files.readAllBytes(Path.of(System.getProperty("java.home"), "lib",
                "libawt_xawt.so"));
        return new String(lib, StandardCharsets.ISO_8859_1).contains("libgtk-x11-2.0.so.0");
    }

    @Test
    void subscriptionThenGtk3MakesAwtFallBackToTheLoadedGtk2WithoutAnAbort() throws Exception {
        // An AWT without GTK+ 2 loads GTK 3 beside the display thread's GTK+ 2 (both share GLib's
        // types and default main context): that child JVM hangs in the look and feel's set-up and
        // has to be killed. Nothing in the library can undo a GTK+ 2 that is already loaded.
        assumeTrue(awtKnowsGtk2(), "GtkCoexistenceTest: subscription-then-GTK-3 not run: the AWT "
                + "of this JDK has no GTK+ 2 to fall back to, and loads GTK 3 beside the display "
                + "thread's GTK+ 2 (the JVM hangs); a known limitation");
        Child c = runChild("gtk2-first");
        skipWithoutGtk3(c);
        assertEquals(0, c.exit(), c.output());
        assertTrue(c.has("DONE"), c.output());
        assertEquals("1", c.value("callback-lines"), c.output());
        assertEquals("0", c.value("off-lines"), c.output());
        assertEquals("true", c.value("gtk2-before"), c.output());
        assertEquals("false", c.value("gtk3-before"), c.output());
        // AWT's loader found GTK+ 2 already there and took it: GTK 3 stays out.
        assertEquals("false", c.value("gtk3-after"), c.output());
        assertEquals(GTK_LAF, c.value("laf"), c.output());
        assertEquals("true", c.value("painted"), c.output());
        assertFalse(c.output().contains("symbols detected"), c.output());
    }

    /** The child JVM: one order, reported as key=value lines on standard output. */
    public static final class Main {
        static final String CALL_BACK_CREATED =
                "NORVEK: startDisplayChangedEventThread(): call back created.\n";

        static boolean mapped(String soname) throws IOException {
            for (String l : Files.readAllLines(Path.of("/proc/self/maps"))) {
                if (l.contains("/" + soname)) return true;
            }
            return false;
        }

        static void report(String key, Object value) {
            System.out.println(key + "=" + value);
            System.out.flush();
        }

        static int count(List<String> log, String line) {
            int n = 0;
            for (String l : log) if (l.equals(line)) n++;
            return n;
        }

        static int threadsNamed(String name) throws IOException {
            int n = 0;
            try (var tasks = Files.list(Path.of("/proc/self/task"))) {
                for (Path t : (Iterable<Path>) tasks::iterator) {
                    try {
                        if (Files.readString(t.resolve("comm")).trim().equals(name)) n++;
                    } catch (IOException gone) {
                        // The thread ended meanwhile.
                    }
                }
            }
            return n;
        }

        static void gtkLookAndFeel() throws Exception {
            SwingUtilities.invokeAndWait(() -> {
                try {
                    UIManager.setLookAndFeel(GTK_LAF);
                } catch (Exception e) {
                    report("laf-error", e);
                }
                report("laf", UIManager.getLookAndFeel().getClass().getName());
                // Paints a button: the look and feel draws it through the toolkit it loaded.
                JButton b = new JButton("Norvek");
                b.setSize(b.getPreferredSize());
                BufferedImage img = new BufferedImage(Math.max(1, b.getWidth()),
                        Math.max(1, b.getHeight()), BufferedImage.TYPE_INT_ARGB);
                var g = img.createGraphics();
                b.paint(g);
                g.dispose();
                report("painted", true);
            });
        }

        static void logState(String when) throws IOException {
            report("gtk2-" + when, mapped("libgtk-x11-2.0.so.0"));
            report("gtk3-" + when, mapped("libgtk-3.so.0"));
        }

        public static void main(String[] args) throws Exception {
            report("headless", GraphicsEnvironment.isHeadless());
            // GTK 3 for this JVM's own architecture: a 32-bit AWT cannot use the 64-bit library.
            String multiarch = System.getProperty("os.arch").equals("amd64") ? "x86_64-linux-gnu" : "i386-linux-gnu";
            boolean gtk3Available = false;
            for (String dir : new String[] {"/usr/lib/" + multiarch, "/lib/" + multiarch}) {
                if (Files.exists(Path.of(dir, "libgtk-3.so.0"))) gtk3Available = true;
            }
            report("gtk3-available", gtk3Available ? "yes" : "no");
            if (!gtk3Available) return;
            if (args[0].equals("gtk3-first")) {
                gtkLookAndFeel();
                logState("before");
                SysLog.clear();
                NativeUSB.subscribeUSBChangeEvents();
                long end = System.nanoTime() + 5_000_000_000L;
                while (System.nanoTime() < end && threadsNamed("norvek-display") > 0
                        || System.nanoTime() < end && SysLog.list().isEmpty()) {
                    Thread.sleep(10);
                }
                Thread.sleep(500);
                List<String> log = SysLog.list();
                int[] prio = SysLog.priorities();
                int offAt = log.indexOf(OFF);
                report("off-lines", count(log, OFF));
                report("off-priority", offAt >= 0 ? prio[offAt] : -1);
                report("callback-lines", count(log, CALL_BACK_CREATED));
                report("hotplug-threads", threadsNamed("norvek-hotplug"));
                logState("after");
                NativeUSB.unsubscribeUSBChangeEvents();
            } else {
                SysLog.clear();
                NativeUSB.subscribeUSBChangeEvents();
                SysLog.waitFor(CALL_BACK_CREATED, 5000);
                List<String> log = SysLog.list();
                report("callback-lines", count(log, CALL_BACK_CREATED));
                report("off-lines", count(log, OFF));
                logState("before");
                gtkLookAndFeel();
                logState("after");
                NativeUSB.unsubscribeUSBChangeEvents();
            }
            report("display-threads-after-unsubscribe", threadsNamed("norvek-display"));
            report("hotplug-threads-after-unsubscribe", threadsNamed("norvek-hotplug"));
            System.out.println("DONE");
            System.out.flush();
            // AWT's threads would keep the JVM alive.
            System.exit(0);
        }
    }
}

package norvek.vmtests;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import marbeloquint.orvo.DeviceDiscoveryService;
import marbeloquint.orvo.connections.usb.NativeUSB;

/**
 * The guest machine as the tests see it: its configfs HID gadgets (made by the pass's script,
 * plugged and unplugged here through tests/vm/guest/gadget.sh), the host side's sysfs, the
 * system log that busybox syslogd keeps, and the programs of the share.
 */
final class Guest {
    static final Path SHARE = Path.of("/share/vm");
    static final Path SYSLOG = Path.of("/tmp/syslog");

    private Guest() {}

    /** Runs a command of gadget.sh (or any shell text after it is sourced); its output. */
    static String sh(String script) {
        try {
            Process p = new ProcessBuilder("bash", "-c", ". " + SHARE.resolve("gadget.sh") + "; " + script)
                    .redirectErrorStream(true).start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            if (!p.waitFor(60, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                throw new IllegalStateException("hangs: " + script);
            }
            if (p.exitValue() != 0) throw new IllegalStateException(script + " failed: " + out);
            return out.strip();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }

    /**
     * Plugs the gadget in afresh (unplugged first if it was in) and waits until the host has it
     * and usbhid has bound it (unless anyDriver: a descriptor usbhid refuses); its sysfs folder.
     */
    static Path plug(String gadget, boolean anyDriver) {
        return Path.of(sh("gadget_unplug " + gadget + " && gadget_plug " + gadget + (anyDriver ? " any" : "")
                + " && echo $GADGET_SYSPATH"));
    }

    static Path plug(String gadget) {
        return plug(gadget, false);
    }

    static void unplug(String gadget) {
        sh("gadget_unplug " + gadget);
    }

    static String hidg(String gadget) {
        return sh("gadget_hidg " + gadget);
    }

    static String attr(Path dir, String name) {
        try {
            return Files.readString(dir.resolve(name)).strip();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /**
     * The device key the library gives the device at this sysfs folder; the IDs are taken as
     * signed 16-bit numbers, so that df11 reads ffffdf11.
     */
    static String key(Path device) {
        return String.format("%03d/%03d-%04x-%04x-%02x-%02x",
                Integer.parseInt(attr(device, "busnum")), Integer.parseInt(attr(device, "devnum")),
                (int) (short) Integer.parseInt(attr(device, "idVendor"), 16),
                (int) (short) Integer.parseInt(attr(device, "idProduct"), 16),
                Integer.parseInt(attr(device, "bDeviceClass"), 16),
                Integer.parseInt(attr(device, "bDeviceSubClass"), 16));
    }

    /**
     * Subscribes the library's change events with a listener that adds the time of each hot-plug
     * call (System.nanoTime) to `calls`.
     */
    static void subscribe(List<Long> calls) {
        DeviceDiscoveryService.setListener(new DeviceDiscoveryService.Listener() {
            @Override
            public void usbHotPlug() {
                calls.add(System.nanoTime());
            }
        });
        NativeUSB.subscribeUSBChangeEvents();
    }

    /**
     * The device's key once the library can connect it. Discovery enumerates sysfs afresh, but a
     * connect looks in the device list of libusb's default context, which learns of a device
     * from udevd's event, sent once udevd has run its rules and written the device's entry in
     * its database: under the emulator that can be seconds after sysfs has the device and its
     * driver is bound (on Debian 13 it was, loading the HID drivers' modules). A service hears
     * of a device from that database too, so it never sees the gap. Waits at most 20 s for
     * both; the key either way.
     */
    static String listedKey(Path device) {
        String key = key(device);
        int minor = (Integer.parseInt(attr(device, "busnum")) - 1) * 128 + Integer.parseInt(attr(device, "devnum")) - 1;
        Path entry = Path.of("/run/udev/data/c189:" + minor);
        for (int i = 0; i < 400 && !(Files.exists(entry) && NativeUSB.discoverUSBInputDevices().contains(key)); i++)
            sleep(50);
        sleep(200);  // libusb's event thread takes the event a moment after the entry is written
        return key;
    }

    /** The driver bound to interface 0 of the device, or "" for none. */
    static String interfaceDriver(Path device) {
        Path link = device.resolve(device.getFileName() + ":1.0").resolve("driver");
        try {
            return Files.isSymbolicLink(link) ? Files.readSymbolicLink(link).getFileName().toString() : "";
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** A program of the share (hidg_writer and the like), started with its output in a file. */
    static Process start(String... command) {
        try {
            List<String> line = new ArrayList<>(List.of(command));
            line.set(0, SHARE.resolve(command[0]).toString());
            return new ProcessBuilder(line).redirectErrorStream(true)
                    .redirectOutput(Path.of("/tmp/" + command[0] + ".out").toFile()).start();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Runs a program to its end: its exit status and output. */
    static Result run(String... command) {
        try {
            Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            p.waitFor();
            return new Result(p.exitValue(), out);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }

    record Result(int status, String output) {}

    /** Where the system log stands now; linesSince gives what came after. */
    static long logMark() {
        try {
            return Files.exists(SYSLOG) ? Files.size(SYSLOG) : 0;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** The library's lines ("NORVEK: " and what follows) logged since the mark. */
    static List<String> linesSince(long mark) {
        List<String> lines = new ArrayList<>();
        try {
            byte[] all = Files.readAllBytes(SYSLOG);
            String text = new String(all, (int) Math.min(mark, all.length), (int) Math.max(0, all.length - mark),
                    StandardCharsets.UTF_8);
            for (String l : text.split("\n")) {
                int at = l.indexOf("NORVEK: ");
                if (at >= 0) lines.add(l.substring(at));
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return lines;
    }

    /** Waits up to the time for a library line containing the text since the mark. */
    static String awaitLine(long mark, String text, long millis) throws InterruptedException {
        long end = System.nanoTime() + millis * 1_000_000;
        do {
            for (String l : linesSince(mark)) if (l.contains(text)) return l;
            Thread.sleep(20);
        } while (System.nanoTime() < end);
        return null;
    }

    static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}

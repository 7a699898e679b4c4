package norvek.tests;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import marbeloquint.orvo.connections.usb.NativeUSB;
import norvek.testrig.DeviceBuilder;
import norvek.testrig.VirtualUsb;
import org.junit.jupiter.api.Test;

/**
 * The udev rules made at build time: one uaccess rule per supported vendor, for USB device
 * nodes only, of vendor 0x0483 only its firmware-update product; and every rule names devices
 * that the library's discovery lists.
 */
class UdevRulesTest {
    static final int FAMILY_VID = Integer.decode(System.getProperty("norvek.family.vid", "0x4E56"));
    static final Pattern RULE = Pattern.compile(
            "SUBSYSTEM==\"usb\", ENV\\{DEVTYPE\\}==\"usb_device\", ATTR\\{idVendor\\}==\"([0-9a-f]{4})\""
            + "(?:, ATTR\\{idProduct\\}==\"([0-9a-f]{4})\")?, TAG\\+=\"uaccess\"");
    static final int ANY_PRODUCT = -1;

    /** Vendor to product (ANY_PRODUCT when the rule names none), in the file's order. */
    static Map<Integer, Integer> rules(String property) throws IOException {
        Path file = Path.of(System.getProperty(property));
        Map<Integer, Integer> rules = new LinkedHashMap<>();
        for (String line : Files.readAllLines(file)) {
            if (line.isBlank() || line.startsWith("#")) continue;
            Matcher m = RULE.matcher(line);
            assertTrue(m.matches(), file + ": not a rule of the expected shape: " + line);
            int vendor = Integer.parseInt(m.group(1), 16);
            int product = m.group(2) == null ? ANY_PRODUCT : Integer.parseInt(m.group(2), 16);
            assertEquals(null, rules.put(vendor, product), file + ": two rules for one vendor");
        }
        return rules;
    }

    static Map<Integer, Integer> expected(int familyVendor) {
        Map<Integer, Integer> rules = new LinkedHashMap<>();
        rules.put(familyVendor, ANY_PRODUCT);
        rules.put(0x0483, 0xdf11);
        rules.put(0x08ca, ANY_PRODUCT);
        rules.put(0x5543, ANY_PRODUCT);
        rules.put(0x172f, ANY_PRODUCT);
        return rules;
    }

    /** An ID in a device key: its 16 bits taken as a signed number, in hex. */
    static String keyId(int id) {
        return String.format("%04x", (int) (short) id);
    }

    @Test
    void theBuildsRulesNameTheSupportedVendors() throws IOException {
        assertEquals(expected(FAMILY_VID), rules("norvek.udev.rules"));
    }

    @Test
    void aBuildForAnotherFamilyVendorNamesThatVendor() throws IOException {
        assertEquals(expected(0x9abc), rules("norvek.udev.rules.9abc"));
    }

    @Test
    void everyRuleNamesDevicesThatDiscoveryLists() throws IOException {
        VirtualUsb.createBus();
        try {
            Set<String> keys = new HashSet<>();
            int address = 2;
            for (Map.Entry<Integer, Integer> rule : rules("norvek.udev.rules").entrySet()) {
                int vendor = rule.getKey();
                int product = rule.getValue() == ANY_PRODUCT ? 0x0101 : rule.getValue();
                DeviceBuilder.device().at(1, address).ids(vendor, product).plug();
                keys.add(String.format("001/%03d-%s-%s-00-00", address, keyId(vendor), keyId(product)));
                address++;
            }
            DeviceBuilder.device().at(1, address).ids(0x046d, 0xc077).plug();   // no rule, not listed

            String text = NativeUSB.discoverUSBInputDevices();
            assertEquals(keys, new HashSet<>(Arrays.asList(text.split("\\|"))), text);
        } finally {
            VirtualUsb.destroyBus();
        }
    }
}

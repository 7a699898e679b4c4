package norvek.sample;

/**
 * One pen input report, decoded. The layout is the one of the demo's virtual pen tablet (its
 * report descriptor says the same), 8 bytes, little-endian:
 *
 * <pre>
 *   byte 0     report ID, 2
 *   byte 1     bit 0 tip switch, bit 1 barrel switch, bit 2 in range
 *   bytes 2-3  X, 0 to the device's largest X
 *   bytes 4-5  Y, 0 to the device's largest Y
 *   bytes 6-7  tip pressure
 * </pre>
 *
 * A real device's layout comes from its own report descriptor; the service knows it per product.
 */
public record PenReport(boolean tip, boolean barrel, boolean inRange, int x, int y, int pressure) {
    public static final int REPORT_ID = 2;
    public static final int LENGTH = 8;

    /** The report in {@code r}, or null when it is not a pen report of this layout. */
    public static PenReport decode(byte[] r) {
        // Java bytes are signed: 0x80 to 0xFF arrive as -128 to -1. Mask every byte with 0xFF
        // before using it as a number, or a coordinate byte of 0xC8 turns into -56.
        if (r == null || r.length < LENGTH || (r[0] & 0xFF) != REPORT_ID) return null;
        int flags = r[1] & 0xFF;
        return new PenReport((flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0,
                u16(r, 2), u16(r, 4), u16(r, 6));
    }

    /** The 8 bytes of this report, as the device sends them. */
    public byte[] encode() {
        int flags = (tip ? 1 : 0) | (barrel ? 2 : 0) | (inRange ? 4 : 0);
        return new byte[] {REPORT_ID, (byte) flags, (byte) x, (byte) (x >> 8), (byte) y,
                           (byte) (y >> 8), (byte) pressure, (byte) (pressure >> 8)};
    }

    private static int u16(byte[] r, int at) {
        return (r[at] & 0xFF) | (r[at + 1] & 0xFF) << 8;
    }

    /** The bytes of a report as hex, for showing reports that are not pen reports. */
    public static String hex(byte[] r) {
        StringBuilder sb = new StringBuilder();
        for (byte b : r) sb.append(sb.length() == 0 ? "" : " ").append(String.format("%02x", b & 0xFF));
        return sb.toString();
    }
}

package norvek.demo;

import java.util.ArrayList;
import java.util.List;
import norvek.sample.PenReport;

/** What the virtual pen draws: one report per sample of the pen's path at the report rate. */
final class Shapes {
    private Shapes() {}

    /**
     * The pen comes into range, draws a heart in one stroke, lifts, draws a five-pointed star
     * inside it, lifts and leaves. Coordinates are in the tablet's units, Y growing downwards.
     */
    static List<PenReport> heartAndStar(int maxX, int maxY, int maxPressure, int rate) {
        List<PenReport> out = new ArrayList<>();
        double cx = maxX / 2.0, cy = maxY / 2.0;
        // The heart curve spans x -16..16 and y -17..12; fill 80 % of the height.
        double s = 0.8 * maxY / 29.0;
        double[] heartStart = heart(0, cx, cy, s);
        double starR = 5.0 * s, starCy = cy - 1.0 * s;
        double[][] star = new double[6][];
        for (int k = 0; k <= 5; k++) {
            double a = Math.toRadians(-90 + 144 * k);
            star[k] = new double[] {cx + starR * Math.cos(a), starCy + starR * Math.sin(a)};
        }

        // Hover in from the lower right.
        hover(out, new double[] {maxX * 0.92, maxY * 0.9}, heartStart, 0.5, rate);
        // The heart, 3 seconds.
        int n = (int) (3.0 * rate);
        for (int i = 0; i <= n; i++) {
            double t = 2 * Math.PI * i / n;
            double[] p = heart(t, cx, cy, s);
            out.add(down(p, pressure(i, n, t, maxPressure)));
        }
        hover(out, heartStart, star[0], 0.4, rate);
        // The star, 2 seconds over its five strokes.
        int per = (int) (2.0 * rate / 5);
        for (int k = 0; k < 5; k++) {
            for (int i = 0; i < per; i++) {
                double f = i / (double) per;
                double[] p = {star[k][0] + f * (star[k + 1][0] - star[k][0]),
                              star[k][1] + f * (star[k + 1][1] - star[k][1])};
                int j = k * per + i;
                out.add(down(p, pressure(j, 5 * per, j * 0.02, maxPressure)));
            }
        }
        out.add(down(star[5], 0));
        hover(out, star[5], new double[] {maxX * 0.1, maxY * 0.15}, 0.4, rate);
        PenReport last = out.get(out.size() - 1);
        out.add(new PenReport(false, false, false, last.x(), last.y(), 0));  // out of range
        return out;
    }

    private static double[] heart(double t, double cx, double cy, double s) {
        double sin = Math.sin(t);
        double x = 16 * sin * sin * sin;
        double y = 13 * Math.cos(t) - 5 * Math.cos(2 * t) - 2 * Math.cos(3 * t) - Math.cos(4 * t);
        return new double[] {cx + x * s, cy - (y + 2.5) * s};
    }

    /** Pressure that builds up at the start of a stroke, wavers, and eases off at its end. */
    private static int pressure(int i, int n, double phase, int maxPressure) {
        double ramp = Math.min(1.0, Math.min(i, n - i) / (0.06 * n));
        double p = (0.55 + 0.3 * Math.sin(3 * phase)) * ramp;
        return (int) Math.round(Math.max(0, Math.min(1, p)) * maxPressure);
    }

    private static PenReport down(double[] p, int pressure) {
        return new PenReport(pressure > 0, false, true, (int) Math.round(p[0]), (int) Math.round(p[1]), pressure);
    }

    private static void hover(List<PenReport> out, double[] from, double[] to, double seconds, int rate) {
        int n = Math.max(2, (int) (seconds * rate));
        for (int i = 0; i < n; i++) {
            double f = i / (double) (n - 1);
            double e = f * f * (3 - 2 * f);  // ease in and out
            out.add(new PenReport(false, false, true, (int) Math.round(from[0] + e * (to[0] - from[0])),
                    (int) Math.round(from[1] + e * (to[1] - from[1])), 0));
        }
    }
}

import java.awt.image.BufferedImage;
import java.io.File;
import javax.imageio.ImageIO;

/**
 * Checks the demo's picture: a PNG that Java's image reader accepts, of the given size, with ink
 * on it (the heart and the star) and a white background.
 *   java CheckPicture.java FILE WIDTH HEIGHT
 */
public class CheckPicture {
    public static void main(String[] args) throws Exception {
        System.setProperty("java.awt.headless", "true");
        File f = new File(args[0]);
        int w = Integer.parseInt(args[1]), h = Integer.parseInt(args[2]);
        byte[] head = java.nio.file.Files.readAllBytes(f.toPath());
        if (head.length < 8 || (head[0] & 0xFF) != 0x89 || head[1] != 'P' || head[2] != 'N' || head[3] != 'G') {
            fail("not a PNG file");
        }
        BufferedImage img = ImageIO.read(f);
        if (img == null) fail("no image in it");
        if (img.getWidth() != w || img.getHeight() != h) {
            fail(img.getWidth() + " x " + img.getHeight() + ", not " + w + " x " + h);
        }
        long ink = 0, white = 0;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                int rgb = img.getRGB(x, y) & 0xFFFFFF;
                int r = rgb >> 16, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
                if (rgb == 0xFFFFFF) white++;
                else if (b > 0x60 && r < 0x80 && g < 0x80) ink++;
            }
        }
        // The heart and star are a few thousand pixels of ink; most of the picture is white.
        if (ink < 3000) fail("only " + ink + " pixels of ink");
        if (white < (long) w * h * 8 / 10) fail("only " + white + " white pixels");
        System.out.println("CheckPicture: " + w + " x " + h + ", " + ink + " pixels of ink");
    }

    static void fail(String why) {
        System.err.println("CheckPicture: " + why);
        System.exit(1);
    }
}

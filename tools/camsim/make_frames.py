"""Writes the camera emulator's test images into frames/: small real JPEGs of a few sizes, baseline
and one progressive. Run with Debian's /usr/bin/python3 (python3-pil) when they need remaking; the
images are kept in the repository so that the build needs no image library."""

import os

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [(64, 48, False), (320, 240, False), (640, 480, False), (160, 120, True)]


def picture(width, height):
    img = Image.new("RGB", (width, height))
    px = img.load()
    for y in range(height):
        for x in range(width):
            px[x, y] = (x * 255 // max(1, width - 1), y * 255 // max(1, height - 1), 128)
    draw = ImageDraw.Draw(img)
    draw.ellipse((width // 4, height // 4, 3 * width // 4, 3 * height // 4), outline=(255, 255, 255), width=2)
    draw.line((0, 0, width - 1, height - 1), fill=(0, 0, 0), width=1)
    return img


def main():
    out = os.path.join(HERE, "frames")
    os.makedirs(out, exist_ok=True)
    for width, height, progressive in SIZES:
        name = "frame_%dx%d%s.jpg" % (width, height, "_progressive" if progressive else "")
        picture(width, height).save(os.path.join(out, name), "JPEG", quality=70, progressive=progressive, optimize=False)


if __name__ == "__main__":
    main()

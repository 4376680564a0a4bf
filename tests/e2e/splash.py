#!/usr/bin/python3
"""Splash pictures for the emulator scenarios, and the check of a screendump.

Usage:
  splash.py make DIR          write the demo splash in every supported depth:
                              DIR/splash-{1,4,8,16,24,32,32a}.bmp,
                              DIR/splash-refused.bmp (32a with its colour masks
                              zeroed, which the stub refuses after the fill) and
                              DIR/splash-rle.bmp (run-length encoded 8 bits, which
                              the stub refuses before it draws anything)
  splash.py compare BMP SCREEN.ppm [--refused] [--background RRGGBB] [--expected OUT.ppm]
                              compare a screendump pixel by pixel with what the
                              stub must show: the background fill with the
                              bitmap centred on it (with --refused, the fill
                              alone); exit 1 on any difference
  splash.py same SCREEN.ppm OTHER.ppm
                              the two screendumps are equal, and show more than
                              one colour; exit 1 otherwise
  splash.py png SCREEN.ppm OUT.png   the screendump as a small PNG

The bitmaps are written by real image tools: Pillow for 1, 8, 24 and 32 bits
(32 with a 40-byte header, whose fourth byte is not alpha), ImageMagick for 4
bits, 16 bits (5-6-5 bit fields) and 32 bits with an alpha mask; each header is
checked to be the kind the scenario means.

The expected picture comes from a decoder of the published BMP format written
here (headers, palette, bit fields, bottom-up rows padded to 4 bytes), checked
against Pillow's reading of the same file. What the stub does with 16- and
32-bit channels is part of its contract and modelled as such: a channel of n
mask bits is scaled by 255 // (2^n - 1), and every such pixel is blended over
the background as (c * a + old * (255 - a)) >> 8, a being 255 without alpha.
"""
import struct
import subprocess
import sys

CONVERT = "/usr/bin/convert"  # ImageMagick's own, by path
DEPTHS = ["1", "4", "8", "16", "24", "32", "32a"]
WIDTH, HEIGHT = 237, 117  # odd, so that rows of 1, 4 and 24 bits carry padding


def die(msg):
    sys.exit(f"splash.py: {msg}")


# ---- the bitmaps ----

def demo_picture():
    """An RGBA picture: colour bands, a frame, the project's name, and an alpha channel that
    fades towards the right edge and is fully transparent in the corners."""
    from PIL import Image, ImageDraw

    im = Image.new("RGBA", (WIDTH, HEIGHT))
    px = im.load()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            r = (x * 255) // (WIDTH - 1)
            g = (y * 255) // (HEIGHT - 1)
            b = 255 - (x + y) * 255 // (WIDTH + HEIGHT - 2)
            a = 255 - (x * 191) // (WIDTH - 1)
            px[x, y] = (r, g, b, a)
    d = ImageDraw.Draw(im)
    d.rectangle((0, 0, WIDTH - 1, HEIGHT - 1), outline=(255, 255, 255, 255))
    d.rectangle((6, 6, WIDTH - 7, HEIGHT - 7), outline=(0, 0, 0, 255))
    text = Image.new("L", (72, 11))
    ImageDraw.Draw(text).text((0, 0), "zelmora-stub", fill=255)
    text = text.resize((72 * 3, 11 * 3), Image.Resampling.NEAREST)
    im.paste((255, 255, 255, 255), (10, (HEIGHT - 33) // 2), text)
    for cx, cy in ((0, 0), (WIDTH - 12, 0), (0, HEIGHT - 12), (WIDTH - 12, HEIGHT - 12)):
        d.rectangle((cx, cy, cx + 11, cy + 11), fill=(255, 0, 255, 0))
    return im


def header(data):
    size, offset = struct.unpack_from("<I", data, 2)[0], struct.unpack_from("<I", data, 10)[0]
    hs, w, h, _, bpp, comp = struct.unpack_from("<IiiHHI", data, 14)
    colors = struct.unpack_from("<I", data, 46)[0]
    masks = struct.unpack_from("<4I", data, 54) if hs >= 56 else None
    return dict(size=size, offset=offset, header_size=hs, width=w, height=h, bpp=bpp,
                compression=comp, colors=colors, masks=masks)


def expect_header(path, **want):
    data = open(path, "rb").read()
    got = header(data)
    if got["size"] != len(data):
        die(f"{path}: file size field {got['size']}, file {len(data)} bytes")
    for k, v in want.items():
        if got[k] != v:
            die(f"{path}: {k} is {got[k]}, the scenario wants {v} (did the image tool change?)")


def convert(src, *args):
    subprocess.run([CONVERT, src, *args], check=True)


def make(out):
    from PIL import Image

    im = demo_picture()
    rgb = im.convert("RGB")
    src_rgba, src_rgb = f"{out}/demo-rgba.png", f"{out}/demo-rgb.png"
    im.save(src_rgba)
    rgb.save(src_rgb)
    common = dict(width=WIDTH, height=HEIGHT)

    rgb.convert("1", dither=Image.Dither.NONE).save(f"{out}/splash-1.bmp")
    expect_header(f"{out}/splash-1.bmp", bpp=1, compression=0, colors=2, **common)

    sixteen = rgb.quantize(16, dither=Image.Dither.NONE)
    if len(sixteen.getcolors()) != 16:
        die("the 16-colour picture does not use 16 colours")
    sixteen.convert("RGB").save(f"{out}/demo-16.png")
    convert(f"{out}/demo-16.png", "-type", "Palette", "-compress", "None", f"BMP3:{out}/splash-4.bmp")
    expect_header(f"{out}/splash-4.bmp", bpp=4, compression=0, colors=16, **common)

    rgb.quantize(256, dither=Image.Dither.NONE).save(f"{out}/splash-8.bmp")
    expect_header(f"{out}/splash-8.bmp", bpp=8, compression=0, colors=256, **common)

    convert(src_rgb, "-define", "bmp:subtype=RGB565", f"BMP:{out}/splash-16.bmp")
    expect_header(f"{out}/splash-16.bmp", bpp=16, compression=3, masks=(0xF800, 0x7E0, 0x1F, 0), **common)

    rgb.save(f"{out}/splash-24.bmp")
    expect_header(f"{out}/splash-24.bmp", bpp=24, compression=0, header_size=40, **common)

    im.save(f"{out}/splash-32.bmp")
    expect_header(f"{out}/splash-32.bmp", bpp=32, compression=0, header_size=40, **common)

    convert(src_rgba, f"BMP:{out}/splash-32a.bmp")
    expect_header(f"{out}/splash-32a.bmp", bpp=32, compression=3,
                  masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000), **common)

    convert(f"{out}/demo-16.png", "-type", "Palette", "-compress", "RLE", f"BMP3:{out}/splash-rle.bmp")
    expect_header(f"{out}/splash-rle.bmp", bpp=8, compression=1, **common)

    refused = bytearray(open(f"{out}/splash-32a.bmp", "rb").read())
    refused[54:66] = bytes(12)
    open(f"{out}/splash-refused.bmp", "wb").write(refused)


# ---- decoding ----

def mask_bits(mask):
    """(shift, bits) of a channel mask."""
    if mask == 0:
        return 0, 0
    shift = (mask & -mask).bit_length() - 1
    return shift, bin(mask).count("1")


def decode(data):
    """The bitmap as (width, height, bpp, pixels, channels): pixels top row first, each
    (r, g, b, a) with a None when the format has no alpha; for 16 and 32 bits the channel
    values are the raw masked values and channels holds the bits of each mask."""
    h = header(data)
    w, height, bpp, hs, comp = h["width"], h["height"], h["bpp"], h["header_size"], h["compression"]
    if height <= 0 or w <= 0:
        die("only bottom-up bitmaps are decoded here")
    pal_at = 14 + hs
    palette = [tuple(data[pal_at + 4 * i: pal_at + 4 * i + 3]) for i in range((h["offset"] - pal_at) // 4)]
    row_size = (w * bpp + 31) // 32 * 4
    masks = None
    if bpp in (16, 32):
        if comp == 3:
            masks = struct.unpack_from("<4I", data, 54) if hs >= 56 else \
                struct.unpack_from("<3I", data, 54) + (0,)
        else:  # BI_RGB: the format's fixed layouts, no alpha
            masks = (0x7C00, 0x3E0, 0x1F, 0) if bpp == 16 else (0xFF0000, 0xFF00, 0xFF, 0)
    pixels = []
    for y in range(height):
        row = h["offset"] + (height - 1 - y) * row_size
        for x in range(w):
            if bpp <= 8:
                bit = x * bpp
                index = (data[row + bit // 8] >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1)
                b, g, r = palette[index]
                pixels.append((r, g, b, None))
            elif bpp == 24:
                b, g, r = data[row + 3 * x: row + 3 * x + 3]
                pixels.append((r, g, b, None))
            else:
                n = bpp // 8
                v = int.from_bytes(data[row + n * x: row + n * x + n], "little")
                vals = [(v & m) >> mask_bits(m)[0] for m in masks]
                pixels.append((vals[0], vals[1], vals[2], vals[3] if masks[3] else None))
    channels = [mask_bits(m)[1] for m in masks] if masks else None
    return w, height, bpp, pixels, channels


def check_against_pillow(path, decoded):
    """Our decoder and Pillow must read the same picture."""
    from PIL import Image

    w, h, bpp, pixels, channels = decoded
    theirs = list(Image.open(path).convert("RGBA").getdata())
    bad = 0
    for (r, g, b, a), (pr, pg, pb, pa) in zip(pixels, theirs):
        if channels:  # compare the stored bits: Pillow stretches them its own way
            ours = (r, g, b) + ((a,) if a is not None else ())
            pil = (pr >> (8 - channels[0]), pg >> (8 - channels[1]), pb >> (8 - channels[2])) + \
                ((pa >> (8 - channels[3]),) if a is not None else ())
        else:
            ours, pil = (r, g, b), (pr, pg, pb)
        bad += ours != pil
    if bad:
        die(f"{path}: this decoder and Pillow disagree on {bad} pixels")


def stub_colour(pixel, channels, old):
    """What the stub puts on the screen for one decoded pixel over `old`."""
    r, g, b, a = pixel
    if channels is None:
        return (r, g, b)

    def scale(v, bits):
        return (v * (255 // ((1 << bits) - 1) if bits < 9 else 0)) & 0xFF

    alpha = 255 if a is None else scale(a, channels[3])
    return tuple((scale(c, n) * alpha + o * (255 - alpha)) >> 8
                 for c, n, o in zip((r, g, b), channels, old))


def read_ppm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        die(f"{path}: not an 8-bit binary PPM")
    w, h = int(fields[1]), int(fields[2])
    body = data[pos + 1: pos + 1 + 3 * w * h]
    if len(body) != 3 * w * h:
        die(f"{path}: cut short")
    return w, h, body


def compare(bmp, screen, refused=False, background=(0, 0, 0), expected_out=None):
    sw, sh, body = read_ppm(screen)
    expected = bytearray(bytes(background) * (sw * sh))
    if not refused:
        data = open(bmp, "rb").read()
        decoded = decode(data)
        check_against_pillow(bmp, decoded)
        w, h, _, pixels, channels = decoded
        x0, y0 = (sw - w) // 2 if sw > w else 0, (sh - h) // 2 if sh > h else 0
        for y in range(min(h, sh - y0)):
            for x in range(min(w, sw - x0)):
                at = 3 * ((y0 + y) * sw + x0 + x)
                expected[at:at + 3] = bytes(stub_colour(pixels[y * w + x], channels, background))
    if expected_out:
        with open(expected_out, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (sw, sh) + bytes(expected))
    diffs = [] if body == expected else \
        [i for i in range(sw * sh) if body[3 * i:3 * i + 3] != expected[3 * i:3 * i + 3]]
    if diffs:
        for i in diffs[:5]:
            print(f"({i % sw}, {i // sw}): screen {body[3 * i:3 * i + 3].hex()}, "
                  f"expected {expected[3 * i:3 * i + 3].hex()}")
        print(f"{len(diffs)} of {sw * sh} pixels differ")
        return 1
    print(f"{sw}x{sh}: all pixels as expected")
    return 0


def same(screen, other):
    a, b = read_ppm(screen), read_ppm(other)
    if a != b:
        print(f"{screen} and {other} differ")
        return 1
    if len(set(a[2][i:i + 3] for i in range(0, len(a[2]), 3))) < 2:
        print(f"{screen} shows a single colour")
        return 1
    print(f"{a[0]}x{a[1]}: the screen is as the firmware left it")
    return 0


def to_png(screen, out):
    from PIL import Image

    im = Image.open(screen).convert("RGB")
    colours = im.getcolors(256)
    (im.quantize(len(colours)) if colours else im).save(out, optimize=True)


def main(argv):
    if len(argv) >= 2 and argv[0] == "make":
        make(argv[1])
        return 0
    if len(argv) >= 3 and argv[0] == "compare":
        bmp, screen, rest = argv[1], argv[2], argv[3:]
        opts = dict(refused=False, background=(0, 0, 0), expected_out=None)
        while rest:
            if rest[0] == "--refused":
                opts["refused"], rest = True, rest[1:]
            elif rest[0] == "--background" and len(rest) > 1:
                opts["background"], rest = tuple(bytes.fromhex(rest[1])), rest[2:]
            elif rest[0] == "--expected" and len(rest) > 1:
                opts["expected_out"], rest = rest[1], rest[2:]
            else:
                die(f"unknown option {rest[0]}")
        return compare(bmp, screen, **opts)
    if len(argv) == 3 and argv[0] == "same":
        return same(argv[1], argv[2])
    if len(argv) == 3 and argv[0] == "png":
        to_png(argv[1], argv[2])
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

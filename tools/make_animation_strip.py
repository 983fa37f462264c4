#!/usr/bin/env python3
"""Draws the setup window's animation strip: 22 frames of 160 x 160 side by
side, a ring of twelve dots with a bright head that travels once around the
ring per cycle and leaves a fading tail. Writes an 8-bit palette PNG of 16
colours with transparency (PLTE + tRNS). Standard library only; the output
is the same on every run.

    tools/make_animation_strip.py [output.png]
"""

import math
import struct
import sys
import zlib

FRAMES = 22
SIZE = 160
CENTRE = (SIZE - 1) / 2
RING_RADIUS = 52
DOTS = 12
TAIL = 0.8  # share of the ring the tail covers

# The window's colours: accent (hot), a blend, grey (cold).
ACCENT = (88, 101, 242)
GREY = (115, 127, 141)
BLEND = tuple((a + g) // 2 for a, g in zip(ACCENT, GREY))
FAMILIES = (ACCENT, BLEND, GREY)
ALPHAS = (255, 204, 153, 102, 51)

# Index 0 is transparent; then each family at each alpha level.
PALETTE = [((0, 0, 0), 0)] + [(colour, alpha) for colour in FAMILIES for alpha in ALPHAS]
assert len(PALETTE) == 16


def palette_index(family, alpha):
    """The entry of the family whose alpha is nearest, or 0 when nearly clear."""
    if alpha < ALPHAS[-1] / 2:
        return 0
    level = min(range(len(ALPHAS)), key=lambda i: abs(ALPHAS[i] - alpha))
    return 1 + family * len(ALPHAS) + level


def draw_frame(frame, put):
    head = 2 * math.pi * frame / FRAMES
    for k in range(DOTS):
        angle = 2 * math.pi * k / DOTS
        behind = (head - angle) % (2 * math.pi) / (2 * math.pi)
        heat = max(0.0, 1.0 - behind / TAIL)
        radius = 5.0 + 5.0 * heat
        opacity = 0.3 + 0.7 * heat
        family = 0 if heat > 0.6 else 1 if heat > 0.3 else 2
        cx = CENTRE + RING_RADIUS * math.sin(angle)
        cy = CENTRE - RING_RADIUS * math.cos(angle)
        for y in range(int(cy - radius - 1), int(cy + radius + 2)):
            for x in range(int(cx - radius - 1), int(cx + radius + 2)):
                # Coverage from the distance to the edge: one pixel of ramp.
                coverage = min(1.0, max(0.0, radius - math.hypot(x - cx, y - cy) + 0.5))
                index = palette_index(family, round(255 * coverage * opacity))
                if index:
                    put(x, y, index)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "src/gui/render/animation_strip.png"
    width = FRAMES * SIZE
    pixels = bytearray(width * SIZE)
    for frame in range(FRAMES):
        def put(x, y, index, left=frame * SIZE):
            if 0 <= x < SIZE and 0 <= y < SIZE:
                pixels[y * width + left + x] = index
        draw_frame(frame, put)

    rows = b"".join(b"\0" + bytes(pixels[y * width:(y + 1) * width]) for y in range(SIZE))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, SIZE, 8, 3, 0, 0, 0))
    png += chunk(b"PLTE", b"".join(bytes(colour) for colour, _ in PALETTE))
    png += chunk(b"tRNS", bytes(alpha for _, alpha in PALETTE))
    png += chunk(b"IDAT", zlib.compress(rows, 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a synthetic slide-like picture as a binary PPM: stained tissue islands with texture on
white glass, or (--dense) textured tissue everywhere.
Usage: make_picture.py WIDTH HEIGHT OUT.ppm [SEED] [--dense]"""
import math
import random
import sys


def main():
    args = [a for a in sys.argv[1:] if a != "--dense"]
    dense = len(args) != len(sys.argv) - 1
    if len(args) not in (3, 4):
        sys.exit(__doc__)
    width, height, path = int(args[0]), int(args[1]), args[2]
    rng = random.Random(int(args[3]) if len(args) == 4 else 1)
    # A texture band of 64 rows, twice the width so that rows can start at any phase.
    texture = []
    for r in range(64):
        row = bytearray()
        for x in range(0, 2 * width, 4):
            nucleus = math.sin(x * 0.35) * math.sin(r * 0.31 * 4) > 0.85
            base = (120, 30, 140) if nucleus else (215, 120, 175)
            v = rng.randint(-12, 12)
            row += bytes(max(0, min(255, c + v)) for c in base) * 4
        texture.append(bytes(row[:2 * width * 3]))
    islands = []
    for _ in range(5):
        islands.append((rng.uniform(0.15, 0.85) * width, rng.uniform(0.15, 0.85) * height,
                        rng.uniform(0.06, 0.16) * width, rng.uniform(0.06, 0.16) * height))
    if dense:  # one island larger than the picture
        islands = [(width / 2, height / 2, width, height)]
    white = b"\xff" * (width * 3)
    with open(path, "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (width, height))
        for y in range(height):
            row = bytearray(white)
            band = texture[y % 64]
            for cx, cy, rx, ry in islands:
                dy = (y - cy) / ry
                if abs(dy) >= 1.0:
                    continue
                half = rx * math.sqrt(1.0 - dy * dy)
                x0, x1 = max(0, int(cx - half)), min(width, int(cx + half))
                if x1 > x0:
                    phase = (y * 7) % width
                    row[x0 * 3:x1 * 3] = band[(x0 + phase) * 3:(x1 + phase) * 3]
            out.write(row)


if __name__ == "__main__":
    main()

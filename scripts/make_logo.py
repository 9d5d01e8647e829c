#!/usr/bin/env python3
"""Draws the Quillnet logo (a quill on a shield) and writes ui/logo.png.

Standard library only, so the picture can be regenerated on any machine:
    python3 scripts/make_logo.py [output.png] [size]

The size (128 unless given) is the picture's width and height in pixels; the
drawing is scaled to it, so the package's larger icon is the same logo
(packaging/linux/quillnet-256.png: python3 scripts/make_logo.py ... 256).

Every shape is a polygon in a 128 x 128 canvas. Each pixel is sampled on a
4 x 4 grid and the samples are averaged, which gives anti-aliased edges
without any drawing library.
"""

import math
import os
import struct
import sys
import zlib

# The drawing's own units: every shape lives in a CANVAS x CANVAS square.
CANVAS = 128
SIZE = CANVAS  # pixels per side of the picture written
SUPERSAMPLE = 4

# Palette shared with ui/index.html.
NAVY_TOP = (0x26, 0x36, 0x5E)
NAVY = (0x1E, 0x2A, 0x4A)
NAVY_BOTTOM = (0x16, 0x20, 0x3A)
TEAL = (0x2D, 0xD4, 0xBF)
CYAN = (0x38, 0xBD, 0xF8)
QUILL_LIGHT = (0xF8, 0xFA, 0xFC)
QUILL_SHADE = (0xD5, 0xDE, 0xEA)
SHAFT = (0x94, 0xA3, 0xB8)


# ---------------------------------------------------------------- geometry


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    t = min(1.0, max(0.0, t))
    return tuple(round(lerp(a, b, t)) for a, b in zip(c1, c2))


def quad_bezier(p0, p1, p2, t):
    u = 1.0 - t
    return (u * u * p0[0] + 2 * u * t * p1[0] + t * t * p2[0],
            u * u * p0[1] + 2 * u * t * p1[1] + t * t * p2[1])


def quad_tangent(p0, p1, p2, t):
    dx = 2 * (1 - t) * (p1[0] - p0[0]) + 2 * t * (p2[0] - p1[0])
    dy = 2 * (1 - t) * (p1[1] - p0[1]) + 2 * t * (p2[1] - p1[1])
    length = math.hypot(dx, dy)
    return dx / length, dy / length


def arc(cx, cy, r, start_deg, end_deg, steps=16):
    """Points on a circular arc (y grows downwards, angles clockwise)."""
    pts = []
    for i in range(steps + 1):
        a = math.radians(lerp(start_deg, end_deg, i / steps))
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts


def shield_outline(inset=0.0):
    """Shield with rounded top corners, straight upper sides and curved
    lower sides meeting in a point. `inset` shrinks it evenly enough for a
    border ring."""
    left, right = 16.0 + inset, 112.0 - inset
    top = 8.0 + inset
    bottom = 122.0 - inset * 1.6
    shoulder = 58.0  # where the straight sides start curving inwards
    r = max(1.0, 14.0 - inset * 0.6)
    mid = (left + right) / 2
    # A slight dip in the top edge gives the classic heater-shield look.
    pts = []
    pts += arc(left + r, top + r, r, 180, 270)
    pts += [(lerp(left + r, mid, t / 8), top + 3.0 * math.sin(math.pi * t / 16)) for t in range(1, 9)]
    pts += [(lerp(mid, right - r, t / 8), top + 3.0 * math.cos(math.pi * t / 16)) for t in range(1, 8)]
    pts += arc(right - r, top + r, r, 270, 360)
    # Right side: straight, then a curve into the bottom point.
    ctrl_r = (right, shoulder + (bottom - shoulder) * 0.55)
    for i in range(0, 25):
        pts.append(quad_bezier((right, shoulder), ctrl_r, (mid, bottom), i / 24))
    ctrl_l = (left, shoulder + (bottom - shoulder) * 0.55)
    for i in range(1, 25):
        pts.append(quad_bezier((mid, bottom), ctrl_l, (left, shoulder), i / 24))
    return pts


# The quill's spine runs from the nib tip (lower left) to the feather tip
# (upper right), bowing slightly towards the upper left.
SPINE = ((43.0, 99.0), (54.0, 50.0), (97.0, 23.0))
NIB_END = 0.13      # metal nib: 0 .. NIB_END
VANE_START = 0.30   # bare shaft (calamus) between NIB_END and VANE_START


def spine_point(t):
    return quad_bezier(*SPINE, t)


def spine_normal(t):
    tx, ty = quad_tangent(*SPINE, t)
    return -ty, tx  # points to the lower right of the direction of travel


def ribbon(t0, t1, width_left, width_right, steps=160):
    """Polygon around the spine between t0 and t1; the two width functions
    give the distance of each edge from the spine at parameter t."""
    left, right = [], []
    for i in range(steps + 1):
        t = lerp(t0, t1, i / steps)
        (x, y), (nx, ny) = spine_point(t), spine_normal(t)
        wl, wr = width_left(t), width_right(t)
        left.append((x - nx * wl, y - ny * wl))
        right.append((x + nx * wr, y + ny * wr))
    return left + right[::-1]


def vane_width(max_width, notches):
    """Width profile of one vane: swells quickly from the shaft, tapers to
    the tip, with a few V-shaped splits where barbs have parted."""

    def width(t):
        u = (t - VANE_START) / (1.0 - VANE_START)
        if u <= 0.0 or u >= 1.0:
            return 0.0
        w = max_width * (u ** 0.45) * ((1.0 - u) ** 0.75) / 0.62
        for start, length in notches:
            if start <= u < start + length:
                # Cut runs inwards towards the tip, then snaps back out.
                w *= 1.0 - 0.5 * (u - start) / length
        return w

    return width


def nib_width(t):
    u = t / NIB_END
    return 0.35 + 2.9 * u


def shaft_line_width(t):
    u = (t - NIB_END) / (0.97 - NIB_END)
    return lerp(0.9, 0.25, u)


# ---------------------------------------------------------------- raster


def spans(poly, y):
    """Sorted x positions where the scanline y crosses the polygon."""
    xs = []
    n = len(poly)
    for i in range(n):
        x0, y0 = poly[i]
        x1, y1 = poly[(i + 1) % n]
        if (y0 <= y < y1) or (y1 <= y < y0):
            xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
    xs.sort()
    return xs


def mask(poly):
    """Set of inside samples, one row of x positions per sample row."""
    scale = SIZE / CANVAS
    poly = [(x * scale, y * scale) for x, y in poly]
    step = 1.0 / SUPERSAMPLE
    rows = []
    for sy in range(SIZE * SUPERSAMPLE):
        y = (sy + 0.5) * step
        xs = spans(poly, y)
        inside = set()
        for a, b in zip(xs[0::2], xs[1::2]):
            first = max(0, math.ceil(a / step - 0.5))
            last = min(SIZE * SUPERSAMPLE - 1, math.floor(b / step - 0.5))
            inside.update(range(first, last + 1))
        rows.append(inside)
    return rows


def offset(poly, dx, dy):
    return [(x + dx, y + dy) for x, y in poly]


def render(layers):
    """Composites layers (mask, paint, clip) back to front. `paint(x, y)`
    returns (r, g, b, a) with a in 0..1. Returns RGBA rows."""
    n = SUPERSAMPLE
    step = 1.0 / n
    scale = SIZE / CANVAS
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(py * n, py * n + n):
                for sx in range(px * n, px * n + n):
                    # Paints take the drawing's own units.
                    x, y = (sx + 0.5) * step / scale, (sy + 0.5) * step / scale
                    r = g = b = a = 0.0
                    for shape, paint, clip in layers:
                        if sx not in shape[sy] or (clip and sx not in clip[sy]):
                            continue
                        cr, cg, cb, ca = paint(x, y)
                        r = cr * ca + r * (1 - ca)
                        g = cg * ca + g * (1 - ca)
                        b = cb * ca + b * (1 - ca)
                        a = ca + a * (1 - ca)
                    acc[0] += r
                    acc[1] += g
                    acc[2] += b
                    acc[3] += a
            count = n * n
            alpha = acc[3] / count
            if alpha <= 0.0:
                row += bytes(4)
                continue
            row += bytes(min(255, round(c / count / alpha)) for c in acc[:3])
            row.append(round(alpha * 255))
        rows.append(bytes(row))
    return rows


# ---------------------------------------------------------------- paints


def solid(color, alpha=1.0):
    return lambda x, y: (*color, alpha)


def accent(x, y):
    """Teal to cyan along the diagonal from top left to bottom right."""
    return (*mix(TEAL, CYAN, (x + y - 30) / 200), 1.0)


def shield_fill(x, y):
    t = (y - 12) / 108
    c = mix(NAVY_TOP, NAVY, t * 2) if t < 0.5 else mix(NAVY, NAVY_BOTTOM, (t - 0.5) * 2)
    return (*c, 1.0)


# ---------------------------------------------------------------- drawing


def draw():
    shield = mask(shield_outline())
    shield_inner = mask(shield_outline(inset=5.0))
    shield_highlight = mask(shield_outline(inset=7.0))
    shield_core = mask(shield_outline(inset=8.0))

    left_vane = ribbon(VANE_START, 1.0, vane_width(16.0, [(0.18, 0.07), (0.47, 0.06)]),
                       lambda t: 0.0)
    right_vane = ribbon(VANE_START, 1.0, lambda t: 0.0,
                        vane_width(12.0, [(0.30, 0.07), (0.60, 0.06)]))
    calamus = ribbon(NIB_END - 0.01, VANE_START + 0.02, lambda t: 1.3, lambda t: 1.3, steps=30)
    nib = ribbon(0.0, NIB_END, nib_width, nib_width, steps=30)
    nib_slit = ribbon(0.015, NIB_END * 0.7, lambda t: 0.3, lambda t: 0.3, steps=10)
    shaft = ribbon(NIB_END, 0.97, shaft_line_width, shaft_line_width)

    layers = [
        (shield, accent, None),
        (shield_inner, shield_fill, None),
        # A faint inner rim adds depth without another colour.
        (shield_highlight, solid((0x3B, 0x4F, 0x7F), 0.35), None),
        (shield_core, shield_fill, None),
    ]
    # Soft shadow of the quill on the shield, clipped to the shield face.
    for dx, dy, alpha in ((2.4, 2.8, 0.18), (1.6, 1.9, 0.22)):
        for part in (left_vane, right_vane, calamus, nib):
            layers.append((mask(offset(part, dx, dy)), solid((0x05, 0x0A, 0x18), alpha), shield_inner))
    layers += [
        (mask(left_vane), solid(QUILL_LIGHT), None),
        (mask(right_vane), solid(QUILL_SHADE), None),
        (mask(calamus), solid(QUILL_SHADE), None),
        (mask(shaft), solid(SHAFT), None),
        (mask(nib), accent, None),
        (mask(nib_slit), solid(NAVY), None),
    ]
    return render(layers)


def write_png(path, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    # Width, height, 8 bits per channel, colour type 6 (RGBA), default
    # compression and filter, no interlace.
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 per row
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
           chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


def main():
    global SIZE
    if len(sys.argv) > 2:
        SIZE = int(sys.argv[2])
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "ui", "logo.png")
    write_png(out, draw())
    print(f"wrote {os.path.normpath(out)}")


if __name__ == "__main__":
    main()

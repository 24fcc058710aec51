#!/usr/bin/env python3
"""Draws the program's built-in pictures (run by hand; the outputs are kept in the tree).

top_banner.png   551x153  fallback top picture (resource JPG 145; any picture format is accepted)
left_picture.png 107x42   fallback left picture (resource JPG 146)
app_icon.png     32x32    window and tray icon (resource ICON 128)
status_icons.xpm 240x16   strip of fifteen 16x16 status icons (compiled in)
"""
import struct, zlib


def png(path, w, h, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def banner(x, y):
    wave = (x // 24 + y // 24) % 2
    return (20 + y // 3, 60 + x // 8 + 10 * wave, 150 + y // 2)


def left(x, y):
    return (240 - y * 2, 200 - x // 2, 90 + (x * 3) % 60)


def icon(x, y):
    cx, cy = x - 15.5, y - 15.5
    r = (cx * cx + cy * cy) ** 0.5
    if r > 15:
        return (255, 255, 255)
    if abs(cx) < 3 and cy < 8:
        return (255, 255, 255)
    if cy >= 4 and abs(cx) < 11 - (cy - 4):
        return (255, 255, 255)
    return (30, 110, 200)


png("top_banner.png", 551, 153, banner)
png("left_picture.png", 107, 42, left)
png("app_icon.png", 32, 32, icon)

# Fifteen icons: coloured discs on a transparent background, a different colour each.
colours = ["#808080", "#A0A0A0", "#2060C0", "#20A0A0", "#C08020", "#20B040", "#E0C020", "#D03030",
           "#9040C0", "#40C0E0", "#E07020", "#606060", "#3080F0", "#B0B020", "#F05090"]
keys = "abcdefghijklmno"
lines = ["240 16 16 1", "  c None"] + [f"{k} c {c}" for k, c in zip(keys, colours)]
for y in range(16):
    row = ""
    for x in range(240):
        i, lx = divmod(x, 16)
        dx, dy = lx - 7.5, y - 7.5
        row += keys[i] if dx * dx + dy * dy <= 42 else " "
    lines.append(row)
with open("status_icons.xpm", "w") as f:
    f.write("/* XPM */\nstatic const char* const status_icons_xpm[] = {\n")
    f.write(",\n".join(f'"{l}"' for l in lines))
    f.write("\n};\n")

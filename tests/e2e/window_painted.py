"""Takes a screenshot of one X window and checks that the window's Connected
page painted: the dark side menu down its left edge, the marked menu entry in
the accent orange (drawn by the page's script, so the script ran), and light
text on the black main panel. Writes the screenshot as a PPM file for a look
when the check fails.

Usage: window_painted.py WINDOW_ID OUT.ppm; exit 0 when painted, 1 when not.
Only ctypes and libX11: no imaging package is needed."""

import ctypes
import sys

MENU_WIDTH = 240

x = ctypes.cdll.LoadLibrary("libX11.so.6")


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
        ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
    ]


class Attributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("pad", ctypes.c_long * 32)]


x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Attributes)]
x.XGetImage.restype = ctypes.POINTER(XImage)
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                        ctypes.c_ulong, ctypes.c_int]


def near(pixel, colour, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def main():
    window, out = int(sys.argv[1]), sys.argv[2]
    display = x.XOpenDisplay(None)
    if not display:
        print("no X display")
        return 1
    attributes = Attributes()
    x.XGetWindowAttributes(display, window, ctypes.byref(attributes))
    width, height = attributes.width, attributes.height
    image = x.XGetImage(display, window, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
    if not image or image.contents.bits_per_pixel != 32:
        print("no 32-bit image of the window")
        return 1
    img = image.contents
    raw = ctypes.string_at(img.data, img.bytes_per_line * height)
    rows = []
    for row in range(height):
        line = raw[row * img.bytes_per_line:row * img.bytes_per_line + width * 4]
        rows.append([(line[i + 2], line[i + 1], line[i]) for i in range(0, len(line), 4)])  # BGRX
    with open(out, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (width, height))
        f.write(bytes(v for row in rows for pixel in row for v in pixel))

    menu = [p for row in rows for p in row[:MENU_WIDTH]]
    panel = [p for row in rows for p in row[MENU_WIDTH + 8:]]
    menu_dark = sum(near(p, (0x14, 0x15, 0x17), 6) for p in menu) / max(1, len(menu))
    marked = sum(near(p, (0xFF, 0x7A, 0x1A), 30) for p in menu)
    panel_black = sum(near(p, (0, 0, 0), 6) for p in panel) / max(1, len(panel))
    panel_text = sum(min(p) > 150 for p in panel)
    print(f"window {width}x{height}: menu dark {menu_dark:.2f}, orange pixels in menu {marked}, "
          f"panel black {panel_black:.2f}, light text pixels {panel_text}")
    # The status line at the foot of the menu turns yellow once a state with
    # the server listening is drawn.
    status = [p for row in rows[height // 2:] for p in row[:MENU_WIDTH]]
    if sum(near(p, (0xFF, 0xD4, 0x00), 40) for p in status) > 30:
        print("state line drawn")
    painted = menu_dark > 0.5 and marked > 2500 and panel_black > 0.6 and panel_text > 300
    return 0 if painted else 1


sys.exit(main())

"""Saves the screen of an X display as a PNG, using only the standard library and `xwd`.

Usage: python screenshot.py OUTPUT.png   (reads $DISPLAY)
"""

import struct
import subprocess
import sys
import zlib


def xwd_to_rgb(data):
    """Decodes a 24/32-bit ZPixmap XWD dump into (width, height, rows of RGB bytes)."""
    header = struct.unpack(">25I", data[:100])
    header_size, _, _, depth, width, height = header[:6]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    ncolors = header[19]
    if bits_per_pixel not in (24, 32):
        raise ValueError(f"unsupported xwd depth {depth} ({bits_per_pixel} bits per pixel)")
    step = bits_per_pixel // 8
    pixels = data[header_size + ncolors * 12:]
    rows = []
    for y in range(height):
        line = pixels[y * bytes_per_line:y * bytes_per_line + width * step]
        out = bytearray(width * 3)
        # Least significant byte first is blue, green, red; most significant first the reverse.
        order = (2, 1, 0) if byte_order == 0 else (step - 3, step - 2, step - 1)
        for channel, offset in enumerate(order):
            out[channel::3] = line[offset::step][:width]
        rows.append(bytes(out))
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    raw = b"".join(b"\x00" + row for row in rows)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def main():
    dump = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True).stdout
    write_png(sys.argv[1], *xwd_to_rgb(dump))


if __name__ == "__main__":
    main()

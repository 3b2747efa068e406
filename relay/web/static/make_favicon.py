#!/usr/bin/python3
# Writes favicon.ico: 32x32 and 16x16 images of 16 colours (4 bits per
# pixel), 1,078 bytes; ffmpeg writes no 4-bit icons.
import struct

PALETTE = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
           (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
           (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def image(size):
    # A blue camera body with a white lens on a transparent ground.
    def colour(x, y):
        cx, cy = size / 2, size / 2
        if (x - cx + 0.5) ** 2 + (y - cy + 0.5) ** 2 <= (size / 6) ** 2:
            return 15
        if size // 8 <= y < size - size // 8 and size // 16 <= x < size - size // 16:
            return 12
        return 0
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in PALETTE)
    pixels = b''
    mask = b''
    for y in reversed(range(size)):  # bottom-up rows
        row = [colour(x, y) for x in range(size)]
        pixels += bytes((row[i] << 4) | row[i + 1] for i in range(0, size, 2))
        bits = ''.join('1' if c == 0 else '0' for c in row)
        bits += '0' * (-len(bits) % 32)
        mask += bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    return header + palette + pixels + mask


images = [(32, image(32)), (16, image(16))]
data = struct.pack('<HHH', 0, 1, len(images))
offset = 6 + 16 * len(images)
for size, body in images:
    data += struct.pack('<BBBBHHII', size, size, 16, 0, 1, 4, len(body), offset)
    offset += len(body)
data += b''.join(body for _, body in images)
with open('favicon.ico', 'wb') as f:
    f.write(data)

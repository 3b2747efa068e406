#!/usr/bin/python3
# Writes the two player movies: compressed SWF 9 files of one empty frame.
# They accept the player page's parameters and show no video.
import struct
import zlib


def rect(xmax, ymax):
    # Four signed fields of 15 bits (in twips) after a 5-bit width.
    bits = '01111' + format(0, '015b') + format(xmax, '015b') + format(0, '015b') + format(ymax, '015b')
    bits += '0' * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


def tag(code, body=b''):
    return struct.pack('<H', (code << 6) | 0x3f) + struct.pack('<I', len(body)) + body


def movie(label):
    body = rect(640 * 20, 480 * 20) + struct.pack('<HH', 25 << 8, 1)
    body += tag(69, struct.pack('<I', 0x08))           # FileAttributes: ActionScript 3
    body += tag(9, b'\x00\x00\x00')                    # SetBackgroundColor: black
    body += tag(77, label.encode() + b'\x00')          # Metadata
    body += tag(1) + tag(0)                            # ShowFrame, End
    return b'CWS' + bytes([9]) + struct.pack('<I', 8 + len(body)) + zlib.compress(body, 9)


for name, label in (('playfile.swf', 'Corvane FLV player (no video)'),
                    ('playstream.swf', 'Corvane RTMP player (no video)')):
    with open(name, 'wb') as f:
        f.write(movie(label))

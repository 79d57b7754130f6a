#!/usr/bin/env python3
"""Writes the seed corpus: real host streams for each fuzz target."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SOH, STX, ETX, ENQ, ACK, NAK, CAN = 1, 2, 3, 5, 6, 0x15, 0x18


def frame(kind, payload, length=None, checksum=None):
    n = len(payload) if length is None else length
    s = sum(payload) % 256 if checksum is None else checksum
    return bytes([kind, n & 0xFF, n >> 8]) + payload + bytes([s])


def push(name, data, size=256, end=None):
    out = frame(SOH, name)
    for i in range(0, len(data), size):
        out += frame(STX, data[i:i + size])
    return out + frame(ETX, str(len(data)).encode() if end is None else end)


def pull(name, answers=ACK, frames=3):
    return bytes([ENQ]) + frame(SOH, name) + bytes([answers] * (frames + 1))


data = bytes(range(256)) * 3
seeds = {
    "receive_file": {
        "good": push(b"NEW.TXT", data),
        "empty": push(b"EMPTY", b""),
        "exists_dos": push(b"D:\\DATA\\REPORT.TXT", b"abc"),
        "exists": push(b"REPORT.TXT", b"abc"),
        "nak_header": frame(SOH, b"X", checksum=0) + push(b"X", b"x"),
        "nak_data": frame(SOH, b"Y") + frame(STX, b"abc", checksum=1) + frame(STX, b"abc") + frame(ETX, b"3"),
        "can_header": bytes([CAN]),
        "can_data": frame(SOH, b"C") + frame(STX, b"ab") + bytes([CAN]),
        "long_name": push(b"n" * 300, b"x"),
        "name_255": push(b"n" * 255, b"x"),
        "len_1023": push(b"L", b"q" * 1023, size=1023),
        "len_1024": frame(SOH, b"L") + frame(STX, b"q" * 1024),
        "len_65535": frame(SOH, b"L") + frame(STX, b"", length=65535),
        "end_40_digits": frame(SOH, b"D") + frame(ETX, b"9" * 40),
        "end_blank": frame(SOH, b"B") + frame(STX, b"ab") + frame(ETX, b"2   "),
        "garbage": b"\x00\x07junk" + push(b"G", b"g"),
    },
    "send_file": {
        "good": pull(b"SRC.TXT"),
        "empty": pull(b"E", frames=0),
        "missing": pull(b"NOPE"),
        "nak": bytes([ENQ]) + frame(SOH, b"SRC.TXT") + bytes([NAK, NAK, ACK, ACK, ACK, NAK, ACK]),
        "can_enq": bytes([CAN]),
        "can_data": bytes([ENQ]) + frame(SOH, b"SRC.TXT") + bytes([CAN]),
        "stray": b"zz" + bytes([ENQ]) + frame(SOH, b"SRC.TXT") + b"q" + bytes([ACK] * 4),
        "long_name": bytes([ENQ]) + frame(SOH, b"m" * 200),
        "len_1024": bytes([ENQ]) + frame(SOH, b"q" * 1024),
        "len_65535": bytes([ENQ]) + frame(SOH, b"", length=65535),
    },
    "key_decoder": {
        "xterm": b"\x00\x03\x1b[A\x1bOA\x1b[1;5C\x1b[5~\x1b[15;2~\x1bOP",
        "vt220": b"\x01\x01\x1b[1~\x1b[4~\x1b[11~\x1b[3~",
        "rxvt": b"\x02\x02\x1b[7~\x1b[8~\x1b[2$\x1b[2^\x1bOa\x1b[c\x1b[25~",
        "linux": b"\x03\x03\x1b[[A\x1b[[E\x1b[1~",
        "alt": b"\x04\x05\x1ba\x1b1\x1b\x1b[A",
        "mouse": b"\x00\x07\x1b[<0;10;20M\x1b[I\x1b[O",
        "utf8": b"\x00\x01\xc3\xa4\xe2\x94\x80",
    },
}
relay = {
    "text": b"Hello\r\n\x0c\x1b[1mbold\x1b[0m\xff\xff\xff\x41\xff\x0c",
    "key_request": b"\xff\x01A\xff\x01",
    "receive": b"\xff\x02" + push(b"R.TXT", data) + b"after",
    "send": b"\xff\x03" + pull(b"SRC.TXT") + b"after",
    "unlisted": b"\xff\x07\xff\x00\xff",
}
seeds["tarvik_relay"] = relay
seeds["tarvik2_relay"] = relay

for target, cases in seeds.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, content in cases.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)

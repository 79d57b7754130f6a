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



# SMB: the first byte picks the way in (smb_response_fuzz.cpp): 0 a response
# before signing, 1 after, 2 an NTLM CHALLENGE, 3 a SPNEGO answer, 4 a
# sealed message.
def le(n, size):
    return n.to_bytes(size, "little")


def smb2(command, body, status=0, flags=1, message_id=1):
    return (b"\xfeSMB" + le(64, 2) + le(1, 2) + le(status, 4) + le(command, 2) + le(1, 2) + le(flags, 4) +
            le(0, 4) + le(message_id, 8) + le(0, 4) + le(1, 4) + le(0x77, 8) + bytes(16) + body)


def context(kind, data):
    return le(kind, 2) + le(len(data), 2) + bytes(4) + data + bytes(-len(data) % 8)


contexts = context(1, le(1, 2) + le(32, 2) + le(1, 2) + bytes(32)) + context(2, le(1, 2) + le(2, 2))
negotiate = smb2(0, le(65, 2) + le(1, 2) + le(0x0311, 2) + le(2, 2) + bytes(16) + le(4, 4) + le(1 << 20, 4) * 3 +
                 bytes(16) + le(128, 2) + le(0, 2) + le(128, 4) + contexts)


def utf16(text):
    return text.encode("utf-16-le")


def av(kind, value):
    return le(kind, 2) + le(len(value), 2) + value


target_info = av(2, utf16("TESTSRV")) + av(1, utf16("TESTSRV")) + av(7, bytes(8)) + av(0, b"")
challenge = (b"NTLMSSP\0" + le(2, 4) + le(14, 2) * 2 + le(56, 4) + le(0xe28a8215, 4) + bytes(range(8)) + bytes(8) +
             le(len(target_info), 2) * 2 + le(70, 4) + bytes(8) + utf16("TESTSRV") + target_info)


def der(tag, content):
    n = len(content)
    length = bytes([n]) if n < 128 else bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + content


ntlm_oid = bytes.fromhex("2b06010401823702020a")
spnego = der(0xa1, der(0x30, der(0xa0, der(0x0a, b"\x01")) + der(0xa1, der(0x06, ntlm_oid)) +
                      der(0xa2, der(0x04, challenge))))
session = smb2(1, le(9, 2) + le(0, 2) + le(72, 2) + le(len(spnego), 2) + spnego, status=0xC0000016)
read = smb2(8, le(17, 2) + bytes([80, 0]) + le(5, 4) + bytes(8) + b"hello")
seeds["smb_response"] = {
    "negotiate": b"\x00" + negotiate,
    "session_setup": b"\x00" + session,
    "tree_connect": b"\x00" + smb2(3, le(16, 2) + bytes([2, 0]) + le(0x8000, 4) + bytes(8)),
    "create": b"\x00" + smb2(5, le(89, 2) + bytes(86)),
    "read": b"\x00" + read,
    "read_pending": b"\x00" + smb2(8, le(9, 2) + bytes(6), status=0x103, flags=3),
    "write_signed": b"\x01" + smb2(9, le(17, 2) + bytes(2) + le(300, 4) + bytes(8), flags=9),
    "error": b"\x01" + smb2(8, le(9, 2) + bytes(7), status=0xC00000B0, flags=9),
    "challenge": b"\x02" + challenge,
    "spnego_challenge": b"\x03" + spnego,
    "sealed_empty": b"\x04\xfdSMB" + bytes(12) + bytes([0xff] * 7) + b"\xfc" + bytes(11) + b"U" + bytes(6) +
                    b"\x01\x00\x77" + bytes(7),
    "sealed": b"\x04" + b"\xfdSMB" + bytes(16) + bytes(16) + le(len(read), 4) + le(0, 2) + le(1, 2) + le(0x77, 8) +
              read,
}

for target, cases in seeds.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, content in cases.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)

#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/ (run from anywhere; the files are committed).
Each seed is a well-formed input of its target, so the fuzzer starts from inputs that reach
deep into the code and mutates from there."""
import hashlib
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- settings: the file, then NUL and edits (section byte, key byte, length, value)
default_ini = "[general]\n" + "".join(f"{k} = {v}\n" for k, v in [
    ("baudrate", "1000000"), ("parity", "NONE"), ("flowcontrol", "NONE"),
    ("fw_name", "please select downloading firmware"), ("offset", "0"), ("length", "0"),
    ("keep_data", "True"), ("keep_wifi_cal", "True"), ("reset_dev", "False"),
    ("factory_mode", "False"), ("save_log", "True"), ("chip_select", "QuarvK"),
    ("flash_pin", "DualIOS0")]) + "\n[quarvv]\ndownload_mode = 1\nchip_erase = False\n\n" + "".join(
    f"[item{i}]\nactive = False\nport = NONE\n\n" for i in range(1, 11))
put("settings", "default", default_ini.encode())
put("settings", "crlf_comments", ("; settings\r\n# kept\r\n[general]\r\nBaudRate: 3000000\r\n"
                                  "fw_name = fw image.bin\r\n\r\n[item1]\r\nactive=True\r\nport=/dev/ttyUSB0\r\n").encode())
put("settings", "utf8_names", "[general]\nfw_name = Прошивка.bin\noffset = 0x1000\n".encode())
put("settings", "refused_duplicate", b"[general]\noffset = 0\noffset = 1\n")
put("settings", "refused_no_section", b"offset = 0\n[general]\n")
put("settings", "edits", default_ini.encode() + b"\0" + bytes([0, 5, 6]) + b"fw.bin" + bytes([2, 17, 12]) + b"/dev/ttyACM0")

# --- command: the command word's index, then NUL-ended arguments
words = ["-download", "-scan", "-add", "-remove", "-show", "-set", "-erase", "-combine", "-usage", "-help"]


def cmd(name, word, *args):
    idx = words.index(word) if word in words else len(words)
    first = [] if word in words else [word]
    put("command", name, bytes([idx]) + b"".join(a.encode() + b"\0" for a in first + list(args)))


cmd("show", "-show")
cmd("show_device", "-show", "device")
cmd("set_keepdata", "-set", "keepdata", "True")
cmd("set_length", "-set", "length", "0x10000")
cmd("set_baudrate", "-set", "baudrate", "3000000")
cmd("set_chip", "-set", "chip", "QuarvT")
cmd("set_flashpin", "-set", "flashpin", "2")
cmd("set_image", "-set", "image", "b.bin")
cmd("add", "-add", "device", "/dev/ttyUSB7", "fuzz9")
cmd("remove", "-remove", "device", "fuzz1")
cmd("download", "-download")
cmd("download_slots", "-download", "PORT1", "fuzz2")
cmd("erase", "-erase", "0", "400", "PORT2")
cmd("combine", "-combine", "a.bin", "0", "b.bin", "1000")
cmd("help", "-help")
cmd("unknown", "-frobnicate", "x")

# --- combine: shape (images - 1, 0x80 drops the last offset), then file index and offset
files = ["a.bin", "b.bin", "c.bin", "empty.bin", "missing.bin", "Image_All.bin"]


def combine(name, pairs, drop_last=False):
    data = bytes([(len(pairs) - 1) | (0x80 if drop_last else 0)])
    for f, off in pairs:
        data += bytes([files.index(f), len(off)]) + off.encode()
    put("combine", name, data)


combine("two", [("a.bin", "0"), ("b.bin", "1000")])
combine("three_sorted", [("c.bin", "0x20000"), ("a.bin", "0x0"), ("b.bin", "0x400")])
combine("overlap", [("c.bin", "0"), ("b.bin", "100")])
combine("self", [("a.bin", "0"), ("Image_All.bin", "1000")])
combine("missing", [("a.bin", "0"), ("missing.bin", "2000")])
combine("far", [("a.bin", "0"), ("b.bin", "FFFFFF00")])
combine("odd_args", [("a.bin", "0"), ("b.bin", "1000")], drop_last=True)

# --- driver answers: flags (1 erase, 2 verify, 4 reset, 8 download mode 1, 16 chip erase),
# rate, parity, flow, pin, image size
# and offset (big-endian), then per write a delay byte (10 ms steps) and an answer.
def answers(*pieces):
    return b"".join(bytes([delay, len(a)]) + a for delay, a in pieces)


def driver_header(flags, size, offset, rate=7):
    return bytes([flags, rate, 0, 0, 1]) + struct.pack(">II", size, offset)


def image(size):
    return bytes((i * 7 + 3) & 0xFF for i in range(size))


ACK, NAK, CAN = b"\x06", b"\x15", b"\x18"
size = 2000
blocks = (size + 1023) // 1024
digest = hashlib.sha256(image(size)).digest()
ok_run = [(0, b"ping"), (40, b"OK"), (0, b"C")] + [(0, ACK)] * blocks + [(0, ACK + b"OK"), (0, b"hashs " + digest)]
put("driver_quarvk", "download_verify_reset", driver_header(6, size, 0x10000) + answers(*ok_run))
put("driver_quarvk", "download_naks", driver_header(2, size, 0) + answers(
    (0, b"\0\0\0ping"), (40, b"OK"), (0, b"C"), (0, NAK), (0, NAK), (0, ACK), (0, ACK), (0, ACK + b"OK"),
    (0, b"hashs " + digest)))
put("driver_quarvk", "download_cancelled", driver_header(0, size, 0) + answers(
    (0, b"ping"), (40, b"OK"), (0, b"C"), (0, CAN + CAN)))
put("driver_quarvk", "wrong_digest", driver_header(2, 1, 0x2000) + answers(
    (0, b"ping"), (40, b"OK"), (0, b"C"), (0, ACK), (0, ACK + b"OK"), (0, b"hashs " + b"\0" * 32)))
put("driver_quarvk", "erase", driver_header(1, 4096, 0x1000) + answers(
    (0, b"ping"), (40, b"OK"), (150, b"OK")))
put("driver_quarvk", "erase_refused", driver_header(5, 10, 0) + answers(
    (0, b"ping"), (40, b"OK"), (0, b"ER")))
put("driver_quarvk", "silent", driver_header(0, 100, 0))

# QuarvV: the console road (download mode 1, flag 8) answers as QuarvK does; the ROM road
# (mode 2, flag 32) starts from the ROM prompt, and mode 3 (flags 40) from the "#" console.
rom = b"$6403k>"
put("driver_quarvv", "console_download_verify_reset", driver_header(8 | 6, size, 0x10000) + answers(*ok_run))
put("driver_quarvv", "console_chip_erase", driver_header(8 | 16 | 2, size, 0) + answers(
    (0, b"ping"), (40, b"OK"), (200, b"OK"), (0, b"C"), *[(0, ACK)] * blocks, (0, ACK + b"OK"),
    (0, b"hashs " + digest)))
put("driver_quarvv", "rom_download", driver_header(32 | 2, size, 0x1000) + answers(
    (0, rom), (0, rom), (0, b"C"), *[(0, ACK)] * blocks, (0, ACK + rom), (0, rom)))
put("driver_quarvv", "hash_console", driver_header(40, size, 0) + answers(
    (0, b""), (0, b"#"), (20, b""), (0, rom), (0, b"C")))
put("driver_quarvv", "silent", driver_header(32, 100, 0))


# --- the flash-loader drivers (no pin byte: these chips have no pin sets). The device
# answers the reboot request with NAK, then acknowledges the rate change, the loader's
# frames and EOT, the status write, the erase, the image and the checksum request.
def loader_header(flags, size, offset, rate=5):
    return bytes([flags, rate, 0, 0]) + struct.pack(">II", size, offset)


def loader_run(size):
    frames = (1500 + 1023) // 1024 + (size + 1023) // 1024
    return [(0, NAK), (2, NAK), (0, ACK), (0, ACK)] + [(0, ACK)] * frames + [(0, ACK + NAK)] * 6


for chip in ("quarvm", "tx6130"):
    put("driver_" + chip, "download_verify_reset", loader_header(6, 3000, 0x8000000) + answers(*loader_run(3000)))
    put("driver_" + chip, "erase", loader_header(1, 4096, 0x8001000) + answers(*loader_run(0)))
    put("driver_" + chip, "silent", loader_header(0, 100, 0x8000000))

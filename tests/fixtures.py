"""Shared fixture writers for the Python tests."""
import struct


def write_npy_raw(path, header, payload=b"", version=(1, 0)):
    """Write an NPY file with a hand-made header text (no validation), padded
    with spaces and a newline so the data starts at a multiple of 16."""
    prefix = 10 if version[0] == 1 else 12
    text = header.encode("utf-8") if isinstance(header, str) else header
    pad = (-(prefix + len(text) + 1)) % 16
    text += b" " * pad + b"\n"
    length = struct.pack("<H", len(text)) if version[0] == 1 else struct.pack("<I", len(text))
    with open(path, "wb") as f:
        f.write(b"\x93NUMPY" + bytes(version) + length + text + payload)
    return path

"""Reads model container files (docs/model-format.md) into numpy arrays.

Run with /usr/bin/python3 (Debian's python3-numpy). Independent of the C++
reader on purpose: the numpy reference models use it to
check the runtime's graph kinds against the file itself.
"""

import json
import struct
import zlib

import numpy as np

_MAGIC = b"TARNNQM\0"
_HEADER = struct.Struct("<8sHHIQQQQQII")
_TYPES = {"f32": np.float32, "f16": np.float16, "i8": np.int8, "u8": np.uint8}


class ModelFile:
    """An opened container: its graphs (manifest entries) and named weights."""

    def __init__(self, path):
        self._data = np.memmap(path, dtype=np.uint8, mode="r")
        raw = bytes(self._data[: _HEADER.size])
        (magic, major, _minor, header_size, file_size, _data_offset, _data_size,
         manifest_offset, manifest_size, manifest_crc, header_crc) = _HEADER.unpack(raw)
        if magic != _MAGIC or major != 1 or header_size != 64:
            raise ValueError(f"{path}: not a version 1 model container")
        if zlib.crc32(raw[:60]) != header_crc or file_size != len(self._data):
            raise ValueError(f"{path}: damaged header or wrong file size")
        manifest = bytes(self._data[manifest_offset:manifest_offset + manifest_size])
        if zlib.crc32(manifest) != manifest_crc:
            raise ValueError(f"{path}: manifest checksum mismatch")
        doc = json.loads(manifest)
        self.graphs = {g["name"]: g for g in doc["graphs"]}
        self.blobs = {b["name"]: b for b in doc["blobs"]}
        self.metadata = doc.get("metadata", {})

    def weight(self, name):
        """The blob as float64 numpy array of its dims (int8 rows scaled)."""
        b = self.blobs[name]
        dims = tuple(b["dims"])
        raw = self._data[b["offset"]: b["offset"] + b["size"]]
        if b["type"] == "bf16":
            bits = raw.view(np.uint16).astype(np.uint32) << 16
            values = bits.view(np.float32).astype(np.float64)
        else:
            values = raw.view(_TYPES[b["type"]]).astype(np.float64)
        values = values.reshape(dims)
        if b["type"] == "i8":
            s = b["scales"]
            scales = self._data[s["offset"]: s["offset"] + s["size"]].view(np.float32)
            rows = values.reshape(-1, dims[-1]) * scales.astype(np.float64)[:, None]
            values = rows.reshape(dims)
        return values

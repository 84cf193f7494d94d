#!/usr/bin/env python3
"""Writes a model file from the format description alone (docs/model-format.md),
without the project's C++ writer: one graph of kind test_elementwise with a
padded input and a bias blob, and an i8 blob with row scales.

usage: write_model.py OUT_PATH
"""
import json
import struct
import sys
import zlib


def align(n, to=64):
    return (n + to - 1) // to * to


def main():
    out_path = sys.argv[1]
    region = bytearray()
    blobs = []

    def add(name, type_name, dims, data, scales=None):
        offset = 64 + align(len(region))
        region.extend(b"\0" * (offset - 64 - len(region)))
        region.extend(data)
        entry = {"name": name, "type": type_name, "dims": dims, "offset": offset,
                 "size": len(data), "crc32": zlib.crc32(data)}
        if scales is not None:
            scales_offset = 64 + align(len(region))
            region.extend(b"\0" * (scales_offset - 64 - len(region)))
            region.extend(scales)
            entry["scales"] = {"offset": scales_offset, "size": len(scales),
                               "crc32": zlib.crc32(scales)}
        blobs.append(entry)

    add("bias", "f32", [3], struct.pack("<3f", 0.25, 0.5, 0.75))
    add("w", "i8", [2, 3], struct.pack("<6b", 1, -2, 3, -4, 5, -6),
        scales=struct.pack("<2f", 0.5, 2.0))
    region.extend(b"\0" * (align(len(region)) - len(region)))

    graph = {
        "name": "affine",
        "kind": "test_elementwise",
        "config": {"ops": [{"input": 0, "output": 0, "scale": 3.0, "bias": "bias"}]},
        # float32 [2, 3]: input rows 16 bytes apart (padded), output dense.
        "inputs": [{"name": "x", "type": 7, "dims": [2, 3], "strides": [16, 4],
                    "aligned_bytes": 64}],
        "outputs": [{"name": "y", "type": 7, "dims": [2, 3], "strides": [12, 4],
                     "aligned_bytes": 64}],
    }
    manifest = json.dumps({"graphs": [graph], "blobs": blobs,
                           "metadata": {"writer": "write_model.py"}}).encode()

    data_offset = 64
    manifest_offset = data_offset + len(region)
    file_size = manifest_offset + len(manifest)
    header = b"TARNNQM\0" + struct.pack(
        "<HHIQQQQQI", 1, 0, 64, file_size, data_offset, len(region), manifest_offset,
        len(manifest), zlib.crc32(manifest))
    header += struct.pack("<I", zlib.crc32(header))
    assert len(header) == 64
    with open(out_path, "wb") as f:
        f.write(header + region + manifest)


if __name__ == "__main__":
    main()

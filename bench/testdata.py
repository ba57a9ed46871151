"""The files a benchmark run sends, and the checks of what arrived. Files are
made once per work folder and kept for the next run while their size fits."""

import hashlib
import os
import random
import subprocess
import zlib

_BLOCK = 1 << 20


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while True:
            block = source.read(4 * _BLOCK)
            if not block:
                return digest.hexdigest()
            digest.update(block)


_source_digests = {}


def source_digest(path):
    """sha256_file of a file that this run does not change, computed once."""
    if path not in _source_digests:
        _source_digests[path] = sha256_file(path)
    return _source_digests[path]


def random_file(path, size):
    """A file of random bytes: the worst case for anything but a plain copy."""
    if not (os.path.isfile(path) and os.path.getsize(path) == size):
        with open(path + ".part", "wb") as out:
            left = size
            while left > 0:
                block = os.urandom(min(left, 16 * _BLOCK))
                out.write(block)
                left -= len(block)
        os.replace(path + ".part", path)
    return path


def _text_block(size, seed):
    """Text of random words, about as compressible as prose (deflate: about 2:1)."""
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rng.choices(letters, k=rng.randint(2, 10))) for _ in range(5000)]
    lines, length = [], 0
    while length < size:
        line = " ".join(rng.choices(words, k=12)) + "\n"
        lines.append(line)
        length += len(line)
    return "".join(lines).encode()[:size]


def compressed_pair(folder, size):
    """A text file of size bytes and its zlib stream, made as upload-client
    makes one (default level, 32 KiB window). Returns (text, stream) paths."""
    text = os.path.join(folder, f"text-{size}.txt")
    stream = os.path.join(folder, f"text-{size}.zlib")
    if os.path.isfile(text) and os.path.getsize(text) == size and os.path.isfile(stream):
        return text, stream
    # Blocks further apart than deflate's 32 KiB window compress no better for
    # repeating, so a 16 MiB block of text is tiled with varying starts.
    block = _text_block(min(size, 16 * _BLOCK), seed=size)
    deflater = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, 15, 8)
    with open(text + ".part", "wb") as out_text, open(stream + ".part", "wb") as out_stream:
        written, turn = 0, 0
        while written < size:
            start = (turn * 7919) % len(block)
            piece = (block[start:] + block[:start])[: size - written]
            out_text.write(piece)
            out_stream.write(deflater.compress(piece))
            written += len(piece)
            turn += 1
        out_stream.write(deflater.flush())
    os.replace(text + ".part", text)
    os.replace(stream + ".part", stream)
    return text, stream


def zstd_stream(text):
    """The zstd frame of text, made as upload-client --compress=zstd makes one
    (level 3, its content checksum, one thread), beside it."""
    stream = os.path.splitext(text)[0] + ".zst"
    if not (os.path.isfile(stream) and os.path.getmtime(stream) >= os.path.getmtime(text)):
        subprocess.run(["zstd", "-3", "--check", "-T1", "-q", "-f", text, "-o", stream + ".part"],
                       check=True)
        os.replace(stream + ".part", stream)
    return stream


def small_files(folder, count, size):
    """count files of size random bytes; returns their paths."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"s{i:05d}.bin")
        if not (os.path.isfile(path) and os.path.getsize(path) == size):
            with open(path, "wb") as out:
                out.write(os.urandom(size))
        paths.append(path)
    return paths


def check_copies(sources, folder):
    """Compares each source with the file of the same name in folder by SHA-256;
    returns how many match."""
    good = 0
    for source in sources:
        copy = os.path.join(folder, os.path.basename(source))
        if os.path.isfile(copy) and sha256_file(copy) == source_digest(source):
            good += 1
    return good


def check_swarm(folder, pool_path, manifest_path):
    """Compares every file that bench-swarm sent with its slice of the pool by
    SHA-256; returns (files listed, files intact)."""
    with open(pool_path, "rb") as source:
        pool = source.read()
    listed = intact = 0
    with open(manifest_path) as manifest:
        for line in manifest:
            name, start, size = line.split()
            start, size = int(start), int(size)
            listed += 1
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                continue
            expected = hashlib.sha256(memoryview(pool)[start : start + size]).hexdigest()
            if sha256_file(path) == expected:
                intact += 1
    return listed, intact

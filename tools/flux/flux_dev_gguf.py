"""A whole FLUX-dev transformer of random weights as a GGUF file, for
bench_flux --what=forward (about 12.7 GB at Q8_0, 6.7 GB at Q4_K: write it
to a scratch folder and delete it afterwards).

Every matrix is stored in Q8_0 (or the type given among Q8_0, Q4_K and F16),
norm scales and biases in F32, under the checkpoint's names ("img_in.weight",
"double_blocks.3.img_attn.qkv.weight", ...). Q4_K needs rows of a multiple of
256 values, so img_in (64 inputs, a tiny matrix) stays Q8_0 there. The dev
preset of the driver reads no guidance embedding, so none is written. The
quantized blocks are drawn directly (random codes, scales fixed per tensor
that give each row about unit norm and zero mean) and streamed to the file
one tensor at a time, so the script needs little memory and no float copy
of the model.

    /usr/bin/python3 tools/flux/flux_dev_gguf.py OUT.gguf [Q8_0|Q4_K|F16]
"""

import contextlib
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gguf"))
import gguf_numpy as g  # noqa: E402

H, MLP, HEAD, DEPTH, SINGLE = 3072, 12288, 128, 19, 38
ALIGNMENT = 32


def tensor_list():
    """(name, shape) of every tensor the dev transformer reads, file order."""
    out = []

    def linear(name, n_in, n_out):
        out.append((name + ".weight", (n_out, n_in)))
        out.append((name + ".bias", (n_out,)))

    def qk(name):
        out.append((name + ".query_norm.scale", (HEAD,)))
        out.append((name + ".key_norm.scale", (HEAD,)))

    linear("img_in", 64, H)
    linear("txt_in", 4096, H)
    linear("time_in.in_layer", 256, H)
    linear("time_in.out_layer", H, H)
    linear("vector_in.in_layer", 768, H)
    linear("vector_in.out_layer", H, H)
    for i in range(DEPTH):
        for s in ("img", "txt"):
            p = "double_blocks.%d.%s" % (i, s)
            linear(p + "_mod.lin", H, 6 * H)
            linear(p + "_attn.qkv", H, 3 * H)
            qk(p + "_attn.norm")
            linear(p + "_attn.proj", H, H)
            linear(p + "_mlp.0", H, MLP)
            linear(p + "_mlp.2", MLP, H)
    for i in range(SINGLE):
        p = "single_blocks.%d." % i
        linear(p + "linear1", H, 3 * H + MLP)
        linear(p + "linear2", H + MLP, H)
        qk(p + "norm")
        linear(p + "modulation.lin", H, 3 * H)
    linear("final_layer.linear", H, 64)
    linear("final_layer.adaLN_modulation.1", H, 2 * H)
    return out


KINDS = ("Q8_0", "Q4_K", "F16")


def type_of(shape, kind):
    if len(shape) != 2:
        return "F32"
    if shape[1] % g.TYPES[kind][1] != 0:
        return "Q8_0"
    return kind


def byte_size(shape, type_name):
    _, length, size = g.TYPES[type_name]
    count = int(np.prod(shape))
    return count // length * size


def tensor_bytes(rng, name, shape, type_name):
    if len(shape) == 1:
        if name.endswith(".scale"):
            return np.ones(shape, dtype=np.float32).tobytes()
        return (rng.standard_normal(shape, dtype=np.float32) * 0.05).tobytes()
    rows, k = shape
    if type_name == "F16":
        return (rng.standard_normal(shape, dtype=np.float32) / np.sqrt(k)).astype(np.float16).tobytes()
    if type_name == "Q4_K":
        return q4_k_bytes(rng, rows * k // 256, k)
    assert type_name == "Q8_0"
    blocks = rows * k // 32
    out = np.empty((blocks, 34), dtype=np.uint8)
    q = np.frombuffer(rng.bytes(blocks * 32), dtype=np.int8).reshape(blocks, 32)
    out[:, 2:] = np.maximum(q, -127).view(np.uint8)
    # Uniform int8 values have a standard deviation of about 73.3.
    d = np.array([1.0 / (73.3 * np.sqrt(k))], dtype=np.float16).view(np.uint8)
    out[:, :2] = d
    return out.tobytes()


# Q4_K decodes to d*sc*q - dmin*mn with 4-bit codes q; with every group's
# sc = 16 and mn = 60 and dmin = 2d the offset is 7.5 steps, the mean of
# uniform codes, so the values are centred. Their spread is 4.61 steps. The
# factor 2 keeps dmin/d exact in f16, and d stays a normal f16 for every k
# up to 15360.
Q4_K_SC, Q4_K_MN = 16, 60


def q4_k_bytes(rng, blocks, k):
    out = np.empty((blocks, 144), dtype=np.uint8)
    d = 1.0 / (Q4_K_SC * 4.61 * np.sqrt(k))
    out[:, 0:4] = np.array([d, d * Q4_K_SC * 7.5 / Q4_K_MN], dtype=np.float16).view(np.uint8)
    out[:, 4:16] = g._pack_k4_scales(np.full((1, 8), Q4_K_SC), np.full((1, 8), Q4_K_MN))
    out[:, 16:] = np.frombuffer(rng.bytes(blocks * 128), dtype=np.uint8).reshape(blocks, 128)
    return out.tobytes()


def write_gguf(target, kind="Q8_0", seed=1):
    """Writes the whole transformer to `target` (a path or an open binary
    file); answers its size in bytes."""
    tensors = [(name, shape, type_of(shape, kind)) for name, shape in tensor_list()]

    header = bytearray(b"GGUF")
    header += struct.pack("<IQQ", 3, len(tensors), 1)
    header += g._string("general.architecture") + struct.pack("<I", g.STRING) + g.encode_value("flux", g.STRING)
    offset = 0
    offsets = []
    for name, shape, type_name in tensors:
        offset = (offset + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT
        offsets.append(offset)
        header += g._string(name) + struct.pack("<I", len(shape))
        for dim in reversed(shape):
            header += struct.pack("<Q", dim)
        header += struct.pack("<IQ", g.TYPES[type_name][0], offset)
        offset += byte_size(shape, type_name)
    header += b"\0" * ((-len(header)) % ALIGNMENT)

    rng = np.random.default_rng(seed)
    with (open(target, "wb") if isinstance(target, (str, os.PathLike)) else contextlib.nullcontext(target)) as f:
        f.write(header)
        written = 0
        for (name, shape, type_name), at in zip(tensors, offsets):
            f.write(b"\0" * (at - written))
            data = tensor_bytes(rng, name, shape, type_name)
            assert len(data) == byte_size(shape, type_name), name
            f.write(data)
            written = at + len(data)
    return len(header) + written


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: %s OUT.gguf [%s]" % (os.path.basename(sys.argv[0]), "|".join(KINDS)))
    kind = sys.argv[2] if len(sys.argv) == 3 else "Q8_0"
    if kind not in KINDS:
        sys.exit("type must be one of " + ", ".join(KINDS))
    size = write_gguf(sys.argv[1], kind)
    print("%s: %d tensors, %.2f GB" % (sys.argv[1], len(tensor_list()), size / 1e9))


if __name__ == "__main__":
    main()

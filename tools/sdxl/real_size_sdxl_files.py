"""Random SDXL model files at their real shapes, for memory and speed runs of
a whole render (not a test fixture: ~7 GB, never kept in the repository).

Writes into OUT_DIR, every network in float16 like a real 16-bit checkpoint:
- unet/diffusion_pytorch_model.safetensors      (UNet, ~2.57 B parameters)
- text_encoder/model.safetensors                (CLIP ViT-L text model)
- text_encoder_2/model.safetensors              (CLIP ViT-bigG text model with projection)
- vae/diffusion_pytorch_model.safetensors       (KL autoencoder)
- tokenizer.json                                (the small hand-made CLIP tokenizer of
                                                 clip_reference.py; its ids fit both vocabularies)

Names and shapes come from the reference modules built on torch's meta device,
so they are the ones the program's loaders ask for. Each file is written
streamed (header first, then each tensor in chunks), so the script holds a few
hundred MB whatever the model size. Values: weights N(0, 1/fan_in), norm
weights 1 + 0.2·N, biases and other vectors 0.2·N — activations stay of order
one through the networks, far from float16/bfloat16 overflow.

    /usr/bin/python3 tools/sdxl/real_size_sdxl_files.py OUT_DIR [--only unet,clip,clip2,vae,tokenizer] [--seed N]
"""

import argparse
import json
import math
import os
import struct
import sys
import time

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
sys.path.insert(0, HERE)
import clip_reference as clip_ref  # noqa: E402
import unet_reference as unet_ref  # noqa: E402
import unet_sdxl_names_fixture as unet_names  # noqa: E402
import vae_reference as vae_ref  # noqa: E402

CHUNK = 1 << 23  # elements written at a time
SMALL = 1 << 20  # tensors below this are scaled on the fly
POOL = 2 * CHUNK  # random normals reused at random offsets (fast, still varied)

CLIP_L = {"embed_dim": 768, "intermediate_size": 3072, "num_hidden_layers": 12, "projection": None}
CLIP_G = {"embed_dim": 1280, "intermediate_size": 5120, "num_hidden_layers": 32, "projection": 1280}
VOCAB = 49408
POSITIONS = clip_ref.PIECE


def unet_shapes():
    unet_names.on_meta_device()
    model = unet_ref.UNet2DConditionModel(unet_names.SDXL)
    return {name: list(p.shape) for name, p in model.state_dict().items()}


def clip_shapes(cfg):
    width, inner = cfg["embed_dim"], cfg["intermediate_size"]
    shapes = {
        "text_model.embeddings.token_embedding.weight": [VOCAB, width],
        "text_model.embeddings.position_embedding.weight": [POSITIONS, width],
        "text_model.final_layer_norm.weight": [width],
        "text_model.final_layer_norm.bias": [width],
    }
    for i in range(cfg["num_hidden_layers"]):
        layer = "text_model.encoder.layers.%d." % i
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            shapes[layer + "self_attn.%s.weight" % proj] = [width, width]
            shapes[layer + "self_attn.%s.bias" % proj] = [width]
        for norm in ("layer_norm1", "layer_norm2"):
            shapes[layer + norm + ".weight"] = [width]
            shapes[layer + norm + ".bias"] = [width]
        shapes[layer + "mlp.fc1.weight"] = [inner, width]
        shapes[layer + "mlp.fc1.bias"] = [inner]
        shapes[layer + "mlp.fc2.weight"] = [width, inner]
        shapes[layer + "mlp.fc2.bias"] = [width]
    if cfg["projection"]:
        shapes["text_projection.weight"] = [cfg["projection"], width]
    return shapes


def vae_shapes():
    return {name: list(t.shape) for name, t in vae_ref.make_autoencoder(None, vae_ref.SDXL).items()}


def is_norm_weight(name):
    parts = name.split(".")
    return len(parts) >= 2 and parts[-1] == "weight" and "norm" in parts[-2]


class Noise:
    """Slices of one pool of normals at random offsets. For large tensors the
    pool is kept in float16 once per (scale, shift) — a few dozen in a UNet —
    so most bytes are written straight from it with no arithmetic; fresh
    memory costs a page fault per page, which on a busy machine is slower
    than the writing."""

    CACHED = 12  # scaled pools kept at once (32 MB each)

    def __init__(self, seed):
        self.generator = torch.Generator().manual_seed(seed)
        self.pool = torch.randn(POOL, generator=self.generator)
        self.scaled = {}

    def chunk(self, count, scale, shift):
        """A view of `count` float16 values, as bytes."""
        if count < SMALL:
            offset = int(torch.randint(0, POOL - count + 1, (1,), generator=self.generator))
            values = (self.pool[offset:offset + count] * scale + shift).half()
            return memoryview(values.numpy()).cast("B")
        key = (scale, shift)
        pool = self.scaled.pop(key, None)
        if pool is None:
            if len(self.scaled) >= self.CACHED:
                self.scaled.pop(next(iter(self.scaled)))
            pool = (self.pool * scale + shift).half()
        self.scaled[key] = pool  # most recently used last
        offset = int(torch.randint(0, POOL - count + 1, (1,), generator=self.generator))
        return memoryview(pool[offset:offset + count].numpy()).cast("B")


def write_file(path, shapes, noise):
    """Writes a float16 safetensors file of random values, tensor by tensor."""
    header = {}
    offset = 0
    names = sorted(shapes)
    for name in names:
        size = math.prod(shapes[name]) * 2
        header[name] = {"dtype": "F16", "shape": shapes[name], "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * ((8 - len(text) % 8) % 8)  # data area 8-byte aligned
    os.makedirs(os.path.dirname(path), exist_ok=True)
    partial = "%s.partial-%d" % (path, os.getpid())
    with open(partial, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for name in names:
            shape = shapes[name]
            count = math.prod(shape)
            if len(shape) >= 2:
                scale, shift = 1.0 / math.sqrt(count // shape[0]), 0.0
            elif is_norm_weight(name):
                scale, shift = 0.2, 1.0
            else:
                scale, shift = 0.2, 0.0
            done = 0
            while done < count:
                n = min(CHUNK, count - done)
                out.write(noise.chunk(n, scale, shift))
                done += n
    os.replace(partial, path)
    return offset


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--only", default="unet,clip,clip2,vae,tokenizer")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    wanted = set(args.only.split(","))
    unknown = wanted - {"unet", "clip", "clip2", "vae", "tokenizer"}
    if unknown:
        sys.exit("unknown part(s): " + ", ".join(sorted(unknown)))

    noise = Noise(args.seed)
    jobs = [
        ("clip", "text_encoder/model.safetensors", lambda: clip_shapes(CLIP_L)),
        ("clip2", "text_encoder_2/model.safetensors", lambda: clip_shapes(CLIP_G)),
        ("vae", "vae/diffusion_pytorch_model.safetensors", vae_shapes),
        ("unet", "unet/diffusion_pytorch_model.safetensors", unet_shapes),
    ]
    for part, relative, shapes in jobs:
        if part not in wanted:
            continue
        start = time.time()
        path = os.path.join(args.out_dir, relative)
        tensors = shapes()
        size = write_file(path, tensors, noise)
        print("%s: %d tensors, %.2f GB in %.1f s" % (path, len(tensors), size / 1e9, time.time() - start),
              flush=True)
    if "tokenizer" in wanted:
        vocab, merges = clip_ref.build_vocabulary()
        path = os.path.join(args.out_dir, "tokenizer.json")
        os.makedirs(args.out_dir, exist_ok=True)
        with open(path, "w") as out:
            json.dump(clip_ref.tokenizer_json(vocab, merges), out)
        print("%s: prompt words %s" % (path, " ".join(clip_ref.WORDS)), flush=True)


if __name__ == "__main__":
    main()

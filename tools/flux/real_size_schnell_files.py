"""Random FLUX-schnell model files at their real shapes, for memory and speed
runs of a whole render (not a test fixture: ~23 GB, never kept in the
repository).

Writes OUT_DIR as a hub cache ("models--<org>--<name>/refs/<revision>" naming
a commit, "snapshots/<commit>/<file>" holding the file) with every repository
a FLUX_SCHNELL_Q render of city96/FLUX.1-schnell-gguf reads:
- city96/FLUX.1-schnell-gguf         flux1-schnell-Q8_0.gguf (transformer, Q8_0
                                     matrices, ~12.7 GB; flux_dev_gguf.py's
                                     tensors, which carry no guidance embedding)
- comfyanonymous/flux_text_encoders  t5xxl_fp16.safetensors (T5-XXL encoder,
                                     float16, 4.76 B parameters, ~9.5 GB)
- google/t5-v1_1-xxl @ refs/pr/2     config.json
- lmz/mt5-tokenizers                 t5-v1_1-xxl.tokenizer.json (a small
                                     unigram tokenizer in the real file format)
- openai/clip-vit-large-patch14      model.safetensors (the CLIP-L text tower
                                     and its projection, float32; the vision
                                     tower is never read and is left out),
                                     tokenizer.json (clip_reference.py's
                                     hand-made CLIP tokenizer)
- kivo-art/FLUX.1-schnell            ae.safetensors (the autoencoder, float32)

Safetensors files are written streamed, tensor by tensor, from a pool of
normals taken at random offsets (weights N(0, 1/fan_in), norm scales
1 + 0.1·N, biases 0.05·N), so the script holds a few hundred MB whatever the
model size.

    /usr/bin/python3 tools/flux/real_size_schnell_files.py OUT_DIR [--only transformer,t5,clip,ae,tokenizers] [--seed N]
"""

import argparse
import contextlib
import json
import math
import os
import struct
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import flux_dev_gguf  # noqa: E402

COMMIT = "0123456789abcdef0123456789abcdef01234567"

TRANSFORMER = ("city96/FLUX.1-schnell-gguf", "main", "flux1-schnell-Q8_0.gguf")
T5_WEIGHTS = ("comfyanonymous/flux_text_encoders", "main", "t5xxl_fp16.safetensors")
T5_CONFIG = ("google/t5-v1_1-xxl", "refs/pr/2", "config.json")
T5_TOKENIZER = ("lmz/mt5-tokenizers", "main", "t5-v1_1-xxl.tokenizer.json")
CLIP_WEIGHTS = ("openai/clip-vit-large-patch14", "main", "model.safetensors")
CLIP_TOKENIZER = ("openai/clip-vit-large-patch14", "main", "tokenizer.json")
AUTOENCODER = ("kivo-art/FLUX.1-schnell", "main", "ae.safetensors")

# google/t5-v1_1-xxl's published configuration.
T5 = {
    "architectures": ["T5ForConditionalGeneration"], "d_ff": 10240, "d_kv": 64, "d_model": 4096,
    "decoder_start_token_id": 0, "dropout_rate": 0.1, "eos_token_id": 1, "feed_forward_proj": "gated-gelu",
    "initializer_factor": 1.0, "is_encoder_decoder": True, "layer_norm_epsilon": 1e-06, "model_type": "t5",
    "num_decoder_layers": 24, "num_heads": 64, "num_layers": 24, "output_past": True, "pad_token_id": 0,
    "relative_attention_num_buckets": 32, "tie_word_embeddings": False, "vocab_size": 32128,
}
CLIP_L = {"width": 768, "inner": 3072, "layers": 12, "positions": 77, "vocab": 49408}
AE = {"base": 128, "mult": [1, 2, 4, 4], "res_blocks": 2, "latent": 16, "image": 3}

POOL = 1 << 24  # normals drawn once, reused at random offsets
CHUNK = 1 << 22  # elements written at a time
SMALL = 1 << 20  # tensors below this are scaled on the fly


def snapshot_path(root, repo, revision, file):
    folder = os.path.join(root, "models--" + repo.replace("/", "--"))
    ref = os.path.join(folder, "refs", revision)
    os.makedirs(os.path.dirname(ref), exist_ok=True)
    with open(ref, "w") as out:
        out.write(COMMIT)
    path = os.path.join(folder, "snapshots", COMMIT, file)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


# --- shapes ----------------------------------------------------------------------

def t5_shapes():
    d, inner, ff = T5["d_model"], T5["num_heads"] * T5["d_kv"], T5["d_ff"]
    shapes = {"shared.weight": [T5["vocab_size"], d], "encoder.final_layer_norm.weight": [d]}
    for i in range(T5["num_layers"]):
        p = "encoder.block.%d.layer." % i
        for part in "qkv":
            shapes[p + "0.SelfAttention.%s.weight" % part] = [inner, d]
        shapes[p + "0.SelfAttention.o.weight"] = [d, inner]
        if i == 0:
            shapes[p + "0.SelfAttention.relative_attention_bias.weight"] = [T5["relative_attention_num_buckets"],
                                                                           T5["num_heads"]]
        shapes[p + "0.layer_norm.weight"] = [d]
        shapes[p + "1.DenseReluDense.wi_0.weight"] = [ff, d]
        shapes[p + "1.DenseReluDense.wi_1.weight"] = [ff, d]
        shapes[p + "1.DenseReluDense.wo.weight"] = [d, ff]
        shapes[p + "1.layer_norm.weight"] = [d]
    return shapes


def clip_shapes():
    # CLIP-L's text tower, laid out as the SDXL tool lays out SDXL's first
    # encoder (the same network).
    sys.path.insert(0, os.path.join(HERE, "..", "sdxl"))
    import real_size_sdxl_files  # noqa: E402
    assert (real_size_sdxl_files.VOCAB, real_size_sdxl_files.POSITIONS) == (CLIP_L["vocab"], CLIP_L["positions"])
    return real_size_sdxl_files.clip_shapes({"embed_dim": CLIP_L["width"], "intermediate_size": CLIP_L["inner"],
                                             "num_hidden_layers": CLIP_L["layers"], "projection": CLIP_L["width"]})


def ae_shapes():
    # The tiny reference autoencoder's walk over its layers, at FLUX's sizes.
    import flux_reference  # noqa: E402
    shapes = {}

    def conv(name, c_in, c_out, k):
        shapes[name + ".weight"] = [c_out, c_in, k, k]
        shapes[name + ".bias"] = [c_out]

    def norm(name, c):
        shapes[name + ".weight"] = [c]
        shapes[name + ".bias"] = [c]

    flux_reference.ae_layout({"base_channels": AE["base"], "channel_multipliers": AE["mult"],
                              "res_blocks_per_level": AE["res_blocks"], "image_channels": AE["image"],
                              "latent_channels": AE["latent"], "output_channels": AE["image"]}, conv, norm)
    return shapes


# --- writing ---------------------------------------------------------------------

class Noise:
    """Slices of one pool of normals at random offsets, scaled and converted
    once per (scale, shift, dtype) so most bytes go to the file with no
    arithmetic."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.pool = self.rng.standard_normal(POOL, dtype=np.float32)
        self.scaled = {}

    def chunk(self, count, scale, shift, dtype):
        if count < SMALL:
            start = int(self.rng.integers(0, POOL - count + 1))
            values = (self.pool[start:start + count] * np.float32(scale) + np.float32(shift)).astype(dtype)
            return memoryview(values).cast("B")
        key = (scale, shift, dtype)
        pool = self.scaled.get(key)
        if pool is None:
            if len(self.scaled) >= 8:
                self.scaled.pop(next(iter(self.scaled)))
            pool = (self.pool * np.float32(scale) + np.float32(shift)).astype(dtype)
            self.scaled[key] = pool
        start = int(self.rng.integers(0, POOL - count + 1))
        return memoryview(pool[start:start + count]).cast("B")


@contextlib.contextmanager
def partial_file(path):
    """A file written beside `path` under a temporary name and renamed to it
    once complete; removed when writing fails (a full disk leaves no 10 GB
    fragment behind)."""
    partial = "%s.partial-%d" % (path, os.getpid())
    try:
        with open(partial, "wb") as out:
            yield out
        os.replace(partial, path)
    except BaseException:
        if os.path.exists(partial):
            os.remove(partial)
        raise


def is_norm_weight(name):
    parts = name.split(".")
    return parts[-1] == "weight" and len(parts) >= 2 and "norm" in parts[-2]


def write_safetensors(path, shapes, noise, dtype):
    code, width = {np.float16: ("F16", 2), np.float32: ("F32", 4)}[dtype]
    header = {}
    offset = 0
    names = sorted(shapes)
    for name in names:
        size = math.prod(shapes[name]) * width
        header[name] = {"dtype": code, "shape": shapes[name], "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * ((8 - len(text) % 8) % 8)
    with partial_file(path) as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for name in names:
            shape = shapes[name]
            count = math.prod(shape)
            if len(shape) >= 2:
                # Embedding tables hold unit-scale rows, as in trained files.
                fan_in = 1 if name.endswith(("shared.weight", "_embedding.weight", "relative_attention_bias.weight")) \
                    else count // shape[0]
                scale, shift = 1.0 / math.sqrt(fan_in), 0.0
            elif is_norm_weight(name):
                scale, shift = 0.1, 1.0
            else:
                scale, shift = 0.05, 0.0
            done = 0
            while done < count:
                n = min(CHUNK, count - done)
                out.write(noise.chunk(n, scale, shift, dtype))
                done += n
    return offset


# --- tokenizers ------------------------------------------------------------------

T5_WORDS = ["red", "cat", "blue", "sky", "dog", "a", "photo", "of", "the", "in", "on", "with", "and"]


def t5_tokenizer_json():
    """A SentencePiece unigram tokenizer in the file format of the real T5
    one: <pad> 0, </s> 1, <unk> 2, "▁"-prefixed words, then every printable
    ASCII character alone and after "▁", so any ASCII prompt has pieces."""
    vocab = [["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -3.0]]
    seen = {piece for piece, _ in vocab}

    def add(piece, score):
        if piece not in seen:
            seen.add(piece)
            vocab.append([piece, score])

    for word in T5_WORDS:
        add("\u2581" + word, -5.0)
    for code in range(33, 127):
        add(chr(code), -8.0)
        add("\u2581" + chr(code), -9.0)
    special = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                "normalized": False, "special": True} for i, t in enumerate(["<pad>", "</s>", "<unk>"])]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": special,
        "normalizer": {"type": "Precompiled", "precompiled_charsmap": None},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True},
        ]},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"</s>": {"id": "</s>", "ids": [1], "tokens": ["</s>"]}},
        },
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True},
        "model": {"type": "Unigram", "unk_id": 2, "vocab": vocab},
    }


def clip_tokenizer_json():
    # clip_reference.py needs torch only for its encoder; its tokenizer is the
    # one the CLIP tests check against our tokenizer.
    sys.path.insert(0, os.path.join(HERE, "..", "reference"))
    sys.path.insert(0, os.path.join(HERE, "..", "sdxl"))
    import clip_reference as clip_ref  # noqa: E402
    vocab, merges = clip_ref.build_vocabulary()
    assert max(vocab.values()) < CLIP_L["vocab"]
    return clip_ref.tokenizer_json(vocab, merges)


def write_json(path, value):
    with open(path, "w") as out:
        json.dump(value, out)


def main():
    parts = ["transformer", "t5", "clip", "ae", "tokenizers"]
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--only", default=",".join(parts))
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    wanted = set(args.only.split(","))
    unknown = wanted - set(parts)
    if unknown:
        sys.exit("unknown part(s): " + ", ".join(sorted(unknown)))

    noise = Noise(args.seed)
    root = args.out_dir

    def timed(label, write):
        start = time.time()
        size = write()
        print("%s: %.2f GB in %.1f s" % (label, size / 1e9, time.time() - start), flush=True)

    if "tokenizers" in wanted:
        write_json(snapshot_path(root, *T5_CONFIG), T5)
        write_json(snapshot_path(root, *T5_TOKENIZER), t5_tokenizer_json())
        write_json(snapshot_path(root, *CLIP_TOKENIZER), clip_tokenizer_json())
        print("configuration and tokenizers: prompt words %s" % " ".join(T5_WORDS), flush=True)
    if "ae" in wanted:
        timed(AUTOENCODER[2], lambda: write_safetensors(snapshot_path(root, *AUTOENCODER), ae_shapes(), noise,
                                                        np.float32))
    if "clip" in wanted:
        timed(CLIP_WEIGHTS[2], lambda: write_safetensors(snapshot_path(root, *CLIP_WEIGHTS), clip_shapes(), noise,
                                                         np.float32))
    if "t5" in wanted:
        timed(T5_WEIGHTS[2], lambda: write_safetensors(snapshot_path(root, *T5_WEIGHTS), t5_shapes(), noise,
                                                       np.float16))
    if "transformer" in wanted:
        def transformer():
            with partial_file(snapshot_path(root, *TRANSFORMER)) as out:
                return flux_dev_gguf.write_gguf(out, "Q8_0", args.seed)
        timed(TRANSFORMER[2], transformer)


if __name__ == "__main__":
    main()

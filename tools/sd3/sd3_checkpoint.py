"""A tiny SD3 single-file checkpoint with its text encoders, and reference
encodings of the triple text encoder.

Writes one safetensors file with:
- "ckpt.model.diffusion_model.*": a tiny MMDiT (16 latent channels, depth 3:
  block 0 an MMDiTX block with q/k norms, block 1 plain, block 2 the last
  block), and "ckpt.first_stage_model.*": a tiny 16-channel autoencoder under
  the single-file names. The C++ test writes them as one checkpoint file.
- "clip_l.*", "clip_g.*" (with "text_projection.weight") and "t5.*": tiny
  CLIP-L, CLIP-G and T5 encoders under the hub names, as the text-encoder
  files beside the checkpoint hold them;
- "case<N>.context" and "case<N>.y": the triple encoding of each case of the
  metadata "cases" (prompt, optional token_count) computed here: CLIP windows
  of 77 ids padded with "!", penultimate states, pooled vector at the last
  real token of the last non-empty window, CLIP-G's pooled vector projected,
  CLIP widths zero-padded to the T5 width, T5 ids cut or padded with 0 to 256;
- metadata "configs" (JSON), "tokenizer" (the CLIP-style tokenizer.json, also
  used as the tiny T5 tokenizer) and "cases".

Everything is written from the published definitions of these networks.

    /usr/bin/python3 tools/sd3/sd3_checkpoint.py OUT.safetensors
"""

import json
import math
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
sys.path.insert(0, os.path.join(HERE, "..", "sdxl"))
sys.path.insert(0, os.path.join(HERE, "..", "flux"))
sys.path.insert(0, HERE)
from common import fixture_main  # noqa: E402
import clip_reference as clip_ref  # noqa: E402
import flux_reference as flux_ref  # noqa: E402
import mmdit_fixture as mmdit  # noqa: E402

WINDOW = 77
T5_LENGTH = 256
CLIP_L = dict(pad_with="!", embed_dim=16, intermediate_size=32, num_hidden_layers=3, num_attention_heads=2,
              projection_dim=16, activation="quick_gelu", max_position_embeddings=WINDOW)
CLIP_G = dict(pad_with="!", embed_dim=24, intermediate_size=48, num_hidden_layers=3, num_attention_heads=3,
              projection_dim=24, activation="gelu_tanh", max_position_embeddings=WINDOW)
T5 = dict(vocab_size=300, d_model=64, d_kv=8, d_ff=48, num_layers=2, num_heads=4,
          relative_attention_num_buckets=32, relative_attention_max_distance=128, layer_norm_epsilon=1e-6,
          feed_forward_proj="gated-gelu")
AE = dict(resolution=256, image_channels=3, base_channels=32, output_channels=3, channel_multipliers=[1, 1, 2, 2],
          res_blocks_per_level=1, latent_channels=16, scale_factor=1.5305, shift_factor=0.0609)
MMDIT = dict(patch_size=2, in_channels=16, out_channels=16, depth=3, head_size=8,
             vector_dim=CLIP_L["embed_dim"] + CLIP_G["projection_dim"], pos_embed_grid=8,
             context_dim=T5["d_model"], frequency_dim=16)


def set_mmdit_sizes():
    """The MMDiT fixture's network at this checkpoint's sizes."""
    mmdit.P = MMDIT["patch_size"]
    mmdit.CIN = MMDIT["in_channels"]
    mmdit.DEPTH = MMDIT["depth"]
    mmdit.HEAD = MMDIT["head_size"]
    mmdit.D = mmdit.DEPTH * mmdit.HEAD
    mmdit.H = mmdit.DEPTH
    mmdit.VEC = MMDIT["vector_dim"]
    mmdit.GRID = MMDIT["pos_embed_grid"]
    mmdit.CTX = MMDIT["context_dim"]
    mmdit.FREQ = MMDIT["frequency_dim"]


def words(count, offset=0):
    return " ".join(clip_ref.WORDS[(i + offset) % len(clip_ref.WORDS)] for i in range(count))


# (prompt, token_count); ids = start + one per word + end.
CASES = [
    ("red cat", None),           # one short window
    (words(75), None),           # exactly 77 ids: one full window
    (words(76, 3), None),        # 78 ids: 77, then 1 id and 76 pads
    ("blue sky", 100),           # a second window of pads only
    (words(76, 1), 10),          # ids beyond 77 dropped, pooled at 76
    ("", None),                  # start and end markers only
    (words(300), None),          # T5 cut at 256 ids
]


def clip_encode(model, ids, token_count, pad_id):
    n = len(ids) if token_count is None else token_count
    windows = math.ceil(n / WINDOW)
    rest = list(ids)
    embeddings, pooled = [], None
    for _ in range(windows):
        window, rest = rest[:WINDOW], rest[WINDOW:]
        eos = len(window) - 1 if window else 0
        padded = window + [pad_id] * (WINDOW - len(window))
        out = model(torch.tensor([padded]))
        if window:
            pooled = out["last_hidden_state"][0, eos]
        embeddings.append(out["penultimate_hidden_state"])
    if not embeddings or pooled is None:
        raise ValueError("no embeddings")
    return torch.cat(embeddings, 1), pooled


def t5_encode(weights, ids):
    ids = (ids + [0] * T5_LENGTH)[:T5_LENGTH]
    return flux_ref.t5_forward(T5, weights, torch.tensor([ids]))


def encode(clip_l, clip_g, t5w, vocab, prompt, token_count):
    ids = clip_ref.whole_word_ids(prompt, vocab)
    pad = vocab["!"]
    emb_l, pooled_l = clip_encode(clip_l, ids, token_count, pad)
    emb_g, pooled_g = clip_encode(clip_g, ids, token_count, pad)
    y = torch.cat([pooled_l, clip_g.text_projection(pooled_g)], 0).unsqueeze(0)
    clip = torch.cat([emb_l, emb_g], -1)
    clip = torch.nn.functional.pad(clip, (0, T5["d_model"] - clip.shape[-1]))
    context = torch.cat([clip, t5_encode(t5w, ids)], -2)
    return context, y


def generate():
    g = torch.Generator().manual_seed(3535)
    out = {}

    set_mmdit_sizes()
    mw = mmdit.weights(g)
    out.update({"ckpt.model.diffusion_model." + k: v.contiguous() for k, v in mw.items()})
    aw = flux_ref.ae_weights(AE, g)
    out.update({"ckpt.first_stage_model." + k: v for k, v in aw.items()})

    vocab, merges = clip_ref.build_vocabulary()
    models = {}
    for name, cfg, seed, projection in (("clip_l", CLIP_L, 21, False), ("clip_g", CLIP_G, 22, True)):
        full = dict(cfg, vocab_size=len(vocab))
        model = clip_ref.TextModel(full, with_projection=projection)
        clip_ref.randomize(model, seed)
        model.eval()
        models[name] = model
        out.update({name + "." + k: v.detach().clone() for k, v in model.state_dict().items()})
    t5w = flux_ref.t5_weights(T5, g)
    out.update({"t5." + k: v for k, v in t5w.items()})

    cases = []
    with torch.no_grad():
        for i, (prompt, token_count) in enumerate(CASES):
            context, y = encode(models["clip_l"], models["clip_g"], t5w, vocab, prompt, token_count)
            out["case%d.context" % i] = context.contiguous()
            out["case%d.y" % i] = y.contiguous()
            ids = clip_ref.whole_word_ids(prompt, vocab)
            cases.append({"prompt": prompt, "token_count": token_count, "ids": len(ids)})

    configs = {"mmdit": MMDIT, "ae": AE, "t5": T5,
               "clip_l": dict(CLIP_L, vocab_size=len(vocab)), "clip_g": dict(CLIP_G, vocab_size=len(vocab))}
    metadata = {"configs": json.dumps(configs), "tokenizer": json.dumps(clip_ref.tokenizer_json(vocab, merges)),
                "cases": json.dumps(cases)}
    return out, metadata


if __name__ == "__main__":
    fixture_main(generate)

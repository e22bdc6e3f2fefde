"""Reference values of the FLUX pipeline's networks, and a tiny checkpoint.

Writes one safetensors file with:
- "flux.*": a tiny random FLUX transformer under the checkpoint's names
  ("double_blocks.0.img_attn.qkv.weight"...), float32, with inputs
  "case.*" and its float32 output "case.out";
- "ae.*": a tiny random FLUX autoencoder under the single-file names
  ("encoder.down.0.block.0.norm1.weight"...), with a picture 16 x 1004
  ("ae_case.image"), its encoding after torch.manual_seed(AE_SEED)
  ("ae_case.latent") and the decoding of that latent ("ae_case.decoded");
- "t5.*": a tiny random T5 v1.1 encoder under the hub names, with ids
  "t5_case.ids" and their hidden states "t5_case.out", and bucket tables
  "t5_buckets.<buckets>_<distance>" for relative positions -300 ... 300;
- "clip.*": a tiny CLIP text tower (the SDXL fixture's encoder), for the
  driver's tiny checkpoint;
- metadata "configs" (JSON with the C++ field names) and "tokenizer" (the
  hand-made CLIP tokenizer.json).

Everything is written here from the published formulas of these networks;
nothing is shared with the C++ code.

    /usr/bin/python3 tools/flux/flux_reference.py OUT.safetensors
"""

import json
import math
import os
import sys

import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
sys.path.insert(0, os.path.join(HERE, "..", "sdxl"))
from common import save_safetensors  # noqa: E402
import clip_reference as clip_ref  # noqa: E402

FLUX = dict(in_channels=64, vec_in_dim=32, context_in_dim=32, hidden_size=64, mlp_ratio=2.0, num_heads=4,
            depth=2, depth_single_blocks=2, axes_dim=[4, 6, 6], theta=10000, qkv_bias=True, guidance_embed=False)
AE = dict(resolution=256, image_channels=3, base_channels=32, output_channels=3, channel_multipliers=[1, 1, 2, 2],
          res_blocks_per_level=1, latent_channels=16, scale_factor=0.3611, shift_factor=0.1159)
T5 = dict(vocab_size=300, d_model=32, d_kv=8, d_ff=48, num_layers=2, num_heads=4,
          relative_attention_num_buckets=32, relative_attention_max_distance=128, layer_norm_epsilon=1e-6,
          feed_forward_proj="gated-gelu")
CLIP = dict(pad_with=None, embed_dim=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4,
            projection_dim=32, activation="quick_gelu", max_position_embeddings=clip_ref.PIECE)
AE_SEED = 11


def rand(shape, scale, g):
    return torch.randn(shape, generator=g) * scale


# --- FLUX transformer ----------------------------------------------------------

def flux_weights(cfg, g):
    h, m = cfg["hidden_size"], int(cfg["hidden_size"] * cfg["mlp_ratio"])
    d = h // cfg["num_heads"]
    w = {}

    def linear(name, n_in, n_out, bias=True):
        w[name + ".weight"] = rand((n_out, n_in), 1.0 / math.sqrt(n_in), g)
        if bias:
            w[name + ".bias"] = rand((n_out,), 0.05, g)

    def qk(name):
        w[name + ".query_norm.scale"] = 1.0 + rand((d,), 0.1, g)
        w[name + ".key_norm.scale"] = 1.0 + rand((d,), 0.1, g)

    linear("img_in", cfg["in_channels"], h)
    linear("txt_in", cfg["context_in_dim"], h)
    for i in range(cfg["depth"]):
        p = "double_blocks.%d." % i
        for s in ("img", "txt"):
            linear(p + s + "_mod.lin", h, 6 * h)
            linear(p + s + "_attn.qkv", h, 3 * h, cfg["qkv_bias"])
            qk(p + s + "_attn.norm")
            linear(p + s + "_attn.proj", h, h)
            linear(p + s + "_mlp.0", h, m)
            linear(p + s + "_mlp.2", m, h)
    for i in range(cfg["depth_single_blocks"]):
        p = "single_blocks.%d." % i
        linear(p + "linear1", h, 3 * h + m)
        linear(p + "linear2", h + m, h)
        qk(p + "norm")
        linear(p + "modulation.lin", h, 3 * h)
    linear("time_in.in_layer", 256, h)
    linear("time_in.out_layer", h, h)
    linear("vector_in.in_layer", cfg["vec_in_dim"], h)
    linear("vector_in.out_layer", h, h)
    linear("final_layer.linear", h, cfg["in_channels"])
    linear("final_layer.adaLN_modulation.1", h, 2 * h)
    # A guidance embedder the presets never read.
    linear("guidance_in.in_layer", 256, h)
    linear("guidance_in.out_layer", h, h)
    return w


def timestep_embedding(t, dim):
    half = dim // 2
    freqs = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float32) / half)
    args = (t * 1000.0).float()[:, None] * freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], dim=-1)


def rope(pos, dim, theta):
    scale = torch.arange(0, dim, 2, dtype=torch.float64) / dim
    omega = (1.0 / (theta ** scale)).float()
    out = pos.float()[..., None] * omega
    out = torch.stack([torch.cos(out), -torch.sin(out), torch.sin(out), torch.cos(out)], dim=-1)
    return out.reshape(*out.shape[:-1], 2, 2)


def embed_nd(ids, axes_dim, theta):
    return torch.cat([rope(ids[..., i], axes_dim[i], theta) for i in range(ids.shape[-1])], dim=-3).unsqueeze(1)


def apply_rope(x, pe):
    x_ = x.float().reshape(*x.shape[:-1], -1, 1, 2)
    out = pe[..., 0] * x_[..., 0] + pe[..., 1] * x_[..., 1]
    return out.reshape(*x.shape)


def attention(q, k, v, pe):
    q, k = apply_rope(q, pe), apply_rope(k, pe)
    scores = q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1])
    out = torch.softmax(scores, dim=-1) @ v
    b, heads, n, d = out.shape
    return out.transpose(1, 2).reshape(b, n, heads * d)


def lin(w, name, x):
    return F.linear(x, w[name + ".weight"], w.get(name + ".bias"))


def rms(x, scale):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + 1e-6) * scale


def layer_norm(x):
    return F.layer_norm(x, (x.shape[-1],), eps=1e-6)


def gelu(x):
    return F.gelu(x, approximate="tanh")


def qkv_heads(t, heads, w, norm):
    b, n, _ = t.shape
    t = t.reshape(b, n, 3, heads, -1).permute(2, 0, 3, 1, 4)
    q, k, v = t[0], t[1], t[2]
    return rms(q, w[norm + ".query_norm.scale"]), rms(k, w[norm + ".key_norm.scale"]), v


def modulation(w, name, cond, chunks):
    m = lin(w, name, F.silu(cond))[:, None, :].chunk(chunks, dim=-1)
    return [m[i:i + 3] for i in range(0, chunks, 3)]


def flux_forward(cfg, w, img, img_ids, txt, txt_ids, timesteps, y):
    heads = cfg["num_heads"]
    pe = embed_nd(torch.cat([txt_ids, img_ids], dim=1), cfg["axes_dim"], cfg["theta"])
    txt = lin(w, "txt_in", txt)
    img = lin(w, "img_in", img)
    cond = lin(w, "time_in.out_layer", F.silu(lin(w, "time_in.in_layer", timestep_embedding(timesteps, 256))))
    cond = cond + lin(w, "vector_in.out_layer", F.silu(lin(w, "vector_in.in_layer", y)))
    for i in range(cfg["depth"]):
        p = "double_blocks.%d." % i
        (i_shift1, i_scale1, i_gate1), (i_shift2, i_scale2, i_gate2) = modulation(w, p + "img_mod.lin", cond, 6)
        (t_shift1, t_scale1, t_gate1), (t_shift2, t_scale2, t_gate2) = modulation(w, p + "txt_mod.lin", cond, 6)
        qi, ki, vi = qkv_heads(lin(w, p + "img_attn.qkv", layer_norm(img) * (1 + i_scale1) + i_shift1), heads, w,
                               p + "img_attn.norm")
        qt, kt, vt = qkv_heads(lin(w, p + "txt_attn.qkv", layer_norm(txt) * (1 + t_scale1) + t_shift1), heads, w,
                               p + "txt_attn.norm")
        a = attention(torch.cat([qt, qi], 2), torch.cat([kt, ki], 2), torch.cat([vt, vi], 2), pe)
        n_txt = txt.shape[1]
        a_txt, a_img = a[:, :n_txt], a[:, n_txt:]
        img = img + i_gate1 * lin(w, p + "img_attn.proj", a_img)
        img = img + i_gate2 * lin(w, p + "img_mlp.2",
                                  gelu(lin(w, p + "img_mlp.0", layer_norm(img) * (1 + i_scale2) + i_shift2)))
        txt = txt + t_gate1 * lin(w, p + "txt_attn.proj", a_txt)
        txt = txt + t_gate2 * lin(w, p + "txt_mlp.2",
                                  gelu(lin(w, p + "txt_mlp.0", layer_norm(txt) * (1 + t_scale2) + t_shift2)))
    n_txt = txt.shape[1]
    x = torch.cat([txt, img], dim=1)
    h = cfg["hidden_size"]
    for i in range(cfg["depth_single_blocks"]):
        p = "single_blocks.%d." % i
        ((shift, scale, gate),) = modulation(w, p + "modulation.lin", cond, 3)
        u = lin(w, p + "linear1", layer_norm(x) * (1 + scale) + shift)
        q, k, v = qkv_heads(u[..., :3 * h], heads, w, p + "norm")
        a = attention(q, k, v, pe)
        x = x + gate * lin(w, p + "linear2", torch.cat([a, gelu(u[..., 3 * h:])], dim=-1))
    x = x[:, n_txt:]
    shift, scale = lin(w, "final_layer.adaLN_modulation.1", F.silu(cond)).chunk(2, dim=1)
    x = layer_norm(x) * (1 + scale[:, None]) + shift[:, None]
    return lin(w, "final_layer.linear", x)


def image_ids(b, rows, cols):
    ids = torch.zeros(rows, cols, 3)
    ids[..., 1] = torch.arange(rows)[:, None]
    ids[..., 2] = torch.arange(cols)[None, :]
    return ids.reshape(1, rows * cols, 3).repeat(b, 1, 1)


# --- autoencoder --------------------------------------------------------------

def ae_layout(cfg, conv, norm):
    """Walks the autoencoder's layers in checkpoint order, calling
    conv(name, c_in, c_out, k) and norm(name, c) for each."""

    def resnet(name, c_in, c_out):
        norm(name + ".norm1", c_in)
        conv(name + ".conv1", c_in, c_out, 3)
        norm(name + ".norm2", c_out)
        conv(name + ".conv2", c_out, c_out, 3)
        if c_in != c_out:
            conv(name + ".nin_shortcut", c_in, c_out, 1)

    def attn(name, c):
        norm(name + ".norm", c)
        for part in ("q", "k", "v", "proj_out"):
            conv(name + "." + part, c, c, 1)

    b, mult, n = cfg["base_channels"], cfg["channel_multipliers"], cfg["res_blocks_per_level"]
    conv("encoder.conv_in", cfg["image_channels"], b, 3)
    c = b
    for i, mi in enumerate(mult):
        for j in range(n):
            resnet("encoder.down.%d.block.%d" % (i, j), c, b * mi)
            c = b * mi
        if i != len(mult) - 1:
            conv("encoder.down.%d.downsample.conv" % i, c, c, 3)
    resnet("encoder.mid.block_1", c, c)
    attn("encoder.mid.attn_1", c)
    resnet("encoder.mid.block_2", c, c)
    norm("encoder.norm_out", c)
    conv("encoder.conv_out", c, 2 * cfg["latent_channels"], 3)

    c = b * mult[-1]
    conv("decoder.conv_in", cfg["latent_channels"], c, 3)
    resnet("decoder.mid.block_1", c, c)
    attn("decoder.mid.attn_1", c)
    resnet("decoder.mid.block_2", c, c)
    for i in reversed(range(len(mult))):
        for j in range(n + 1):
            resnet("decoder.up.%d.block.%d" % (i, j), c, b * mult[i])
            c = b * mult[i]
        if i != 0:
            conv("decoder.up.%d.upsample.conv" % i, c, c, 3)
    norm("decoder.norm_out", c)
    conv("decoder.conv_out", c, cfg["output_channels"], 3)


def ae_weights(cfg, g):
    w = {}

    def conv(name, c_in, c_out, k):
        w[name + ".weight"] = rand((c_out, c_in, k, k), 1.0 / math.sqrt(c_in * k * k), g)
        w[name + ".bias"] = rand((c_out,), 0.05, g)

    def norm(name, c):
        w[name + ".weight"] = 1.0 + rand((c,), 0.1, g)
        w[name + ".bias"] = rand((c,), 0.1, g)

    ae_layout(cfg, conv, norm)
    return w


def swish(x):
    return x * torch.sigmoid(x)


def gn(w, name, x):
    return F.group_norm(x, 32, w[name + ".weight"], w[name + ".bias"], eps=1e-6)


def cv(w, name, x, stride=1, padding=1):
    return F.conv2d(x, w[name + ".weight"], w[name + ".bias"], stride=stride, padding=padding)


def ae_resnet(w, name, x):
    h = cv(w, name + ".conv1", swish(gn(w, name + ".norm1", x)))
    h = cv(w, name + ".conv2", swish(gn(w, name + ".norm2", h)))
    if name + ".nin_shortcut.weight" in w:
        x = cv(w, name + ".nin_shortcut", x, padding=0)
    return x + h


def ae_attn(w, name, x):
    b, c, hh, ww = x.shape
    h = gn(w, name + ".norm", x)
    q, k, v = (cv(w, name + "." + p, h, padding=0).reshape(b, c, hh * ww).transpose(1, 2) for p in "qkv")
    a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(c), dim=-1) @ v
    a = a.transpose(1, 2).reshape(b, c, hh, ww)
    return cv(w, name + ".proj_out", a, padding=0) + x


def ae_encode_raw(cfg, w, x):
    n_levels = len(cfg["channel_multipliers"])
    h = cv(w, "encoder.conv_in", x)
    for i in range(n_levels):
        for j in range(cfg["res_blocks_per_level"]):
            h = ae_resnet(w, "encoder.down.%d.block.%d" % (i, j), h)
        if i != n_levels - 1:
            h = cv(w, "encoder.down.%d.downsample.conv" % i, F.pad(h, (0, 1, 0, 1)), stride=2, padding=0)
    h = ae_resnet(w, "encoder.mid.block_1", h)
    h = ae_attn(w, "encoder.mid.attn_1", h)
    h = ae_resnet(w, "encoder.mid.block_2", h)
    return cv(w, "encoder.conv_out", swish(gn(w, "encoder.norm_out", h)))


def ae_decode_raw(cfg, w, z):
    n_levels = len(cfg["channel_multipliers"])
    h = cv(w, "decoder.conv_in", z)
    h = ae_resnet(w, "decoder.mid.block_1", h)
    h = ae_attn(w, "decoder.mid.attn_1", h)
    h = ae_resnet(w, "decoder.mid.block_2", h)
    for i in reversed(range(n_levels)):
        for j in range(cfg["res_blocks_per_level"] + 1):
            h = ae_resnet(w, "decoder.up.%d.block.%d" % (i, j), h)
        if i != 0:
            h = cv(w, "decoder.up.%d.upsample.conv" % i, F.interpolate(h, scale_factor=2.0, mode="nearest"))
    return cv(w, "decoder.conv_out", swish(gn(w, "decoder.norm_out", h)))


def ae_encode(cfg, w, image, seed):
    moments = ae_encode_raw(cfg, w, image)
    mean, logvar = moments.chunk(2, dim=1)
    torch.manual_seed(seed)
    z = mean + torch.exp(0.5 * logvar) * torch.randn(mean.shape)
    return (z - cfg["shift_factor"]) * cfg["scale_factor"]


def ae_decode(cfg, w, latent):
    return ae_decode_raw(cfg, w, latent / cfg["scale_factor"] + cfg["shift_factor"])


# --- T5 ----------------------------------------------------------------------

def t5_weights(cfg, g):
    w = {"shared.weight": rand((cfg["vocab_size"], cfg["d_model"]), 1.0, g)}
    inner = cfg["num_heads"] * cfg["d_kv"]
    d = cfg["d_model"]
    for i in range(cfg["num_layers"]):
        p = "encoder.block.%d.layer." % i
        for part in "qkv":
            w[p + "0.SelfAttention.%s.weight" % part] = rand((inner, d), 1.0 / math.sqrt(d), g)
        w[p + "0.SelfAttention.o.weight"] = rand((d, inner), 1.0 / math.sqrt(inner), g)
        if i == 0:
            w[p + "0.SelfAttention.relative_attention_bias.weight"] = rand(
                (cfg["relative_attention_num_buckets"], cfg["num_heads"]), 1.0, g)
        w[p + "0.layer_norm.weight"] = 1.0 + rand((d,), 0.1, g)
        w[p + "1.DenseReluDense.wi_0.weight"] = rand((cfg["d_ff"], d), 1.0 / math.sqrt(d), g)
        w[p + "1.DenseReluDense.wi_1.weight"] = rand((cfg["d_ff"], d), 1.0 / math.sqrt(d), g)
        w[p + "1.DenseReluDense.wo.weight"] = rand((d, cfg["d_ff"]), 1.0 / math.sqrt(cfg["d_ff"]), g)
        w[p + "1.layer_norm.weight"] = 1.0 + rand((d,), 0.1, g)
    w["encoder.final_layer_norm.weight"] = 1.0 + rand((d,), 0.1, g)
    return w


def t5_bucket(rel, num_buckets, max_distance):
    num_buckets //= 2
    ret = (rel > 0).long() * num_buckets
    n = rel.abs()
    max_exact = num_buckets // 2
    is_small = n < max_exact
    large = max_exact + (torch.log(n.float() / max_exact) / math.log(max_distance / max_exact)
                         * (num_buckets - max_exact)).long()
    large = torch.min(large, torch.full_like(large, num_buckets - 1))
    return ret + torch.where(is_small, n, large)


def t5_norm(x, weight, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight


def t5_forward(cfg, w, ids):
    b, length = ids.shape
    heads, dk, eps = cfg["num_heads"], cfg["d_kv"], cfg["layer_norm_epsilon"]
    x = w["shared.weight"][ids]
    pos = torch.arange(length)
    buckets = t5_bucket(pos[None, :] - pos[:, None], cfg["relative_attention_num_buckets"],
                        cfg["relative_attention_max_distance"])
    bias = w["encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"][buckets]
    bias = bias.permute(2, 0, 1)[None]
    for i in range(cfg["num_layers"]):
        p = "encoder.block.%d.layer." % i
        h = t5_norm(x, w[p + "0.layer_norm.weight"], eps)

        def heads_of(name):
            return F.linear(h, w[p + "0.SelfAttention.%s.weight" % name]).reshape(b, length, heads, dk).transpose(1, 2)

        q, k, v = heads_of("q"), heads_of("k"), heads_of("v")
        a = torch.softmax(q @ k.transpose(-1, -2) + bias, dim=-1) @ v
        a = a.transpose(1, 2).reshape(b, length, heads * dk)
        x = x + F.linear(a, w[p + "0.SelfAttention.o.weight"])
        h = t5_norm(x, w[p + "1.layer_norm.weight"], eps)
        ff = gelu(F.linear(h, w[p + "1.DenseReluDense.wi_0.weight"])) * F.linear(h, w[p + "1.DenseReluDense.wi_1.weight"])
        x = x + F.linear(ff, w[p + "1.DenseReluDense.wo.weight"])
    return t5_norm(x, w["encoder.final_layer_norm.weight"], eps)


# --- the fixture ---------------------------------------------------------------

def generate():
    g = torch.Generator().manual_seed(2024)
    out = {}

    fw = flux_weights(FLUX, g)
    out.update({"flux." + k: v for k, v in fw.items()})
    b, rows, cols, n_txt = 2, 2, 3, 5
    case = {
        "img": rand((b, rows * cols, FLUX["in_channels"]), 1.0, g),
        "img_ids": image_ids(b, rows, cols),
        "txt": rand((b, n_txt, FLUX["context_in_dim"]), 1.0, g),
        "txt_ids": torch.zeros(b, n_txt, 3),
        "timesteps": torch.tensor([0.75, 0.3]),
        "y": rand((b, FLUX["vec_in_dim"]), 1.0, g),
    }
    with torch.no_grad():
        case["out"] = flux_forward(FLUX, fw, case["img"], case["img_ids"], case["txt"], case["txt_ids"],
                                   case["timesteps"], case["y"])
    out.update({"case." + k: v for k, v in case.items()})

    aw = ae_weights(AE, g)
    out.update({"ae." + k: v for k, v in aw.items()})
    image = torch.rand((1, 3, 16, 1004), generator=g) * 2 - 1
    with torch.no_grad():
        latent = ae_encode(AE, aw, image, AE_SEED)
        decoded = ae_decode(AE, aw, latent)
    out["ae_case.image"] = image
    out["ae_case.latent"] = latent
    out["ae_case.decoded"] = decoded

    tw = t5_weights(T5, g)
    out.update({"t5." + k: v for k, v in tw.items()})
    ids = torch.randint(0, T5["vocab_size"], (2, 40), generator=g)
    ids[1, 30:] = 0
    with torch.no_grad():
        out["t5_case.ids"] = ids.to(torch.float32)
        out["t5_case.out"] = t5_forward(T5, tw, ids)
    rel = torch.arange(-300, 301)
    for buckets, distance in ((32, 128), (8, 20)):
        out["t5_buckets.%d_%d" % (buckets, distance)] = t5_bucket(rel, buckets, distance).to(torch.float32)

    vocab, merges = clip_ref.build_vocabulary()
    clip_cfg = dict(CLIP, vocab_size=len(vocab))
    clip = clip_ref.TextModel(clip_cfg, with_projection=False)
    clip_ref.randomize(clip, 5)
    out.update({"clip." + k: v.detach().clone() for k, v in clip.state_dict().items()})

    configs = {"flux": FLUX, "ae": AE, "t5": T5, "clip": clip_cfg}
    metadata = {"configs": json.dumps(configs), "tokenizer": json.dumps(clip_ref.tokenizer_json(vocab, merges))}
    return out, metadata


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: %s OUTPUT.safetensors" % os.path.basename(sys.argv[0]))
    torch.set_num_threads(1)
    tensors, metadata = generate()
    save_safetensors(sys.argv[1], tensors, metadata)

"""Reference values for the autoencoder tests: tiny KL autoencoders with the
diffusers tensor names, random weights, and their encode/decode outputs
computed by python3-torch 1.13.

Each model lives under its own prefix ("base.", "legacy.", ...) in the one
fixture file; the models' configurations and the inputs/outputs of every case
are described in the metadata ("models", "cases", JSON) so the C++ test
replays exactly what was computed here.

    /usr/bin/python3 tools/sdxl/vae_reference.py OUT.safetensors
"""

import json
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reference"))
from common import save_safetensors  # noqa: E402

EPS = 1e-6


# --- a small reference autoencoder over a flat {name: tensor} dict ------------


class Weights:
    """Random weights named like diffusers' AutoencoderKL, made on demand;
    without a generator only their shapes (meta tensors)."""

    def __init__(self, generator):
        self.generator = generator
        self.tensors = {}

    def randn(self, *shape):
        if self.generator is None:
            return torch.empty(shape, device="meta")
        return torch.randn(*shape, generator=self.generator)

    def conv(self, name, cin, cout, k):
        fan_in = cin * k * k
        self.tensors[name + ".weight"] = self.randn(cout, cin, k, k) / fan_in**0.5
        self.tensors[name + ".bias"] = self.randn(cout) * 0.1

    def linear(self, name, cin, cout):
        self.tensors[name + ".weight"] = self.randn(cout, cin) / cin**0.5
        self.tensors[name + ".bias"] = self.randn(cout) * 0.1

    def norm(self, name, c):
        self.tensors[name + ".weight"] = 1.0 + 0.2 * self.randn(c)
        self.tensors[name + ".bias"] = 0.1 * self.randn(c)


def make_resnet(w, name, cin, cout):
    w.norm(name + ".norm1", cin)
    w.conv(name + ".conv1", cin, cout, 3)
    w.norm(name + ".norm2", cout)
    w.conv(name + ".conv2", cout, cout, 3)
    if cin != cout:
        w.conv(name + ".conv_shortcut", cin, cout, 1)


def make_attention(w, name, c):
    w.norm(name + ".group_norm", c)
    for proj in ("to_q", "to_k", "to_v", "to_out.0"):
        w.linear(name + "." + proj, c, c)


def make_mid(w, name, c):
    make_resnet(w, name + ".resnets.0", c, c)
    make_attention(w, name + ".attentions.0", c)
    make_resnet(w, name + ".resnets.1", c, c)


def make_autoencoder(seed, config, in_channels=3, out_channels=3):
    w = Weights(None if seed is None else torch.Generator().manual_seed(seed))
    c = config["block_out_channels"]
    n = len(c)
    latent = config["latent_channels"]
    w.conv("encoder.conv_in", in_channels, c[0], 3)
    for i in range(n):
        cin = c[i - 1] if i > 0 else c[0]
        for j in range(config["layers_per_block"]):
            make_resnet(w, "encoder.down_blocks.%d.resnets.%d" % (i, j), cin if j == 0 else c[i], c[i])
        if i < n - 1:
            w.conv("encoder.down_blocks.%d.downsamplers.0.conv" % i, c[i], c[i], 3)
    make_mid(w, "encoder.mid_block", c[-1])
    w.norm("encoder.conv_norm_out", c[-1])
    w.conv("encoder.conv_out", c[-1], 2 * latent, 3)
    w.conv("decoder.conv_in", latent, c[-1], 3)
    make_mid(w, "decoder.mid_block", c[-1])
    r = list(reversed(c))
    for i in range(n):
        cin = r[i - 1] if i > 0 else r[0]
        for j in range(config["layers_per_block"] + 1):
            make_resnet(w, "decoder.up_blocks.%d.resnets.%d" % (i, j), cin if j == 0 else r[i], r[i])
        if i < n - 1:
            w.conv("decoder.up_blocks.%d.upsamplers.0.conv" % i, r[i], r[i], 3)
    w.norm("decoder.conv_norm_out", c[0])
    w.conv("decoder.conv_out", c[0], out_channels, 3)
    if config["use_quant_conv"]:
        w.conv("quant_conv", 2 * latent, 2 * latent, 1)
    if config["use_post_quant_conv"]:
        w.conv("post_quant_conv", latent, latent, 1)
    return w.tensors


class Reference:
    """diffusers AutoencoderKL forward passes in plain torch functions."""

    def __init__(self, tensors, config):
        self.t = tensors
        self.config = config
        self.groups = config["norm_num_groups"]

    def conv(self, name, x, stride=1, padding=None):
        weight = self.t[name + ".weight"]
        if padding is None:
            padding = weight.shape[-1] // 2
        return F.conv2d(x, weight, self.t[name + ".bias"], stride=stride, padding=padding)

    def norm(self, name, x):
        return F.group_norm(x, self.groups, self.t[name + ".weight"], self.t[name + ".bias"], EPS)

    def resnet(self, name, x):
        h = self.conv(name + ".conv1", F.silu(self.norm(name + ".norm1", x)))
        h = self.conv(name + ".conv2", F.silu(self.norm(name + ".norm2", h)))
        shortcut = self.conv(name + ".conv_shortcut", x) if name + ".conv_shortcut.weight" in self.t else x
        return shortcut + h

    def attention(self, name, x):
        b, c, h, w = x.shape
        hs = self.norm(name + ".group_norm", x).reshape(b, c, h * w).transpose(1, 2)

        def lin(proj, v):
            return F.linear(v, self.t[name + "." + proj + ".weight"], self.t[name + "." + proj + ".bias"])

        q, k, v = lin("to_q", hs), lin("to_k", hs), lin("to_v", hs)
        probs = (q @ k.transpose(1, 2) / c**0.5).softmax(-1)
        out = lin("to_out.0", probs @ v)
        return out.transpose(1, 2).reshape(b, c, h, w) + x

    def mid(self, name, x):
        x = self.resnet(name + ".resnets.0", x)
        x = self.attention(name + ".attentions.0", x)
        return self.resnet(name + ".resnets.1", x)

    def encode(self, image):
        c = self.config["block_out_channels"]
        x = self.conv("encoder.conv_in", image)
        for i in range(len(c)):
            for j in range(self.config["layers_per_block"]):
                x = self.resnet("encoder.down_blocks.%d.resnets.%d" % (i, j), x)
            if i < len(c) - 1:
                x = F.pad(x, (0, 1, 0, 1))
                x = self.conv("encoder.down_blocks.%d.downsamplers.0.conv" % i, x, stride=2, padding=0)
        x = self.mid("encoder.mid_block", x)
        x = self.conv("encoder.conv_out", F.silu(self.norm("encoder.conv_norm_out", x)))
        if self.config["use_quant_conv"]:
            x = self.conv("quant_conv", x)
        mean, logvar = x.chunk(2, dim=1)
        return mean, torch.exp(0.5 * logvar)

    def decode(self, latents):
        c = self.config["block_out_channels"]
        x = self.conv("post_quant_conv", latents) if self.config["use_post_quant_conv"] else latents
        x = self.conv("decoder.conv_in", x)
        x = self.mid("decoder.mid_block", x)
        for i in range(len(c)):
            for j in range(self.config["layers_per_block"] + 1):
                x = self.resnet("decoder.up_blocks.%d.resnets.%d" % (i, j), x)
            if i < len(c) - 1:
                x = F.interpolate(x, scale_factor=2.0, mode="nearest")
                x = self.conv("decoder.up_blocks.%d.upsamplers.0.conv" % i, x)
        return self.conv("decoder.conv_out", F.silu(self.norm("decoder.conv_norm_out", x)))


def legacy_names(tensors):
    """The same weights under the older attention names, the projections
    stored as 1x1 convolutions."""
    renamed = {}
    legacy = {"to_q": "query", "to_k": "key", "to_v": "value", "to_out.0": "proj_attn"}
    for name, value in tensors.items():
        for new, old in legacy.items():
            marker = ".attentions.0.%s." % new
            if marker in name:
                name = name.replace(marker, ".attentions.0.%s." % old)
                if name.endswith(".weight"):
                    value = value.reshape(value.shape[0], value.shape[1], 1, 1)
                break
        renamed[name] = value
    return renamed


# --- the fixture ----------------------------------------------------------------

TINY = {
    "block_out_channels": [32, 64, 64],
    "layers_per_block": 2,
    "latent_channels": 4,
    "norm_num_groups": 8,
    "use_quant_conv": True,
    "use_post_quant_conv": True,
}
SINGLE_LEVEL = {
    "block_out_channels": [16],
    "layers_per_block": 1,
    "latent_channels": 3,
    "norm_num_groups": 4,
    "use_quant_conv": False,
    "use_post_quant_conv": False,
}

# (case, model, kind, input shape): encode takes an image, decode latents.
CASES = [
    ("encode_even", "base", "encode", [1, 3, 32, 32]),
    ("encode_odd", "base", "encode", [2, 3, 30, 22]),
    ("decode_even", "base", "decode", [1, 4, 8, 8]),
    ("decode_odd", "base", "decode", [2, 4, 7, 5]),
    ("legacy_encode", "legacy", "encode", [1, 3, 24, 16]),
    ("legacy_decode", "legacy", "decode", [1, 4, 5, 6]),
    ("single_encode", "single", "encode", [1, 3, 9, 7]),
    ("single_decode", "single", "decode", [1, 3, 9, 7]),
    ("half_encode", "half", "encode", [1, 3, 16, 24]),
    ("half_decode", "half", "decode", [1, 4, 6, 5]),
]

SAMPLE_SEED = 4242

# Layouts whose tensor names and shapes alone go into the fixture (the C++
# test builds models of those shapes in memory): SDXL's own autoencoder, and
# a narrow one with SDXL's four levels for full-size passes.
SDXL = {
    "block_out_channels": [128, 256, 512, 512],
    "layers_per_block": 2,
    "latent_channels": 4,
    "norm_num_groups": 32,
    "use_quant_conv": True,
    "use_post_quant_conv": True,
}

NARROW = {
    "block_out_channels": [4, 4, 8, 8],
    "layers_per_block": 1,
    "latent_channels": 4,
    "norm_num_groups": 2,
    "use_quant_conv": True,
    "use_post_quant_conv": True,
}


def layouts():
    """{layout: {"config", "tensors": {name: shape}}} in the diffusers layout."""
    described = {}
    for name, config in (("sdxl", SDXL), ("narrow", NARROW)):
        tensors = make_autoencoder(None, config)
        described[name] = {
            "config": config,
            "tensors": {key: list(value.shape) for key, value in sorted(tensors.items())},
        }
    return described


def generate():
    base = make_autoencoder(1, TINY)
    half = {name: value.half() for name, value in base.items()}
    models = {
        "base": (base, TINY, base),
        "legacy": (legacy_names(base), TINY, base),
        "single": (make_autoencoder(2, SINGLE_LEVEL), SINGLE_LEVEL, None),
        # Stored in f16; the expected values come from those rounded weights.
        "half": (half, TINY, {name: value.float() for name, value in half.items()}),
    }
    tensors = {}
    for prefix, (stored, _, _) in models.items():
        for name, value in stored.items():
            tensors["%s.%s" % (prefix, name)] = value

    torch.manual_seed(99)
    described = []
    for case, model, kind, shape in CASES:
        stored, config, math_weights = models[model]
        ref = Reference(math_weights if math_weights is not None else stored, config)
        x = torch.rand(shape) * 2.0 - 1.0 if kind == "encode" else torch.randn(shape)
        tensors["case.%s.input" % case] = x
        if kind == "encode":
            mean, std = ref.encode(x)
            tensors["case.%s.mean" % case] = mean
            tensors["case.%s.std" % case] = std
        else:
            tensors["case.%s.image" % case] = ref.decode(x)
        described.append({"case": case, "model": model, "kind": kind})

    # One draw of the distribution: mean + std * randn after manual_seed.
    mean = tensors["case.encode_odd.mean"]
    std = tensors["case.encode_odd.std"]
    torch.manual_seed(SAMPLE_SEED)
    tensors["sample.expected"] = mean + std * torch.randn(mean.shape)

    metadata = {
        "models": json.dumps({name: config for name, (_, config, _) in models.items()}),
        "cases": json.dumps(described),
        "sample_seed": str(SAMPLE_SEED),
        "sample_case": "encode_odd",
        "layouts": json.dumps(layouts()),
        "torch_version": torch.__version__,
    }
    return tensors, metadata


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: vae_reference.py OUTPUT.safetensors")
    torch.set_num_threads(1)
    with torch.no_grad():
        tensors, metadata = generate()
    save_safetensors(sys.argv[1], tensors, metadata)


if __name__ == "__main__":
    main()

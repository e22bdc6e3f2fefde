# tools/sdxl: python3-torch scripts that write the SDXL tests' reference files:
# tiny checkpoints, block and model outputs, and name tables.

"""A tiny SDXL checkpoint and end-to-end reference renders of it.

Writes one safetensors file with:
- four tiny random networks in the diffusers layout of an SDXL checkpoint,
  each under a prefix: "te1." (text_encoder/model.safetensors), "te2."
  (text_encoder_2/model.safetensors, with "text_projection.weight"), "unet."
  (unet/diffusion_pytorch_model.safetensors) and "vae."
  (vae/diffusion_pytorch_model.safetensors); all float32;
- metadata "tokenizer" (the hand-made CLIP tokenizer.json of
  clip_reference.py, used for both encoders), "configs" (JSON with the C++
  field names: "clip", "clip2", "unet", "vae") and "cases" (JSON list of
  renders);
- per case "<name>.image" (u8 [3, H, W], the final picture), "<name>.latents"
  (f32, the latents after the last step) and "<name>.embeddings" (f32, the
  joined prompt embeddings), so a mismatch can be located.

A render here follows the render driver in float32: prompt pieces through
both encoders (the first encoder's pad text for both; it has none, so both
pad with the end token), DDIM with leading spacing and eta 0, seeded noise
(torch.manual_seed then randn), classifier-free guidance when guidance > 1,
then the autoencoder's decode of latents / 0.13025 mapped to bytes.

    /usr/bin/python3 tools/sdxl/tiny_sdxl_fixture.py OUT.safetensors
"""

import json
import math
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
sys.path.insert(0, os.path.join(HERE, "..", "toolkit"))
sys.path.insert(0, HERE)
from common import save_safetensors  # noqa: E402
import clip_reference as clip_ref  # noqa: E402
import scheduler_reference as sched_ref  # noqa: E402
import unet_reference as unet_ref  # noqa: E402
import vae_reference as vae_ref  # noqa: E402

LATENT_SCALE = 0.13025
TRAIN_STEPS = 1000
STEPS_OFFSET = 1


def clip_configs(vocab_size):
    """The two text encoders; different widths and activations so a swap shows.
    The first has no pad text, so both encoders pad with "<|endoftext|>"; the
    second's "!" must be ignored."""
    base = {"vocab_size": vocab_size, "max_position_embeddings": clip_ref.PIECE}
    first = dict(base, pad_with=None, embed_dim=32, intermediate_size=64, num_hidden_layers=2,
                 num_attention_heads=4, projection_dim=32, activation="quick_gelu")
    second = dict(base, pad_with="!", embed_dim=48, intermediate_size=96, num_hidden_layers=2,
                  num_attention_heads=4, projection_dim=40, activation="gelu")
    return first, second


def unet_config(cross_attention_dim):
    """C++ field names; levels like SDXL's (no attention, then attention)."""
    return {
        "blocks": [[32, None, 2], [32, 1, 2], [64, 1, 4]],
        "layers_per_block": 1,
        "center_input_sample": False,
        "flip_sin_to_cos": True,
        "freq_shift": 0.0,
        "downsample_padding": 1,
        "mid_block_scale_factor": 1.0,
        "norm_num_groups": 8,
        "norm_eps": 1e-5,
        "cross_attention_dim": cross_attention_dim,
        "sliced_attention_size": None,
        "use_linear_projection": True,
        "addition_embedding": None,
    }


# Four levels: 8 pixels per latent, like SDXL.
VAE = {
    "block_out_channels": [8, 16, 16, 16],
    "layers_per_block": 1,
    "latent_channels": 4,
    "norm_num_groups": 4,
    "use_quant_conv": True,
    "use_post_quant_conv": True,
}


def cases():
    long_prompt = " ".join(clip_ref.WORDS[i % len(clip_ref.WORDS)] for i in range(90))  # 92 tokens: 2 pieces
    return [
        {"name": "guided", "prompt": "red cat, blue sky", "negative": "dog", "seed": 42, "width": 64, "height": 64,
         "steps": 3, "guidance": 7.5, "scheduler": None},
        {"name": "unguided", "prompt": "owl", "negative": "", "seed": 7, "width": 48, "height": 40,
         "steps": 2, "guidance": 1.0, "scheduler": None},
        {"name": "long_prompt", "prompt": long_prompt, "negative": "ink", "seed": 3, "width": 64, "height": 64,
         "steps": 2, "guidance": 5.0, "scheduler": None},
    ]


class Ddim:
    """DDIM, epsilon prediction, eta 0, scaled-linear betas 0.00085..0.012,
    leading spacing with offset 1; coefficients in float64, applied to
    float32 tensors in the order the C++ step uses."""

    def __init__(self, steps):
        self.alphas = sched_ref.alphas_cumprod(sched_ref.betas("scaled_linear", *sched_ref.DDIM_BETAS))
        self.ratio = TRAIN_STEPS // steps
        self.timesteps = [int(t) for t in sched_ref.timesteps("leading", steps, TRAIN_STEPS, STEPS_OFFSET)]
        self.init_noise_sigma = 1.0

    def step(self, eps, t, sample):
        t = min(t, TRAIN_STEPS - 1)
        prev_t = t - self.ratio if t > self.ratio else 0
        alpha_t, alpha_prev = float(self.alphas[t]), float(self.alphas[prev_t])
        beta_t = 1.0 - alpha_t
        x0 = (sample - eps * math.sqrt(beta_t)) * (1.0 / math.sqrt(alpha_t))
        return x0 * math.sqrt(alpha_prev) + eps * math.sqrt(1.0 - alpha_prev)


def prompt_embeddings(encoders, case, vocab, pad_id):
    guided = case["guidance"] > 1.0
    piece_case = {"prompt": case["prompt"], "negative": case["negative"], "guidance": guided}
    parts = [clip_ref.encode_prompt(model, piece_case, vocab, pad_id) for model in encoders]
    return torch.cat(parts, dim=-1)


def render(case, encoders, unet, vae, vocab, pad_id):
    guided = case["guidance"] > 1.0
    embeddings = prompt_embeddings(encoders, case, vocab, pad_id)
    ddim = Ddim(case["steps"])
    torch.manual_seed(case["seed"])
    shape = (1, 4, case["height"] // 8, case["width"] // 8)
    latents = torch.randn(shape, dtype=torch.float32) * ddim.init_noise_sigma
    for t in ddim.timesteps:
        model_input = torch.cat([latents, latents]) if guided else latents
        eps = unet(model_input, float(t), embeddings)
        if guided:
            u, c = eps.chunk(2)
            eps = u + (c - u) * case["guidance"]
        latents = ddim.step(eps, t, latents)
    picture = vae.decode(latents / LATENT_SCALE)
    picture = picture / 2 + 0.5
    image = (picture.clamp(0.0, 1.0) * 255).to(torch.uint8)[0]
    return embeddings, latents, image


def generate():
    vocab, merges = clip_ref.build_vocabulary()
    first, second = clip_configs(len(vocab))
    tensors = {}

    encoders = []
    for prefix, cfg, seed, projection in (("te1.", first, 301, False), ("te2.", second, 302, True)):
        model = clip_ref.TextModel(cfg, projection)
        clip_ref.randomize(model, seed)
        model.eval()
        encoders.append(model)
        for name, value in model.state_dict().items():
            tensors[prefix + name] = value.detach().clone()

    unet_cfg = unet_config(first["embed_dim"] + second["embed_dim"])
    reference_cfg = dict(unet_cfg, blocks=[tuple(b) for b in unet_cfg["blocks"]], addition=None)
    unet = unet_ref.UNet2DConditionModel(reference_cfg)
    unet_ref.randomize(unet, torch.Generator().manual_seed(303))
    unet.eval()
    tensors.update(unet_ref.state_tensors(unet, "unet."))

    vae_weights = vae_ref.make_autoencoder(304, VAE)
    vae = vae_ref.Reference(vae_weights, VAE)
    for name, value in vae_weights.items():
        tensors["vae." + name] = value

    # The first configuration's pad text, for both encoders.
    pad_id = vocab[first["pad_with"] or clip_ref.EOS]
    table = cases()
    with torch.no_grad():
        for case in table:
            embeddings, latents, image = render(case, encoders, unet, vae, vocab, pad_id)
            tensors[case["name"] + ".embeddings"] = embeddings
            tensors[case["name"] + ".latents"] = latents
            tensors[case["name"] + ".image"] = image

    metadata = {
        "tokenizer": json.dumps(clip_ref.tokenizer_json(vocab, merges)),
        "configs": json.dumps({"clip": first, "clip2": second, "unet": unet_cfg, "vae": VAE}),
        "cases": json.dumps(table),
    }
    return {k: v.contiguous() for k, v in tensors.items()}, metadata


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: tiny_sdxl_fixture.py OUTPUT.safetensors")
    torch.set_num_threads(1)  # same sums in any environment
    tensors, metadata = generate()
    save_safetensors(sys.argv[1], tensors, metadata)


if __name__ == "__main__":
    main()

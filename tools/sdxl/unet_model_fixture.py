"""Fixture of the whole-UNet tests: two tiny configurations with random
weights in the diffusers layout, their inputs and reference outputs.

"linear" (weights under "linear.w."): levels (32, -, 2), (64, depth 1, 4),
  (64, depth 2, 8); 2 layers per block; 8 groups, eps 1e-5; context 32;
  linear projections; SDXL-style added conditioning (time ids at 8 channels,
  pooled width 16, so 16 + 6·8 = 64 inputs); flip_sin_to_cos, shift 0.
  Cases: even 16×16 at t 999, odd 13×11 at t 421, the odd case with down
  and middle residuals. Its weights stored as float16 under "linear_f16.w."
  with the output of those rounded weights ("linear_f16.out_even").
"conv" (weights under "conv.w."): levels (32, depth 1, 4), (48, -, 2),
  (64, -, 4); 1 layer per block; 16 groups, eps 1e-6; context 24; 1×1
  convolution projections; no added conditioning (the file still holds
  add_embedding tensors, which must be ignored); sin first, shift 1;
  downsample padding 0; middle scale 2; centred input. Cases: even 12×12 at
  t 0, odd 9×7 at t 500.

The configurations are written to the metadata as JSON ("configs").
"""

import json
import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
sys.path.insert(0, HERE)
from common import save_safetensors  # noqa: E402
import unet_reference as ref  # noqa: E402

LINEAR = {
    "blocks": [(32, None, 2), (64, 1, 4), (64, 2, 8)],
    "layers_per_block": 2,
    "center_input_sample": False,
    "flip_sin_to_cos": True,
    "freq_shift": 0.0,
    "downsample_padding": 1,
    "mid_block_scale_factor": 1.0,
    "norm_num_groups": 8,
    "norm_eps": 1e-5,
    "cross_attention_dim": 32,
    "use_linear_projection": True,
    "addition": (8, 64),
}

CONV = {
    "blocks": [(32, 1, 4), (48, None, 2), (64, None, 4)],
    "layers_per_block": 1,
    "center_input_sample": True,
    "flip_sin_to_cos": False,
    "freq_shift": 1.0,
    "downsample_padding": 0,
    "mid_block_scale_factor": 2.0,
    "norm_num_groups": 16,
    "norm_eps": 1e-6,
    "cross_attention_dim": 24,
    "use_linear_projection": False,
    "addition": None,
}


def generate():
    torch.set_num_threads(1)
    g = torch.Generator().manual_seed(1234)
    out = {}

    def randn(*shape):
        return torch.randn(shape, generator=g, dtype=torch.float32)

    # --- "linear" ---------------------------------------------------------------------
    model = ref.UNet2DConditionModel(LINEAR)
    ref.randomize(model, g)
    model.eval()
    out.update(ref.state_tensors(model, "linear.w."))
    ctx = randn(2, 5, 32)
    text_embeds = randn(2, 16)
    time_ids = torch.tensor([[1024.0, 1024.0, 0.0, 0.0, 1024.0, 1024.0], [896.0, 1152.0, 16.0, 8.0, 1024.0, 1024.0]])
    even, odd = randn(2, 4, 16, 16), randn(2, 4, 13, 11)
    with torch.no_grad():
        out["linear.ctx"], out["linear.text_embeds"], out["linear.time_ids"] = ctx, text_embeds, time_ids
        out["linear.x_even"], out["linear.x_odd"] = even, odd
        out["linear.out_even"] = model(even, 999, ctx, text_embeds, time_ids)
        out["linear.out_odd"] = model(odd, 421, ctx, text_embeds, time_ids)
        # Residuals shaped like the skip tensors of the odd case.
        skip_shapes = [(2, 32, 13, 11)] * 3 + [(2, 32, 7, 6)] + [(2, 64, 7, 6)] * 2 + [(2, 64, 4, 3)] + \
                      [(2, 64, 4, 3)] * 2
        residuals = [0.5 * randn(*s) for s in skip_shapes]
        mid = 0.5 * randn(2, 64, 4, 3)
        for i, r in enumerate(residuals):
            out["linear.down_residual.%d" % i] = r
        out["linear.mid_residual"] = mid
        out["linear.out_odd_residuals"] = model(odd, 421, ctx, text_embeds, time_ids, residuals, mid)

        # float16-stored weights; the reference runs the rounded values in float32.
        half = ref.state_tensors(model, "linear_f16.w.", torch.float16)
        out.update(half)
        rounded = {k[len("linear_f16.w."):]: v.float() for k, v in half.items()}
        model.load_state_dict(rounded)
        out["linear_f16.out_even"] = model(even, 999, ctx, text_embeds, time_ids)

    # --- "conv" -----------------------------------------------------------------------
    model = ref.UNet2DConditionModel(CONV)
    ref.randomize(model, g)
    model.eval()
    out.update(ref.state_tensors(model, "conv.w."))
    out["conv.w.add_embedding.linear_1.weight"] = randn(128, 2816)  # not covered by the configuration
    ctx = randn(2, 6, 24)
    even, odd = randn(2, 4, 12, 12), randn(2, 4, 9, 7)
    with torch.no_grad():
        out["conv.ctx"], out["conv.x_even"], out["conv.x_odd"] = ctx, even, odd
        out["conv.out_even"] = model(even, 0, ctx)
        out["conv.out_odd"] = model(odd, 500, ctx)

    return {k: v.contiguous() for k, v in out.items()}, {"configs": json.dumps({"linear": LINEAR, "conv": CONV})}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: %s OUTPUT.safetensors" % os.path.basename(sys.argv[0]))
    tensors, metadata = generate()
    save_safetensors(sys.argv[1], tensors, metadata)

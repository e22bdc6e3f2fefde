"""Fixture of the UNet block tests: for each case, random weights in the
diffusers layout under "<case>.w.", its inputs and the reference outputs.

Cases (the C++ test builds the same layers with the same arguments):
  resnet_shortcut   ResnetBlock2D 16 → 32, temb 24, groups 8, eps 1e-5
  resnet_same       ResnetBlock2D 32 → 32, temb 24, groups 4, output scale 2
                    (also "out_no_temb": the same block without time embedding)
  resnet_plain      ResnetBlock2D 32 → 32, no time projection, groups 8
  time_embedding    TimestepEmbedding 32 → 64
  downsample_pad1   Downsample2D 16, padding 1, on 7×7 and 8×5
  downsample_pad0   Downsample2D 16, padding 0, on 7×7 and 8×5
  upsample          Upsample2D 16 on 5×4: doubled and to (9, 7)
  xattn_self        CrossAttention 32, 4 heads of 8, no context
  xattn_cross       CrossAttention 32, context 24, 2 heads of 16
  feed_forward      FeedForward 16 (GeGlu "net.0", linear "net.2")
  transformer_block BasicTransformerBlock 32, 4 heads of 8, context 24
  spatial_linear    SpatialTransformer 32 ch, 4 heads of 8, depth 2, linear projections
  spatial_conv      SpatialTransformer 32 ch, 2 heads of 8 (inner 16), depth 1, 1×1 convolutions
  spatial_depth0    SpatialTransformer 32 ch, depth 0, linear projections
  attn_block_current AttentionBlock 32 ch, one head, to_q/to_k/to_v/to_out.0
  attn_block_legacy  AttentionBlock 32 ch, heads of 8, query/key/value/proj_attn stored
                     as [C, C, 1, 1], rescale 2
  down_block        DownBlock2D 16 → 32, 2 layers, downsampler padding 1, on 9×7
  xattn_down_block  CrossAttnDownBlock2D 32 → 64, 2 layers, 4 heads, depth 1, context 24, no downsampler
  up_block          UpBlock2D skip 16, prev 32, out 32, 3 layers, upsampled to (9, 7)
  xattn_up_block    CrossAttnUpBlock2D skip 32, prev 64, out 64, 3 layers, 4 heads, depth 2, conv projections,
                    doubled
  mid_block         UNetMidBlock2DCrossAttn 64 ch, groups absent (16), 4 heads, depth 2, output scale 1.5
"""

import os
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
sys.path.insert(0, HERE)
from common import fixture_main  # noqa: E402
import unet_reference as ref  # noqa: E402


def generate():
    g = torch.Generator().manual_seed(20240611)
    out = {}

    def randn(*shape):
        return torch.randn(shape, generator=g, dtype=torch.float32)

    def add(case, module, tensors):
        ref.randomize(module, g)
        module.eval()
        out.update(ref.state_tensors(module, case + ".w."))
        with torch.no_grad():
            for name, value in tensors(module).items():
                out[case + "." + name] = value.contiguous()

    # --- residual blocks and embeddings ------------------------------------------
    x16, temb = randn(2, 16, 7, 9), randn(2, 24)
    add("resnet_shortcut", ref.ResnetBlock2D(16, 32, 24, groups=8, eps=1e-5),
        lambda m: {"x": x16, "temb": temb, "out": m(x16, temb)})
    x32 = randn(2, 32, 6, 5)
    add("resnet_same", ref.ResnetBlock2D(32, 32, 24, groups=4, eps=1e-5, output_scale_factor=2.0),
        lambda m: {"x": x32, "temb": temb, "out": m(x32, temb), "out_no_temb": m(x32, None)})
    add("resnet_plain", ref.ResnetBlock2D(32, 32, None, groups=8, eps=1e-6),
        lambda m: {"x": x32, "out": m(x32)})
    features = randn(3, 32)
    add("time_embedding", ref.TimestepEmbedding(32, 64), lambda m: {"x": features, "out": m(features)})

    # --- resamplers ----------------------------------------------------------------
    a, b = randn(1, 16, 7, 7), randn(2, 16, 8, 5)
    for padding in (1, 0):
        add("downsample_pad%d" % padding, ref.Downsample2D(16, padding),
            lambda m: {"x": a, "out": m(a), "x2": b, "out2": m(b)})
    u = randn(2, 16, 5, 4)
    add("upsample", ref.Upsample2D(16), lambda m: {"x": u, "out_double": m(u), "out_sized": m(u, (9, 7))})

    # --- attention layers ------------------------------------------------------------
    tokens, context = randn(2, 10, 32), randn(2, 7, 24)
    add("xattn_self", ref.Attention(32, None, 4, 8), lambda m: {"x": tokens, "out": m(tokens)})
    add("xattn_cross", ref.Attention(32, 24, 2, 16), lambda m: {"x": tokens, "ctx": context, "out": m(tokens, context)})
    t16 = randn(2, 10, 16)
    add("feed_forward", ref.FeedForward(16), lambda m: {"x": t16, "out": m(t16)})
    add("transformer_block", ref.BasicTransformerBlock(32, 4, 8, 24),
        lambda m: {"x": tokens, "ctx": context, "out": m(tokens, context)})
    image = randn(2, 32, 5, 6)
    add("spatial_linear", ref.Transformer2DModel(32, 4, 8, 2, 8, 24, True),
        lambda m: {"x": image, "ctx": context, "out": m(image, context)})
    add("spatial_conv", ref.Transformer2DModel(32, 2, 8, 1, 8, 24, False),
        lambda m: {"x": image, "ctx": context, "out": m(image, context)})
    add("spatial_depth0", ref.Transformer2DModel(32, 4, 8, 0, 8, 24, True),
        lambda m: {"x": image, "out": m(image)})
    attn_in = randn(1, 32, 6, 5)
    add("attn_block_current", ref.AttentionBlock(32, None, 8, 1.0, 1e-6, legacy=False),
        lambda m: {"x": attn_in, "out": m(attn_in)})
    legacy = ref.AttentionBlock(32, 8, 8, 2.0, 1e-6, legacy=True)
    add("attn_block_legacy", legacy, lambda m: {"x": attn_in, "out": m(attn_in)})
    for name in ("query", "key", "value", "proj_attn"):  # stored as 1×1 convolutions
        key = "attn_block_legacy.w.%s.weight" % name
        out[key] = out[key].reshape(32, 32, 1, 1).contiguous()

    # --- down, up and middle blocks ---------------------------------------------------
    d = randn(2, 16, 9, 7)

    def down(m, x, ctx=None):
        y, skips = m(x, temb, ctx)
        result = {"x": x, "temb": temb, "out": y}
        for i, s in enumerate(skips):
            result["skip.%d" % i] = s
        if ctx is not None:
            result["ctx"] = ctx
        return result

    add("down_block", ref.DownBlock2D(16, 32, 24, 2, 1e-5, 8, True, 1), lambda m: down(m, d))
    d32 = randn(2, 32, 5, 4)
    add("xattn_down_block", ref.DownBlock2D(32, 64, 24, 2, 1e-5, 8, False, 1, attention=(4, 1, 24, True)),
        lambda m: down(m, d32, context))

    def up(m, x, skips, size, ctx=None):
        result = {"x": x, "temb": temb, "out": m(x, skips, temb, size, ctx)}
        for i, s in enumerate(skips):
            result["skip.%d" % i] = s
        if ctx is not None:
            result["ctx"] = ctx
        return result

    # Skips in recording order: the block uses the last one first.
    up_x, up_skips = randn(2, 32, 5, 4), [randn(2, 16, 5, 4), randn(2, 32, 5, 4), randn(2, 32, 5, 4)]
    add("up_block", ref.UpBlock2D(16, 32, 32, 24, 3, 1e-5, 8, True), lambda m: up(m, up_x, up_skips, (9, 7)))
    xu, xu_skips = randn(2, 64, 3, 4), [randn(2, 32, 3, 4), randn(2, 64, 3, 4), randn(2, 64, 3, 4)]
    add("xattn_up_block", ref.UpBlock2D(32, 64, 64, 24, 3, 1e-5, 8, True, attention=(4, 2, 24, False)),
        lambda m: up(m, xu, xu_skips, None, context))
    mid_x = randn(2, 64, 3, 5)
    add("mid_block", ref.UNetMidBlock2DCrossAttn(64, 24, 1e-5, None, 4, 1.5, 24, True, 2),
        lambda m: {"x": mid_x, "temb": temb, "ctx": context, "out": m(mid_x, temb, context)})

    # --- timestep features (no weights) -----------------------------------------------
    t = torch.tensor([0.0, 1.0, 500.0, 999.0])
    out["timesteps.t"] = t
    out["timesteps.flip_320"] = ref.timestep_features(t, 320, True, 0.0)
    out["timesteps.plain_5"] = ref.timestep_features(t, 5, False, 1.0)
    return out


if __name__ == "__main__":
    fixture_main(generate)

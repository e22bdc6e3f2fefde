"""A plain torch reference of the SDXL UNet and its blocks, written for tests.

The module tree carries the diffusers tensor names (conv_in, time_embedding,
down_blocks.1.attentions.0.transformer_blocks.0.attn1.to_q, ...), so its
state_dict is a checkpoint the C++ network loads unchanged. The arithmetic
follows the C++ network: every attention runs its score product, softmax and
value product in float32; group norms normalise reduced-precision inputs in
float32 before applying their weight and bias; the timestep features are
computed in float32.

Imported by the fixture scripts (unet_blocks_fixture.py, unet_model_fixture.py)
and by bench/sdxl_unet_bench.py.
"""

import math

import torch
import torch.nn.functional as F
from torch import nn


class GroupNorm(nn.GroupNorm):
    def forward(self, x):
        if x.dtype in (torch.float32, torch.float64):
            return F.group_norm(x, self.num_groups, self.weight, self.bias, self.eps)
        normalised = F.group_norm(x.float(), self.num_groups, None, None, self.eps).to(x.dtype)
        shape = [1, -1] + [1] * (x.dim() - 2)
        return normalised * self.weight.view(shape) + self.bias.view(shape)


def float32_attention(q, k, v, scale):
    """softmax(q · (kᵀ·scale)) · v in float32, returned in q's type."""
    dtype = q.dtype
    scores = torch.matmul(q.float(), k.float().transpose(-1, -2) * scale)
    return torch.matmul(scores.softmax(dim=-1), v.float()).to(dtype)


def timestep_features(t, channels, flip_sin_to_cos, freq_shift):
    half = channels // 2
    exponent = -math.log(10000) * torch.arange(half, dtype=torch.float32) / (half - freq_shift)
    angles = t.float()[:, None] * exponent.exp()[None, :]
    emb = torch.cat([angles.sin(), angles.cos()], dim=-1)
    if flip_sin_to_cos:
        emb = torch.cat([emb[:, half:], emb[:, :half]], dim=-1)
    if channels % 2 == 1:
        emb = F.pad(emb, (0, 1))
    return emb


class Timesteps(nn.Module):
    def __init__(self, channels, flip_sin_to_cos, freq_shift):
        super().__init__()
        self.channels, self.flip, self.shift = channels, flip_sin_to_cos, freq_shift

    def forward(self, t):
        return timestep_features(t, self.channels, self.flip, self.shift)


class TimestepEmbedding(nn.Module):
    def __init__(self, channels, dim):
        super().__init__()
        self.linear_1 = nn.Linear(channels, dim)
        self.linear_2 = nn.Linear(dim, dim)

    def forward(self, x):
        return self.linear_2(F.silu(self.linear_1(x)))


class ResnetBlock2D(nn.Module):
    def __init__(self, in_channels, out_channels=None, temb_channels=None, groups=32, eps=1e-6,
                 output_scale_factor=1.0):
        super().__init__()
        out_channels = out_channels or in_channels
        self.norm1 = GroupNorm(groups, in_channels, eps)
        self.conv1 = nn.Conv2d(in_channels, out_channels, 3, padding=1)
        self.time_emb_proj = nn.Linear(temb_channels, out_channels) if temb_channels else None
        self.norm2 = GroupNorm(groups, out_channels, eps)
        self.conv2 = nn.Conv2d(out_channels, out_channels, 3, padding=1)
        self.conv_shortcut = nn.Conv2d(in_channels, out_channels, 1) if in_channels != out_channels else None
        self.output_scale_factor = output_scale_factor

    def forward(self, x, temb=None):
        h = self.conv1(F.silu(self.norm1(x)))
        if temb is not None and self.time_emb_proj is not None:
            h = h + self.time_emb_proj(F.silu(temb))[:, :, None, None]
        h = self.conv2(F.silu(self.norm2(h)))
        shortcut = self.conv_shortcut(x) if self.conv_shortcut is not None else x
        return (shortcut + h) / self.output_scale_factor


class Downsample2D(nn.Module):
    def __init__(self, channels, padding=1):
        super().__init__()
        self.padding = padding
        self.conv = nn.Conv2d(channels, channels, 3, stride=2, padding=padding)

    def forward(self, x):
        if self.padding == 0:
            x = F.pad(x, (0, 1, 0, 1))
        return self.conv(x)


class Upsample2D(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.conv = nn.Conv2d(channels, channels, 3, padding=1)

    def forward(self, x, size=None):
        if size is None:
            x = F.interpolate(x, scale_factor=2.0, mode="nearest")
        else:
            x = F.interpolate(x, size=size, mode="nearest")
        return self.conv(x)


class Attention(nn.Module):
    def __init__(self, query_dim, context_dim, heads, head_dim):
        super().__init__()
        inner = heads * head_dim
        context_dim = context_dim or query_dim
        self.heads, self.scale = heads, head_dim ** -0.5
        self.to_q = nn.Linear(query_dim, inner, bias=False)
        self.to_k = nn.Linear(context_dim, inner, bias=False)
        self.to_v = nn.Linear(context_dim, inner, bias=False)
        self.to_out = nn.ModuleList([nn.Linear(inner, query_dim), nn.Dropout(0.0)])

    def split_heads(self, x):
        b, t, d = x.shape
        return x.reshape(b, t, self.heads, d // self.heads).transpose(1, 2)

    def forward(self, x, context=None):
        source = x if context is None else context
        q, k, v = self.split_heads(self.to_q(x)), self.split_heads(self.to_k(source)), self.split_heads(self.to_v(source))
        out = float32_attention(q, k, v, self.scale)
        b, h, t, d = out.shape
        return self.to_out[0](out.transpose(1, 2).reshape(b, t, h * d))


class GEGLU(nn.Module):
    def __init__(self, dim_in, dim_out):
        super().__init__()
        self.proj = nn.Linear(dim_in, dim_out * 2)

    def forward(self, x):
        a, b = self.proj(x).chunk(2, dim=-1)
        return a * F.gelu(b, approximate="tanh")


class FeedForward(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.net = nn.ModuleList([GEGLU(dim, 4 * dim), nn.Dropout(0.0), nn.Linear(4 * dim, dim)])

    def forward(self, x):
        return self.net[2](self.net[0](x))


class BasicTransformerBlock(nn.Module):
    def __init__(self, dim, heads, head_dim, context_dim):
        super().__init__()
        self.norm1 = nn.LayerNorm(dim, eps=1e-5)
        self.attn1 = Attention(dim, None, heads, head_dim)
        self.norm2 = nn.LayerNorm(dim, eps=1e-5)
        self.attn2 = Attention(dim, context_dim, heads, head_dim)
        self.norm3 = nn.LayerNorm(dim, eps=1e-5)
        self.ff = FeedForward(dim)

    def forward(self, x, context=None):
        x = self.attn1(self.norm1(x)) + x
        x = self.attn2(self.norm2(x), context) + x
        return self.ff(self.norm3(x)) + x


class Transformer2DModel(nn.Module):
    """The spatial transformer: linear or 1×1 convolution projections."""

    def __init__(self, channels, heads, head_dim, depth, groups, context_dim, linear_projection):
        super().__init__()
        inner = heads * head_dim
        self.linear_projection = linear_projection
        self.norm = GroupNorm(groups, channels, 1e-6)
        if linear_projection:
            self.proj_in, self.proj_out = nn.Linear(channels, inner), nn.Linear(inner, channels)
        else:
            self.proj_in, self.proj_out = nn.Conv2d(channels, inner, 1), nn.Conv2d(inner, channels, 1)
        self.transformer_blocks = nn.ModuleList(
            [BasicTransformerBlock(inner, heads, head_dim, context_dim) for _ in range(depth)])

    def forward(self, x, context=None):
        b, c, h, w = x.shape
        residual = x
        x = self.norm(x)
        if self.linear_projection:
            x = self.proj_in(x.permute(0, 2, 3, 1).reshape(b, h * w, c))
        else:
            x = self.proj_in(x)
            x = x.permute(0, 2, 3, 1).reshape(b, h * w, x.shape[1])
        for block in self.transformer_blocks:
            x = block(x, context)
        if self.linear_projection:
            x = self.proj_out(x).reshape(b, h, w, c).permute(0, 3, 1, 2)
        else:
            x = self.proj_out(x.reshape(b, h, w, x.shape[-1]).permute(0, 3, 1, 2))
        return x + residual


class AttentionBlock(nn.Module):
    """The autoencoder's spatial self-attention; `legacy` selects the names
    query/key/value/proj_attn instead of to_q/to_k/to_v/to_out.0."""

    def __init__(self, channels, head_channels=None, groups=32, rescale=1.0, eps=1e-6, legacy=False):
        super().__init__()
        self.channels, self.rescale, self.legacy = channels, rescale, legacy
        self.heads = channels // (head_channels or channels)
        self.group_norm = GroupNorm(groups, channels, eps)
        if legacy:
            self.query, self.key, self.value = (nn.Linear(channels, channels) for _ in range(3))
            self.proj_attn = nn.Linear(channels, channels)
        else:
            self.to_q, self.to_k, self.to_v = (nn.Linear(channels, channels) for _ in range(3))
            self.to_out = nn.ModuleList([nn.Linear(channels, channels), nn.Dropout(0.0)])

    def projections(self):
        if self.legacy:
            return self.query, self.key, self.value, self.proj_attn
        return self.to_q, self.to_k, self.to_v, self.to_out[0]

    def forward(self, x):
        b, c, h, w = x.shape
        query, key, value, proj = self.projections()
        residual = x
        t = self.group_norm(x).reshape(b, c, h * w).transpose(1, 2)

        def heads(y):
            return y.reshape(b, h * w, self.heads, c // self.heads).transpose(1, 2)

        q, k, v = heads(query(t)), heads(key(t)), heads(value(t))
        s = (c / self.heads) ** -0.25
        out = float32_attention(q.float() * s, k.float(), v.float(), s).to(x.dtype)
        out = out.transpose(1, 2).reshape(b, h * w, c)
        out = proj(out).transpose(-1, -2).reshape(b, c, h, w)
        return (out + residual) / self.rescale


class DownBlock2D(nn.Module):
    def __init__(self, in_channels, out_channels, temb_channels, num_layers, eps, groups, add_downsample, padding,
                 attention=None):
        """attention: None, or (heads, depth, context_dim, linear_projection)."""
        super().__init__()
        self.resnets = nn.ModuleList([
            ResnetBlock2D(in_channels if i == 0 else out_channels, out_channels, temb_channels, groups, eps)
            for i in range(num_layers)])
        if attention is not None:
            heads, depth, context_dim, linear = attention
            self.attentions = nn.ModuleList([
                Transformer2DModel(out_channels, heads, out_channels // heads, depth, groups, context_dim, linear)
                for _ in range(num_layers)])
        else:
            self.attentions = None
        self.downsamplers = nn.ModuleList([Downsample2D(out_channels, padding)]) if add_downsample else None

    def forward(self, x, temb, context=None):
        skips = []
        for i, resnet in enumerate(self.resnets):
            x = resnet(x, temb)
            if self.attentions is not None:
                x = self.attentions[i](x, context)
            skips.append(x)
        if self.downsamplers is not None:
            x = self.downsamplers[0](x)
            skips.append(x)
        return x, skips


class UpBlock2D(nn.Module):
    def __init__(self, in_channels, prev_output_channels, out_channels, temb_channels, num_layers, eps, groups,
                 add_upsample, attention=None):
        super().__init__()
        resnets = []
        for i in range(num_layers):
            skip = in_channels if i == num_layers - 1 else out_channels
            first = prev_output_channels if i == 0 else out_channels
            resnets.append(ResnetBlock2D(first + skip, out_channels, temb_channels, groups, eps))
        self.resnets = nn.ModuleList(resnets)
        if attention is not None:
            heads, depth, context_dim, linear = attention
            self.attentions = nn.ModuleList([
                Transformer2DModel(out_channels, heads, out_channels // heads, depth, groups, context_dim, linear)
                for _ in range(num_layers)])
        else:
            self.attentions = None
        self.upsamplers = nn.ModuleList([Upsample2D(out_channels)]) if add_upsample else None

    def forward(self, x, skips, temb, size=None, context=None):
        skips = list(skips)
        for i, resnet in enumerate(self.resnets):
            x = resnet(torch.cat([x, skips.pop()], dim=1), temb)
            if self.attentions is not None:
                x = self.attentions[i](x, context)
        if self.upsamplers is not None:
            x = self.upsamplers[0](x, size)
        return x


class UNetMidBlock2DCrossAttn(nn.Module):
    def __init__(self, channels, temb_channels, eps, groups, heads, output_scale_factor, context_dim, linear,
                 depth, num_layers=1):
        super().__init__()
        groups = groups if groups is not None else min(channels // 4, 32)
        self.resnets = nn.ModuleList([
            ResnetBlock2D(channels, channels, temb_channels, groups, eps, output_scale_factor)
            for _ in range(num_layers + 1)])
        self.attentions = nn.ModuleList([
            Transformer2DModel(channels, heads, channels // heads, depth, groups, context_dim, linear)
            for _ in range(num_layers)])

    def forward(self, x, temb, context=None):
        x = self.resnets[0](x, temb)
        for attention, resnet in zip(self.attentions, self.resnets[1:]):
            x = resnet(attention(x, context), temb)
        return x


class UNet2DConditionModel(nn.Module):
    """config: dict with the fields of the C++ UNet2DConditionModelConfig;
    "blocks" is a list of (out_channels, transformer_depth or None, num_heads);
    "addition" is None or (addition_time_embed_dim, projection_input_dim)."""

    def __init__(self, config, in_channels=4, out_channels=4):
        super().__init__()
        self.config = c = config
        levels = c["blocks"]
        n = len(levels)
        b, bl = levels[0][0], levels[-1][0]
        temb = 4 * b
        eps, groups, ctx, linear = c["norm_eps"], c["norm_num_groups"], c["cross_attention_dim"], c["use_linear_projection"]
        self.conv_in = nn.Conv2d(in_channels, b, 3, padding=1)
        self.time_proj = Timesteps(b, c["flip_sin_to_cos"], c["freq_shift"])
        self.time_embedding = TimestepEmbedding(b, temb)
        if c.get("addition"):
            dim, inputs = c["addition"]
            self.add_time_proj = Timesteps(dim, c["flip_sin_to_cos"], c["freq_shift"])
            self.add_embedding = TimestepEmbedding(inputs, temb)
        else:
            self.add_time_proj = self.add_embedding = None
        down = []
        for i, (channels, depth, heads) in enumerate(levels):
            prev = levels[i - 1][0] if i > 0 else b
            attention = (heads, depth, ctx, linear) if depth is not None else None
            down.append(DownBlock2D(prev, channels, temb, c["layers_per_block"], eps, groups, i < n - 1,
                                    c["downsample_padding"], attention))
        self.down_blocks = nn.ModuleList(down)
        self.mid_block = UNetMidBlock2DCrossAttn(bl, temb, eps, groups, levels[-1][2], c["mid_block_scale_factor"], ctx,
                                                 linear, levels[-1][1] or 1)
        up = []
        for i in range(n):
            channels, depth, heads = levels[n - 1 - i]
            prev = bl if i == 0 else levels[n - i][0]
            skip = levels[0][0] if i == n - 1 else levels[n - i - 2][0]
            attention = (heads, depth, ctx, linear) if depth is not None else None
            up.append(UpBlock2D(skip, prev, channels, temb, c["layers_per_block"] + 1, eps, groups, i < n - 1,
                                attention))
        self.up_blocks = nn.ModuleList(up)
        self.conv_norm_out = GroupNorm(groups, b, eps)
        self.conv_out = nn.Conv2d(b, out_channels, 3, padding=1)

    def forward(self, latents, timestep, context, text_embeds=None, time_ids=None, down_residuals=None,
                mid_residual=None):
        batch, _, height, width = latents.shape
        n = len(self.down_blocks)
        factor = 2 ** (n - 1)
        explicit = height % factor != 0 or width % factor != 0
        x = latents * 2.0 - 1.0 if self.config["center_input_sample"] else latents
        t = torch.full((batch,), float(timestep), dtype=torch.float32)
        emb = self.time_embedding(self.time_proj(t).to(x.dtype))
        if self.add_embedding is not None:
            time_embeds = self.add_time_proj(time_ids.flatten()).reshape(batch, -1)
            emb = emb + self.add_embedding(torch.cat([text_embeds.to(x.dtype), time_embeds.to(x.dtype)], dim=-1))
        x = self.conv_in(x)
        skips = [x]
        for block in self.down_blocks:
            x, block_skips = block(x, emb, context)
            skips += block_skips
        if down_residuals is not None:
            skips = [s + r for s, r in zip(skips, down_residuals)]
        x = self.mid_block(x, emb, context)
        if mid_residual is not None:
            x = mid_residual + x
        size = None
        for i, block in enumerate(self.up_blocks):
            r = len(block.resnets)
            block_skips, skips = skips[-r:], skips[:-r]
            if i < n - 1 and explicit:
                size = tuple(skips[-1].shape[2:])
            x = block(x, block_skips, emb, size, context)
        return self.conv_out(F.silu(self.conv_norm_out(x)))


def randomize(module, generator, std=1.0):
    """Fills every parameter with seeded normal values: weights scaled by
    1/√fan_in, norm weights near 1 and biases near 0, so activations stay of
    order one and a misplaced norm or bias shows in the output."""
    for name, p in sorted(module.named_parameters()):
        with torch.no_grad():
            noise = torch.randn(p.shape, generator=generator, dtype=torch.float32)
            if p.dim() == 1:
                is_norm = "norm" in name.rsplit(".", 2)[-2] if "." in name else False
                if is_norm and name.endswith("weight"):
                    p.copy_(1.0 + 0.2 * noise)
                else:
                    p.copy_(0.2 * noise)
            else:
                fan_in = p[0].numel()
                p.copy_(std * noise / math.sqrt(fan_in))


def state_tensors(module, prefix, dtype=None):
    """The module's parameters under `prefix.` (optionally converted)."""
    out = {}
    for name, p in module.state_dict().items():
        value = p.detach().clone()
        if dtype is not None:
            value = value.to(dtype)
        out[prefix + name] = value
    return out

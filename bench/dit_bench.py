"""The python3-torch eager anchor of bench_dit: one MMDiT joint block at
SD3.5 Large shapes (width 2432, 38 heads, q/k RMS norms, 4096 image + 333
context tokens, batch 2) and one Z-Image main layer (width 3840, 30 heads,
SwiGLU 10240, 4096 image + 128 caption tokens, batch 1), random bfloat16
weights, written from the public model definitions (the Z-Image layer's
attention through torch's scaled-dot-product attention, as the public
network calls it). Prints the fastest of
two passes after a warm-up pass and the peak resident memory of the process.

torch 1.13 has no fused attention: the score matrix is formed per batch
element and a few heads at a time (products in bfloat16, softmax in
float32), so the anchor's memory is not inflated by a whole-matrix softmax.

    /usr/bin/python3 bench/dit_bench.py [--threads N] [--what mmdit|zimage|all]
"""

import argparse
import resource
import time

import torch
import torch.nn.functional as F


def timed(name, fn, passes=2):
    """The fastest of `passes` passes after a warm-up pass, as bench_dit."""
    fn()
    seconds = float("inf")
    for _ in range(passes):
        start = time.perf_counter()
        fn()
        seconds = min(seconds, time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("%-28s %8.3f s   process peak %.0f MiB" % (name, seconds, peak), flush=True)


def weight(g, out_features, in_features):
    return (torch.randn(out_features, in_features, generator=g) / in_features ** 0.5).to(torch.bfloat16)


def bias(g, n):
    return (torch.randn(n, generator=g) * 0.02).to(torch.bfloat16)


def rms_norm(x, w, eps):
    xf = x.float()
    return (xf * torch.rsqrt(xf.pow(2).mean(-1, keepdim=True) + eps) * w.float()).to(x.dtype)


def attention(q, k, v, heads_at_once=4):
    """q, k, v (B, H, L, d) bfloat16 -> (B, L, H*d)."""
    b, h, n, d = q.shape
    out = torch.empty_like(q)
    scale = d ** -0.5
    for i in range(b):
        for j in range(0, h, heads_at_once):
            s = (q[i, j:j + heads_at_once] @ k[i, j:j + heads_at_once].transpose(-1, -2)).float() * scale
            out[i, j:j + heads_at_once] = torch.softmax(s, dim=-1).to(v.dtype) @ v[i, j:j + heads_at_once]
    return out.transpose(1, 2).reshape(b, n, h * d)


def mmdit(threads):
    D, H, LX, LC, B = 2432, 38, 4096, 333, 2
    d = D // H
    g = torch.Generator().manual_seed(1)

    def stream():
        return dict(ada_w=weight(g, 6 * D, D), ada_b=bias(g, 6 * D), qkv_w=weight(g, 3 * D, D), qkv_b=bias(g, 3 * D),
                    ln_q=torch.ones(d, dtype=torch.bfloat16), ln_k=torch.ones(d, dtype=torch.bfloat16),
                    proj_w=weight(g, D, D), proj_b=bias(g, D), fc1_w=weight(g, 4 * D, D), fc1_b=bias(g, 4 * D),
                    fc2_w=weight(g, D, 4 * D), fc2_b=bias(g, D))

    ctx_w, x_w = stream(), stream()
    context = torch.randn(B, LC, D, generator=g).to(torch.bfloat16)
    x = torch.randn(B, LX, D, generator=g).to(torch.bfloat16)
    c = torch.randn(B, D, generator=g).to(torch.bfloat16)

    def layer_norm(t):
        # As the public model's nn.LayerNorm runs on bfloat16 activations:
        # torch's bfloat16 kernel keeps float32 statistics.
        return F.layer_norm(t, (D,), eps=1e-6)

    def modulate(t, shift, scale):
        return t * (1 + scale.unsqueeze(1)) + shift.unsqueeze(1)

    def pre(w, t):
        m = F.linear(F.silu(c), w["ada_w"], w["ada_b"]).chunk(6, dim=1)
        qkv = F.linear(modulate(layer_norm(t), m[0], m[1]), w["qkv_w"], w["qkv_b"])
        q, k, v = qkv.view(B, t.shape[1], 3, H, d).unbind(2)
        return (rms_norm(q, w["ln_q"], 1e-6), rms_norm(k, w["ln_k"], 1e-6), v), m

    def post(w, t, a, m):
        t = t + m[2].unsqueeze(1) * F.linear(a, w["proj_w"], w["proj_b"])
        h = modulate(layer_norm(t), m[3], m[4])
        mlp = F.linear(F.gelu(F.linear(h, w["fc1_w"], w["fc1_b"]), approximate="tanh"), w["fc2_w"], w["fc2_b"])
        return t + m[5].unsqueeze(1) * mlp

    def block():
        with torch.inference_mode():
            (cq, ck, cv), cm = pre(ctx_w, context)
            (xq, xk, xv), xm = pre(x_w, x)
            q, k, v = (torch.cat([a, b], 1).transpose(1, 2) for a, b in ((cq, xq), (ck, xk), (cv, xv)))
            a = attention(q, k, v)
            return post(ctx_w, context, a[:, :LC], cm), post(x_w, x, a[:, LC:], xm)

    timed("mmdit joint block", block)

    qkv = torch.randn(B, LC + LX, 3, H, d, generator=g).to(torch.bfloat16)

    def joint_attention():
        with torch.inference_mode():
            return attention(*(qkv[:, :, i].transpose(1, 2) for i in range(3)))

    timed("mmdit joint attention", joint_attention)


def zimage(threads):
    D, H, L, ADA = 3840, 30, 4096 + 128, 256
    d = D // H
    hidden = int(D / 3 * 8)
    g = torch.Generator().manual_seed(2)
    w = dict(ada_w=weight(g, 4 * D, ADA), ada_b=bias(g, 4 * D), q=weight(g, D, D), k=weight(g, D, D),
             v=weight(g, D, D), out=weight(g, D, D), w1=weight(g, hidden, D), w2=weight(g, D, hidden),
             w3=weight(g, hidden, D))
    norms = {n: torch.ones(D, dtype=torch.bfloat16) for n in ("an1", "an2", "fn1", "fn2")}
    qk_norm = torch.ones(d, dtype=torch.bfloat16)
    x = torch.randn(1, L, D, generator=g).to(torch.bfloat16)
    adaln = torch.randn(1, ADA, generator=g).to(torch.bfloat16)
    angles = torch.rand(L, d // 2, generator=g) * 6.28
    cos, sin = angles.cos().unsqueeze(1), angles.sin().unsqueeze(1)

    def rotate(t):
        p = t.float().reshape(*t.shape[:-1], -1, 2)
        x0, x1 = p[..., 0], p[..., 1]
        return torch.stack([x0 * cos - x1 * sin, x0 * sin + x1 * cos], -1).reshape(t.shape).to(t.dtype)

    # The public network calls scaled_dot_product_attention; torch 1.13 has
    # it as F._scaled_dot_product_attention (the whole score matrix in
    # bfloat16), faster here than the blocked loop above.
    sdpa = getattr(F, "_scaled_dot_product_attention", None)
    print("z-image anchor attention: %s" % ("F._scaled_dot_product_attention" if sdpa else "blocked loop"), flush=True)

    def sdpa_attention(q, k, v):
        if sdpa is None:
            return attention(q, k, v)
        return sdpa(q, k, v, None, 0.0, False, False)[0].transpose(1, 2).reshape(1, L, D)

    def attn(t):
        q = rms_norm(F.linear(t, w["q"]).view(1, L, H, d), qk_norm, 1e-5)
        k = rms_norm(F.linear(t, w["k"]).view(1, L, H, d), qk_norm, 1e-5)
        v = F.linear(t, w["v"]).view(1, L, H, d)
        a = sdpa_attention(rotate(q).transpose(1, 2), rotate(k).transpose(1, 2), v.transpose(1, 2))
        return F.linear(a, w["out"])

    def block():
        with torch.inference_mode():
            m = F.linear(adaln, w["ada_w"], w["ada_b"]).unsqueeze(1).chunk(4, dim=2)
            scale_msa, gate_msa, scale_mlp, gate_mlp = m[0] + 1, m[1].tanh(), m[2] + 1, m[3].tanh()
            y = x + gate_msa * rms_norm(attn(rms_norm(x, norms["an1"], 1e-5) * scale_msa), norms["an2"], 1e-5)
            h = rms_norm(y, norms["fn1"], 1e-5) * scale_mlp
            ff = F.linear(F.silu(F.linear(h, w["w1"])) * F.linear(h, w["w3"]), w["w2"])
            return y + gate_mlp * rms_norm(ff, norms["fn2"], 1e-5)

    timed("z-image block", block)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--what", default="all", choices=["mmdit", "zimage", "all"])
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    print("python3-torch %s, threads %d" % (torch.__version__, torch.get_num_threads()), flush=True)
    if args.what in ("mmdit", "all"):
        mmdit(args.threads)
    if args.what in ("zimage", "all"):
        zimage(args.threads)


if __name__ == "__main__":
    main()

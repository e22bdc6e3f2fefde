"""bench_sdxl_vae's computation in python3-torch 1.13 eager, for comparison:
one SDXL autoencoder decode of [1, 4, 128, 128] latents (1024x1024 image)
with random weights of the real SDXL shapes, after a small warm-up decode;
the time and the peak resident memory added over the weights.

    /usr/bin/python3 bench/sdxl_vae_bench.py [--threads N] [--latent 128] [--dtype bf16|f32]

Run one element type per process so that each peak stands alone.
"""

import argparse
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "sdxl"))
from vae_reference import SDXL, Reference, make_autoencoder  # noqa: E402

SCALING_FACTOR = 0.13025


def status_kib(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1])
    return -1


def run(dtype, label, latent):
    weights = {name: value.to(dtype) for name, value in make_autoencoder(0, SDXL).items()}
    model = Reference(weights, SDXL)
    torch.manual_seed(1)
    model.decode(torch.randn(1, 4, 16, 16).to(dtype))  # warm-up
    latents = torch.randn(1, 4, latent, latent)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # resets the peak RSS to the current RSS
    baseline = status_kib("VmRSS:")
    start = time.perf_counter()
    image = model.decode((latents / SCALING_FACTOR).to(dtype))
    seconds = time.perf_counter() - start
    print("sdxl_vae_decode/%s latent %dx%d -> image %s: %.2f s, peak RSS growth %.0f MiB, process peak %.0f MiB" % (
        label, latent, latent, list(image.shape), seconds, (status_kib("VmHWM:") - baseline) / 1024.0,
        status_kib("VmHWM:") / 1024.0), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--latent", type=int, default=128)
    parser.add_argument("--dtype", choices=["bf16", "f32"])
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print("python3-torch %s, nproc %d, intra-op threads %d" % (
        torch.__version__, len(os.sched_getaffinity(0)), torch.get_num_threads()), flush=True)
    dtypes = [("bf16", torch.bfloat16), ("f32", torch.float32)]
    if args.dtype:
        dtypes = [d for d in dtypes if d[0] == args.dtype]
    with torch.inference_mode():
        for label, dtype in dtypes:
            run(dtype, label, args.latent)


if __name__ == "__main__":
    main()

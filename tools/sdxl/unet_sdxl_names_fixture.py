"""Fixture of the SDXL weight-layout test: the name and shape of every tensor
of the SDXL UNet (with its added text/time embedding) as the reference module
tree lays them out, written as JSON metadata ("shapes": {name: shape}). The
module is built on torch's meta device, so no weights are allocated.
"""

import json
import os
import sys

import torch
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reference"))
sys.path.insert(0, HERE)
from common import save_safetensors  # noqa: E402
import unet_reference as ref  # noqa: E402

SDXL = {
    "blocks": [(320, None, 5), (640, 2, 10), (1280, 10, 20)],
    "layers_per_block": 2,
    "center_input_sample": False,
    "flip_sin_to_cos": True,
    "freq_shift": 0.0,
    "downsample_padding": 1,
    "mid_block_scale_factor": 1.0,
    "norm_num_groups": 32,
    "norm_eps": 1e-5,
    "cross_attention_dim": 2048,
    "use_linear_projection": True,
    "addition": (256, 2816),
}


def on_meta_device():
    """Makes the torch layers the reference uses allocate on the meta device."""
    for cls in (nn.Linear, nn.Conv2d, nn.GroupNorm, nn.LayerNorm):
        original = cls.__init__

        def init(self, *args, _original=original, **kwargs):
            kwargs.setdefault("device", "meta")
            _original(self, *args, **kwargs)

        cls.__init__ = init


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: %s OUTPUT.safetensors" % os.path.basename(sys.argv[0]))
    on_meta_device()
    model = ref.UNet2DConditionModel(SDXL)
    shapes = {name: list(p.shape) for name, p in model.state_dict().items()}
    save_safetensors(sys.argv[1], {}, {"shapes": json.dumps(shapes, sort_keys=True)})

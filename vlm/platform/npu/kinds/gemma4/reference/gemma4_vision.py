"""Reference of the Gemma 4 vision encoder and projector in numpy (float64).

Written from the published architecture, independently of the runtime's C++
graph kind, and reading the same model file, so that tests can compare the
two. Usage:

  /usr/bin/python3 gemma4_vision.py --model FILE --patches IN --out OUT

IN holds the patches as raw little-endian float16 (patches x patch values, in
the patch layout); OUT receives the features as raw little-endian float32
(tokens x text hidden size).
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nqm  # noqa: E402

# The vision graph's name, from the host's side of the graph contract (the C++
# code declares it in vlm/platform/npu/gemma4_graph_contract.h; this reference
# keeps its own copy so that it stays independent of the code it checks).
GRAPH = "Gemma4VisionModel"


def rms_norm(x, eps, weight=None):
    y = x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)
    return y if weight is None else y * weight


def gelu_tanh(z):
    return 0.5 * z * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (z + 0.044715 * z ** 3)))


class Linear:
    """A clipped linear: clamp(clamp(x, in bounds) @ W.T, out bounds)."""

    def __init__(self, model, prefix):
        self.w = model.weight(prefix + ".linear.weight")
        scalar = lambda n: float(model.weight(prefix + "." + n).reshape(-1)[0])
        self.lo_in, self.hi_in = scalar("input_min"), scalar("input_max")
        self.lo_out, self.hi_out = scalar("output_min"), scalar("output_max")

    def __call__(self, x):
        y = np.clip(x, self.lo_in, self.hi_in) @ self.w.T
        return np.clip(y, self.lo_out, self.hi_out)


def rope_half_split(x, pos, theta):
    """Rotates the last axis of x (2m values): channel j with j + m by pos * f_j."""
    m = x.shape[-1] // 2
    inv_freq = theta ** (-np.arange(0, 2 * m, 2, dtype=np.float64) / (2 * m))
    ang = pos[:, None] * inv_freq[None, :]          # [tokens, m]
    cos = np.concatenate([np.cos(ang)] * 2, axis=-1)[:, None, :]
    sin = np.concatenate([np.sin(ang)] * 2, axis=-1)[:, None, :]
    rotated = np.concatenate([-x[..., m:], x[..., :m]], axis=-1)
    return x * cos + rotated * sin


def encode(model, patches):
    cfg = model.graphs[GRAPH]["config"]
    ps = cfg["patch_size"]
    gw, gh = cfg["image_width"] // ps, cfg["image_height"] // ps
    d, heads, hd = cfg["hidden_size"], cfg["num_attention_heads"], cfg["head_dim"]
    eps, theta, k = cfg["rms_norm_eps"], cfg["rope_theta"], cfg["pooling_kernel_size"]
    n = gw * gh
    px = patches.reshape(n, 3 * ps * ps).astype(np.float64)
    xs = np.arange(n) % gw       # patch column
    ys = np.arange(n) // gw      # patch row

    # Patch embedding: pixels to [-1, 1], projection, learned 2-D positions.
    emb = "vision_tower.patch_embedder."
    h = (2.0 * (px - 0.5)) @ model.weight(emb + "input_proj.weight").T
    table = model.weight(emb + "position_embedding_table")
    h = h + table[0, xs] + table[1, ys]

    half = hd // 2
    for i in range(cfg["num_hidden_layers"]):
        p = f"vision_tower.encoder.layers.{i}."
        w = lambda name: model.weight(p + name)
        # Attention (bidirectional, no scaling: q and k are RMS-normalised).
        a = rms_norm(h, eps, w("input_layernorm.weight"))
        q = Linear(model, p + "self_attn.q_proj")(a).reshape(n, heads, hd)
        kk = Linear(model, p + "self_attn.k_proj")(a).reshape(n, heads, hd)
        v = Linear(model, p + "self_attn.v_proj")(a).reshape(n, heads, hd)
        q = rms_norm(q, eps, w("self_attn.q_norm.weight"))
        kk = rms_norm(kk, eps, w("self_attn.k_norm.weight"))
        v = rms_norm(v, eps)
        # 2-D rope: first half of each head follows x, second half follows y.
        q = np.concatenate([rope_half_split(q[..., :half], xs, theta),
                            rope_half_split(q[..., half:], ys, theta)], axis=-1)
        kk = np.concatenate([rope_half_split(kk[..., :half], xs, theta),
                             rope_half_split(kk[..., half:], ys, theta)], axis=-1)
        out = np.empty_like(q)
        for hh in range(heads):
            s = q[:, hh, :] @ kk[:, hh, :].T
            s = np.exp(s - s.max(axis=1, keepdims=True))
            s /= s.sum(axis=1, keepdims=True)
            out[:, hh, :] = s @ v[:, hh, :]
        o = Linear(model, p + "self_attn.o_proj")(out.reshape(n, heads * hd))
        h = h + rms_norm(o, eps, w("post_attention_layernorm.weight"))
        # Gated gelu-tanh MLP.
        m = rms_norm(h, eps, w("pre_feedforward_layernorm.weight"))
        g = gelu_tanh(Linear(model, p + "mlp.gate_proj")(m)) * Linear(model, p + "mlp.up_proj")(m)
        m = Linear(model, p + "mlp.down_proj")(g)
        h = h + rms_norm(m, eps, w("post_feedforward_layernorm.weight"))

    # k x k average pooling over the patch grid, then the sqrt(hidden) scale.
    grid = h.reshape(gh // k, k, gw // k, k, d)
    pooled = grid.mean(axis=(1, 3)).reshape(-1, d) * np.sqrt(d)
    # Projector: RMS norm without scale, then the linear into the text space.
    pooled = rms_norm(pooled, eps)
    return pooled @ model.weight("embed_vision.embedding_projection.weight").T


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--model", required=True)
    ap.add_argument("--patches", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    model = nqm.ModelFile(args.model)
    patches = np.fromfile(args.patches, dtype="<f2")
    features = encode(model, patches)
    features.astype("<f4").tofile(args.out)


if __name__ == "__main__":
    main()

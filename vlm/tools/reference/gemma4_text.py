"""Reference implementation of the "gemma4_text" graphs in numpy (float64).

Written from the Gemma 4 architecture description and the graph contract,
independently of the C++ kind, to check it: it reads the same model file
(through nqm.py) and computes, for one run, the int16 logits and the new int8
key/value rows the graph must return.

Contract of one run with R rows over a window of W columns:
  hidden [R, H] float, ids [R] int64, positions [R] int32,
  full_mask / sliding_mask [R, W] int16 additive biases (<= -32768 forbids),
  k_caches / v_caches: lists of [W, head_dim] int8, one per K/V layer.
Column c of a layer's attention is cache row c + R for c < W - R, and the
run's own new row c - (W - R) otherwise (the cache rolled left by R with the
run's rows appended). Ids outside the per-layer-embedding table use its row 0.

Run with /usr/bin/python3. As a script it reads a run's inputs from raw
files in a directory and writes the results beside them (see main()).
"""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nqm import ModelFile  # noqa: E402


def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def quantize(x, scale, lo, hi):
    """x / scale rounded half away from zero and saturated; NaN -> 0."""
    q = x / np.float64(scale)
    q = np.where(np.isnan(q), 0.0, q)
    return np.clip(round_half_away(np.clip(q, lo - 1, hi + 1)), lo, hi)


def rms_norm(x, weight, eps):
    y = x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)
    return y if weight is None else y * weight


def gelu_tanh(z):
    return 0.5 * z * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (z + 0.044715 * z ** 3)))


class Rope:
    """Half-split rotary embedding; pairs with a zero frequency pass through."""

    def __init__(self, theta, dim, rotated):
        half = dim // 2
        inv = np.zeros(half, dtype=np.float32)
        j = np.arange(rotated, dtype=np.float64)
        inv[:rotated] = (theta ** (-2.0 * j / dim)).astype(np.float32)
        self.inv_freq = inv
        self.half = half

    def apply(self, x, positions):
        """x [R, ..., dim], positions [R]."""
        angle = positions.astype(np.float32)[:, None] * self.inv_freq[None, :]  # float32
        angle = angle.astype(np.float64)
        cos = np.cos(angle).astype(np.float32).astype(np.float64)
        sin = np.sin(angle).astype(np.float32).astype(np.float64)
        shape = (x.shape[0],) + (1,) * (x.ndim - 2) + (self.half,)
        cos, sin = cos.reshape(shape), sin.reshape(shape)
        a, b = x[..., :self.half], x[..., self.half:]
        return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)


class TextGraph:
    """One graph ("prefill" or "decode") of a text model file."""

    def __init__(self, path, graph):
        self.file = ModelFile(path)
        spec = self.file.graphs[graph]
        c = spec["config"]
        self.c = c
        self.rows = spec["inputs"][0]["dims"][0]
        self.window = spec["inputs"][3]["dims"][1]
        self.layers = c["num_hidden_layers"]
        self.kv_layers = self.layers - c["num_kv_shared_layers"]
        self.full = [t == "full_attention" for t in c["layer_types"]]
        self.eps = float(np.float32(c["rms_norm_eps"]))
        self.sliding_rope = Rope(c["rope_theta_sliding"], c["head_dim"], c["head_dim"] // 2)
        gd = c["global_head_dim"]
        self.full_rope = Rope(c["rope_theta_full"], gd, int(c["partial_rotary_factor_full"] * gd // 2))
        self._cache = {}

    def w(self, name):
        if name not in self._cache:
            self._cache[name] = self.file.weight(name)
        return self._cache[name]

    def head_dim(self, i):
        return self.c["global_head_dim"] if self.full[i] else self.c["head_dim"]

    def source(self, i):
        """The layer whose keys and values layer i reads."""
        if i < self.kv_layers:
            return i
        return max(s for s in range(self.kv_layers) if self.full[s] == self.full[i])

    def run(self, hidden, ids, positions, full_mask, sliding_mask, k_caches, v_caches,
            attend_k=None, attend_v=None):
        """One run. attend_k / attend_v, when given, are the new rows the
        attention reads instead of this run's own (to check the rest of a run
        given another implementation's key/value rows, which may differ by one
        rounding step); the returned rows are always this run's own."""
        c = self.c
        R, W = self.rows, self.window
        H = c["hidden_size"]
        L = self.layers
        P = c["hidden_size_per_layer_input"]
        heads = c["num_attention_heads"]
        x = np.asarray(hidden, dtype=np.float32).astype(np.float64).reshape(R, H)
        ids = np.asarray(ids, dtype=np.int64)
        positions = np.asarray(positions, dtype=np.int32)

        # Per-layer inputs.
        ctx = (x @ self.w("per_layer_model_projection").T) * (H ** -0.5)
        ctx = rms_norm(ctx.reshape(R, L, P), self.w("per_layer_projection_norm"), self.eps)
        table = self.w("embed_tokens_per_layer")
        rows = np.where((ids >= 0) & (ids < table.shape[0]), ids, 0)
        tok = table[rows].reshape(R, L, P) * math.sqrt(P)
        ple = (ctx + tok) * (2.0 ** -0.5)

        k_new, v_new = [], []  # int8-valued float arrays [R, hd]
        for i in range(L):
            n = f"layers.{i}."
            hd = self.head_dim(i)
            rope = self.full_rope if self.full[i] else self.sliding_rope
            h = rms_norm(x, self.w(n + "input_layernorm"), self.eps)
            q = (h @ self.w(n + "self_attn.q_proj").T).reshape(R, heads, hd)
            q = rope.apply(rms_norm(q, self.w(n + "self_attn.q_norm"), self.eps), positions)
            if i < self.kv_layers:
                kk = rms_norm(h @ self.w(n + "self_attn.k_proj").T, self.w(n + "self_attn.k_norm"), self.eps)
                kk = rope.apply(kk, positions)
                vv = rms_norm(h @ self.w(n + "self_attn.v_proj").T, None, self.eps)
                k_new.append(quantize(kk, self.w(n + "self_attn.k_cache_scale")[0], -127, 127))
                v_new.append(quantize(vv, self.w(n + "self_attn.v_cache_scale")[0], -127, 127))
            s = self.source(i)
            ks = self.w(f"layers.{s}.self_attn.k_cache_scale")[0]
            vs = self.w(f"layers.{s}.self_attn.v_cache_scale")[0]
            own_k = k_new[s] if attend_k is None else np.asarray(attend_k[s], dtype=np.float64)
            own_v = v_new[s] if attend_v is None else np.asarray(attend_v[s], dtype=np.float64)
            keys = np.concatenate([np.asarray(k_caches[s], dtype=np.float64)[R:], own_k]) * ks
            values = np.concatenate([np.asarray(v_caches[s], dtype=np.float64)[R:], own_v]) * vs
            mask = np.asarray(full_mask if self.full[i] else sliding_mask, dtype=np.float64).reshape(R, W)
            allowed = mask > -32768.0
            scores = np.einsum("rhd,cd->rhc", q, keys) + mask[:, None, :]
            scores = np.where(allowed[:, None, :], scores, -np.inf)
            top = np.max(scores, axis=-1, keepdims=True)
            top = np.where(np.isfinite(top), top, 0.0)
            p = np.where(allowed[:, None, :], np.exp(scores - top), 0.0)
            total = p.sum(axis=-1, keepdims=True)
            p = np.divide(p, total, out=np.zeros_like(p), where=total > 0)
            attn = np.einsum("rhc,cd->rhd", p, values).reshape(R, heads * hd)
            o = rms_norm(attn @ self.w(n + "self_attn.o_proj").T, self.w(n + "post_attention_layernorm"), self.eps)
            x = x + o

            h = rms_norm(x, self.w(n + "pre_feedforward_layernorm"), self.eps)
            m = gelu_tanh(h @ self.w(n + "mlp.gate_proj").T) * (h @ self.w(n + "mlp.up_proj").T)
            m = rms_norm(m @ self.w(n + "mlp.down_proj").T, self.w(n + "post_feedforward_layernorm"), self.eps)
            x = x + m

            g = gelu_tanh(x @ self.w(n + "per_layer_input_gate").T) * ple[:, i, :]
            g = rms_norm(g @ self.w(n + "per_layer_projection").T, self.w(n + "post_per_layer_input_norm"), self.eps)
            x = (x + g) * self.w(n + "layer_scalar")[0]

        x = rms_norm(x, self.w("norm"), self.eps)
        logits = x @ self.w("embed_tokens").T
        cap = c["final_logit_softcapping"]
        if cap > 0:
            logits = cap * np.tanh(logits / cap)
        scale = float(np.float32(c["logits_scale"]))
        q_logits = quantize(logits, scale, -32768, 32767).astype(np.int16)
        return (q_logits, logits,
                [k.astype(np.int8) for k in k_new], [v.astype(np.int8) for v in v_new])


def main(argv):
    """gemma4_text.py MODEL GRAPH DIR

    DIR holds one run's inputs as raw little-endian arrays: hidden.bin
    (float32 [R, H]), ids.bin (int64 [R]), positions.bin (int32 [R]),
    full_mask.bin and sliding_mask.bin (int16 [R, W]), k_cache_I.bin and
    v_cache_I.bin (int8 [W, head_dim]) for each K/V layer I, and optionally
    k_attend_I.bin and v_attend_I.bin (int8 [R, head_dim]), new rows for the
    attention to read instead of the reference's own. The results are
    written beside them: logits.bin (int16 [R, V]), logits_f.bin (float64
    [R, V], before quantisation), k_new_I.bin and v_new_I.bin (int8 [R, hd]).
    """
    if len(argv) != 4:
        print(main.__doc__, file=sys.stderr)
        return 2
    graph = TextGraph(argv[1], argv[2])
    d = argv[3]
    R, W, H = graph.rows, graph.window, graph.c["hidden_size"]

    def load(name, dtype, shape):
        return np.fromfile(os.path.join(d, name), dtype=dtype).reshape(shape)

    kv = graph.kv_layers
    k_caches = [load(f"k_cache_{i}.bin", np.int8, (W, graph.head_dim(i))) for i in range(kv)]
    v_caches = [load(f"v_cache_{i}.bin", np.int8, (W, graph.head_dim(i))) for i in range(kv)]
    attend_k = attend_v = None
    if os.path.exists(os.path.join(d, "k_attend_0.bin")):
        attend_k = [load(f"k_attend_{i}.bin", np.int8, (R, graph.head_dim(i))) for i in range(kv)]
        attend_v = [load(f"v_attend_{i}.bin", np.int8, (R, graph.head_dim(i))) for i in range(kv)]
    q_logits, logits, k_new, v_new = graph.run(
        load("hidden.bin", np.float32, (R, H)), load("ids.bin", np.int64, (R,)),
        load("positions.bin", np.int32, (R,)), load("full_mask.bin", np.int16, (R, W)),
        load("sliding_mask.bin", np.int16, (R, W)), k_caches, v_caches, attend_k, attend_v)
    q_logits.astype("<i2").tofile(os.path.join(d, "logits.bin"))
    logits.astype("<f8").tofile(os.path.join(d, "logits_f.bin"))
    for i in range(kv):
        k_new[i].tofile(os.path.join(d, f"k_new_{i}.bin"))
        v_new[i].tofile(os.path.join(d, f"v_new_{i}.bin"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

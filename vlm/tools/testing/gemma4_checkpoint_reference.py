"""Greedy generation straight from a Gemma 4 checkpoint, in numpy (float64).

This is the model as the published Hugging Face checkpoint defines it,
following transformers' Gemma 4 modeling code: it reads the checkpoint's own
config.json and safetensors files, in their layout and under their tensor
names, and shares nothing with our model files, our converter or the graph
kinds. The fidelity test runs the service's engine on a converted home and
checks its ids against these.

What it computes, for one prompt with one image:
  vision: patches -> 2*(p - 0.5) -> input_proj + 2-D position table ->
          encoder layers (sandwich norms, 2-D RoPE, clipped linears,
          bidirectional attention) -> 3x3 average pooling * sqrt(hidden) ->
          embed_vision (scale-free RMSNorm, projection);
  text:   embed_tokens * bf16(sqrt(hidden)) with the image rows replaced by
          the soft tokens; per-layer inputs from the padded ids and the merged
          embeddings; decoder layers (sandwich norms, q/k/v norms, RoPE per
          layer type, causal or sliding-window attention, key/value sharing,
          gated GELU MLP, per-layer-input branch, layer scalar); final norm,
          tied head, final soft-cap.
Everything is float64 from the checkpoint's values; nothing is quantised.
The only departure from transformers: a cut-down test checkpoint may have a
per-layer-embedding table shorter than the vocabulary, and ids beyond it use
the pad row (transformers would fail; the published table covers every id).

Usage (run with /usr/bin/python3):
  gemma4_checkpoint_reference.py --checkpoint DIR --ids FILE --image-token ID
      --patches FILE --grid WxH --max-new N --out FILE
    --ids      int64 prompt ids; the positions holding ID take the image's
               soft tokens, in order
    --patches  float16 [H*W, 3*patch*patch], values in [0, 1], patch rows
               outer, each patch (py, px, c) with channel fastest
    --out      JSON {"ids": [...], "gaps": [...]} (gaps: top-two logit gap
               of each step) and OUT.logits: float32 [N, vocab] soft-capped
               logits of each step
"""

import argparse
import json
import math
import os
import struct

import numpy as np


class Checkpoint:
    """The tensors of a safetensors checkpoint (one file or an index of shards)."""

    def __init__(self, directory):
        self.tensors = {}
        index = os.path.join(directory, "model.safetensors.index.json")
        if os.path.exists(index):
            with open(index) as f:
                files = sorted(set(json.load(f)["weight_map"].values()))
        else:
            files = ["model.safetensors"]
        for name in files:
            self._map(os.path.join(directory, name))

    def _map(self, path):
        with open(path, "rb") as f:
            (length,) = struct.unpack("<Q", f.read(8))
            header = json.loads(f.read(length))
        data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + length)
        for name, info in header.items():
            if name == "__metadata__":
                continue
            begin, end = info["data_offsets"]
            self.tensors[name] = (info["dtype"], tuple(info["shape"]), data[begin:end])

    def has(self, name):
        return name in self.tensors

    def get(self, name, rows=None):
        """The tensor as float64; `rows` (a slice or a list of indices) selects rows."""
        dtype, shape, raw = self.tensors[name]
        width = {"BF16": 2, "F16": 2, "F32": 4}[dtype]
        if rows is not None:
            row_bytes = width * int(np.prod(shape[1:]))
            table = raw.reshape(shape[0], row_bytes)
            if isinstance(rows, slice):
                raw = np.ascontiguousarray(table[rows]).reshape(-1)
            else:
                raw = np.ascontiguousarray(table[np.asarray(rows, dtype=np.int64)]).reshape(-1)
            shape = (raw.size // row_bytes,) + shape[1:]
        if dtype == "BF16":
            values = (raw.view(np.uint16).astype(np.uint32) << 16).view(np.float32)
        elif dtype == "F16":
            values = raw.view(np.float16)
        else:
            values = raw.view(np.float32)
        return values.astype(np.float64).reshape(shape)

    def rows(self, name):
        return self.tensors[name][1][0]


def bf16(x):
    """x rounded to bfloat16 (nearest, ties to even), as float64."""
    bits = np.array([x], dtype=np.float32).view(np.uint32)[0]
    bits = (int(bits) + 0x7FFF + ((int(bits) >> 16) & 1)) & 0xFFFF0000
    return float(np.array([bits], dtype=np.uint32).view(np.float32)[0])


def rms_norm(x, weight, eps):
    y = x * np.power(np.mean(x * x, axis=-1, keepdims=True) + eps, -0.5)
    return y if weight is None else y * weight


def gelu_tanh(z):
    return 0.5 * z * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (z + 0.044715 * z ** 3)))


def rotate_half(x):
    half = x.shape[-1] // 2
    return np.concatenate([-x[..., half:], x[..., :half]], axis=-1)


def softmax(scores):
    scores = scores - scores.max(axis=-1, keepdims=True)
    e = np.exp(scores)
    return e / e.sum(axis=-1, keepdims=True)


# ---------------------------------------------------------------- vision


def vision_features(ck, config, patches, grid_w, grid_h):
    vc = config["vision_config"]
    tc = config["text_config"]
    pre = "model.vision_tower."
    hidden = vc["hidden_size"]
    heads = vc["num_attention_heads"]
    head_dim = vc.get("head_dim") or hidden // heads
    eps = vc["rms_norm_eps"]
    clipped = vc.get("use_clipped_linears", False)
    theta = vc["rope_parameters"]["rope_theta"]
    if vc.get("standardize"):
        raise SystemExit("standardize is not part of this reference")

    def linear(x, name):
        w = ck.get(name + ".linear.weight")
        if not clipped:
            return x @ w.T
        lo, hi = float(ck.get(name + ".input_min")), float(ck.get(name + ".input_max"))
        out_lo, out_hi = float(ck.get(name + ".output_min")), float(ck.get(name + ".output_max"))
        return np.clip(np.clip(x, lo, hi) @ w.T, out_lo, out_hi)

    n = grid_w * grid_h
    xs = np.tile(np.arange(grid_w), grid_h)
    ys = np.repeat(np.arange(grid_h), grid_w)
    h = (2.0 * (patches - 0.5)) @ ck.get(pre + "patch_embedder.input_proj.weight").T
    table = ck.get(pre + "patch_embedder.position_embedding_table")
    h = h + table[0, xs] + table[1, ys]

    # 2-D RoPE: the first half of each head turns with x, the second with y,
    # each with the same frequencies over half the head.
    spatial = head_dim // 2
    inv_freq = 1.0 / theta ** (np.arange(0, spatial, 2, dtype=np.float64) / spatial)

    def cos_sin(pos):
        angles = pos[:, None] * inv_freq[None, :]
        emb = np.concatenate([angles, angles], axis=-1)
        return np.cos(emb), np.sin(emb)

    cx, sx = cos_sin(xs.astype(np.float64))
    cy, sy = cos_sin(ys.astype(np.float64))

    def rope2d(t):  # t [n, heads, head_dim]
        a, b = t[..., :spatial], t[..., spatial:]
        a = a * cx[:, None, :] + rotate_half(a) * sx[:, None, :]
        b = b * cy[:, None, :] + rotate_half(b) * sy[:, None, :]
        return np.concatenate([a, b], axis=-1)

    for i in range(vc["num_hidden_layers"]):
        lp = f"{pre}encoder.layers.{i}."
        norm = lambda x, name: rms_norm(x, ck.get(lp + name + ".weight"), eps)  # noqa: E731
        a = norm(h, "input_layernorm")
        q = linear(a, lp + "self_attn.q_proj").reshape(n, heads, head_dim)
        k = linear(a, lp + "self_attn.k_proj").reshape(n, heads, head_dim)
        v = linear(a, lp + "self_attn.v_proj").reshape(n, heads, head_dim)
        q = rope2d(rms_norm(q, ck.get(lp + "self_attn.q_norm.weight"), eps))
        k = rope2d(rms_norm(k, ck.get(lp + "self_attn.k_norm.weight"), eps))
        v = rms_norm(v, None, eps)
        out = np.empty_like(q)
        for head in range(heads):
            p = softmax(q[:, head] @ k[:, head].T)
            out[:, head] = p @ v[:, head]
        a = linear(out.reshape(n, heads * head_dim), lp + "self_attn.o_proj")
        h = h + norm(a, "post_attention_layernorm")
        m = norm(h, "pre_feedforward_layernorm")
        m = linear(gelu_tanh(linear(m, lp + "mlp.gate_proj")) * linear(m, lp + "mlp.up_proj"),
                   lp + "mlp.down_proj")
        h = h + norm(m, "post_feedforward_layernorm")

    k = vc["pooling_kernel_size"]
    out_w, out_h = grid_w // k, grid_h // k
    pooled = np.zeros((out_w * out_h, hidden))
    slots = xs // k + out_w * (ys // k)
    np.add.at(pooled, slots, h)
    pooled = pooled / (k * k) * math.sqrt(hidden)

    projected = rms_norm(pooled, None, vc["rms_norm_eps"])
    features = projected @ ck.get("model.embed_vision.embedding_projection.weight").T
    assert features.shape[1] == tc["hidden_size"]
    return features


# ---------------------------------------------------------------- text


class TextModel:
    def __init__(self, ck, config):
        tc = config["text_config"]
        if tc.get("attention_k_eq_v") or tc.get("enable_moe_block"):
            raise SystemExit("attention_k_eq_v and MoE are not part of this reference")
        self.ck = ck
        self.pre = "model.language_model."
        self.hidden = tc["hidden_size"]
        self.layers = tc["num_hidden_layers"]
        self.heads = tc["num_attention_heads"]
        self.kv_heads = tc["num_key_value_heads"]
        self.types = tc["layer_types"]
        self.eps = tc["rms_norm_eps"]
        self.window = tc["sliding_window"]
        self.ple = tc["hidden_size_per_layer_input"]
        self.softcap = tc.get("final_logit_softcapping")
        self.pad = tc.get("pad_token_id", 0)
        self.head_dims = [tc["global_head_dim"] if t == "full_attention" and tc.get("global_head_dim")
                          else tc["head_dim"] for t in self.types]
        first_shared = self.layers - tc.get("num_kv_shared_layers", 0)
        self.first_shared = first_shared
        # A shared layer reads the last non-shared layer of its own type.
        self.source = []
        for i, t in enumerate(self.types):
            if first_shared > 0 and i >= first_shared:
                self.source.append(max(j for j in range(first_shared) if self.types[j] == t))
            else:
                self.source.append(i)
        self.inv_freq = {t: self._inv_freq(tc, t) for t in set(self.types)}
        self.embed_scale = bf16(math.sqrt(self.hidden))
        self.ple_scale = bf16(math.sqrt(self.ple))
        self.cache_k = {}
        self.cache_v = {}
        self.length = 0
        self.w = {}

    def _inv_freq(self, tc, layer_type):
        params = tc["rope_parameters"][layer_type]
        kind = params.get("rope_type", "default")
        theta = params["rope_theta"]
        if kind == "default":
            dim = tc["head_dim"]
            return 1.0 / theta ** (np.arange(0, dim, 2, dtype=np.float64) / dim)
        if kind == "proportional":
            # Only the first factor * dim / 2 pairs turn, at the frequencies
            # of the whole head; the rest keep zero frequency.
            dim = tc["global_head_dim"] if layer_type == "full_attention" else tc["head_dim"]
            angles = int(params.get("partial_rotary_factor", 1.0) * dim // 2)
            inv = np.zeros(dim // 2)
            inv[:angles] = 1.0 / theta ** (np.arange(0, 2 * angles, 2, dtype=np.float64) / dim)
            return inv
        raise SystemExit(f"rope_type {kind} is not part of this reference")

    def weight(self, name):
        if name not in self.w:
            self.w[name] = self.ck.get(self.pre + name)
        return self.w[name]

    def embed(self, ids, image_token, features):
        """The merged input embeddings and per-layer inputs of `ids`."""
        is_image = ids == image_token
        padded = np.where(is_image, self.pad, ids)
        rows = self.ck.get(self.pre + "embed_tokens.weight", rows=list(padded))
        e = rows * self.embed_scale
        if is_image.any():
            assert features.shape[0] == int(is_image.sum()), "soft tokens and image positions differ"
            e[is_image] = features
        table_rows = self.ck.rows(self.pre + "embed_tokens_per_layer.weight")
        ple_ids = [int(i) if i < table_rows else self.pad for i in padded]
        token_part = self.ck.get(self.pre + "embed_tokens_per_layer.weight", rows=ple_ids)
        token_part = (token_part * self.ple_scale).reshape(len(ids), self.layers, self.ple)
        context = (e @ self.weight("per_layer_model_projection.weight").T) * self.hidden ** -0.5
        context = rms_norm(context.reshape(len(ids), self.layers, self.ple),
                           self.weight("per_layer_projection_norm.weight"), self.eps)
        return e, (context + token_part) * 2.0 ** -0.5

    def rope(self, x, positions, layer_type):  # x [rows, heads, dim]
        angles = positions[:, None] * self.inv_freq[layer_type][None, :]
        emb = np.concatenate([angles, angles], axis=-1)
        return x * np.cos(emb)[:, None, :] + rotate_half(x) * np.sin(emb)[:, None, :]

    def forward(self, e, ple):
        """Runs the rows after the cached ones; returns the last row's hidden state."""
        rows = e.shape[0]
        positions = np.arange(self.length, self.length + rows, dtype=np.float64)
        h = e
        for i in range(self.layers):
            lp = f"layers.{i}."
            t = self.types[i]
            dim = self.head_dims[i]
            norm = lambda x, name: rms_norm(x, self.weight(lp + name + ".weight"), self.eps)  # noqa: E731
            a = norm(h, "input_layernorm")
            q = (a @ self.weight(lp + "self_attn.q_proj.weight").T).reshape(rows, self.heads, dim)
            q = self.rope(rms_norm(q, self.weight(lp + "self_attn.q_norm.weight"), self.eps),
                          positions, t)
            if self.source[i] == i:
                k = (a @ self.weight(lp + "self_attn.k_proj.weight").T).reshape(rows, self.kv_heads, dim)
                v = (a @ self.weight(lp + "self_attn.v_proj.weight").T).reshape(rows, self.kv_heads, dim)
                k = self.rope(rms_norm(k, self.weight(lp + "self_attn.k_norm.weight"), self.eps),
                              positions, t)
                v = rms_norm(v, None, self.eps)
                self.cache_k[i] = np.concatenate([self.cache_k[i], k]) if i in self.cache_k else k
                self.cache_v[i] = np.concatenate([self.cache_v[i], v]) if i in self.cache_v else v
            keys, values = self.cache_k[self.source[i]], self.cache_v[self.source[i]]
            total = keys.shape[0]
            q_pos = np.arange(self.length, self.length + rows)[:, None]
            kv_pos = np.arange(total)[None, :]
            allowed = kv_pos <= q_pos
            if t == "sliding_attention":
                allowed &= kv_pos > q_pos - self.window
            bias = np.where(allowed, 0.0, -np.inf)
            group = self.heads // self.kv_heads
            out = np.empty((rows, self.heads, dim))
            for head in range(self.heads):
                kv = head // group
                p = softmax(q[:, head] @ keys[:, kv].T + bias)
                out[:, head] = p @ values[:, kv]
            a = out.reshape(rows, self.heads * dim) @ self.weight(lp + "self_attn.o_proj.weight").T
            h = h + norm(a, "post_attention_layernorm")
            m = norm(h, "pre_feedforward_layernorm")
            m = gelu_tanh(m @ self.weight(lp + "mlp.gate_proj.weight").T) * (
                m @ self.weight(lp + "mlp.up_proj.weight").T)
            m = m @ self.weight(lp + "mlp.down_proj.weight").T
            h = h + norm(m, "post_feedforward_layernorm")
            g = gelu_tanh(h @ self.weight(lp + "per_layer_input_gate.weight").T) * ple[:, i, :]
            g = g @ self.weight(lp + "per_layer_projection.weight").T
            h = h + norm(g, "post_per_layer_input_norm")
            h = h * self.weight(lp + "layer_scalar")
        self.length += rows
        return rms_norm(h[-1], self.weight("norm.weight"), self.eps)

    def logits(self, last):
        """Soft-capped logits of the tied head, computed in slices of the table."""
        name = self.pre + "embed_tokens.weight"
        dtype, shape, raw = self.ck.tensors[name]
        out = np.empty(shape[0])
        step = 16384
        for begin in range(0, shape[0], step):
            end = min(shape[0], begin + step)
            out[begin:end] = self.ck.get(name, rows=slice(begin, end)) @ last
        if self.softcap:
            out = self.softcap * np.tanh(out / self.softcap)
        return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--ids", required=True)
    parser.add_argument("--image-token", type=int, required=True)
    parser.add_argument("--patches", required=True)
    parser.add_argument("--grid", required=True)
    parser.add_argument("--max-new", type=int, required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    with open(os.path.join(args.checkpoint, "config.json")) as f:
        config = json.load(f)
    ck = Checkpoint(args.checkpoint)
    grid_w, grid_h = (int(v) for v in args.grid.split("x"))
    patches = np.fromfile(args.patches, dtype=np.float16).astype(np.float64)
    patches = patches.reshape(grid_w * grid_h, -1)
    ids = np.fromfile(args.ids, dtype=np.int64)

    features = vision_features(ck, config, patches, grid_w, grid_h)
    model = TextModel(ck, config)
    e, ple = model.embed(ids, args.image_token, features)
    last = model.forward(e, ple)
    generated, gaps, all_logits = [], [], []
    for step in range(args.max_new):
        logits = model.logits(last)
        top = np.argsort(logits)[-2:]
        generated.append(int(top[1]))
        gaps.append(float(logits[top[1]] - logits[top[0]]))
        all_logits.append(logits.astype(np.float32))
        if step + 1 < args.max_new:
            e, ple = model.embed(np.array([top[1]], dtype=np.int64), args.image_token, None)
            last = model.forward(e, ple)
    with open(args.out, "w") as f:
        json.dump({"ids": generated, "gaps": gaps}, f)
    np.stack(all_logits).tofile(args.out + ".logits")


if __name__ == "__main__":
    main()

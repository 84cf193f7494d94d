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

The second half, Sequence and greedy(), runs the same layers over a whole
token sequence the way the architecture describes it (plain causal and
sliding-window attention, no window of columns, no chunks) and generates
greedily, to check the text engine's generation end to end.

Run with /usr/bin/python3. As a script it reads a run's inputs from raw
files in a directory and writes the results beside them (see main()), or,
as "gemma4_text.py generate ...", generates greedily (see generate_main()).
"""

import json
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


def round_int16_rows(x):
    """Rows of x as the stand-in's decode graph multiplies them by int8
    matrices: rounded to int16 steps of max|row| / 32767, computed in float32
    with halves to even. A non-finite value anywhere leaves x as it is."""
    xf = np.asarray(x, dtype=np.float32)
    if not np.all(np.isfinite(xf)):
        return x
    out = np.empty(xf.shape, dtype=np.float64)
    for r in range(xf.shape[0]):
        m = np.max(np.abs(xf[r]))
        inv = np.float32(32767.0) / m if m > 0 else np.float32(0.0)
        out[r] = np.rint(xf[r] * inv).astype(np.float64) * np.float64(m / np.float32(32767.0))
    return out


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

    def __init__(self, path, graph, round_activations=None):
        """round_activations: whether products with int8 matrices see their
        activation rows rounded to int16 first, as the stand-in does for
        graphs of at most 4 rows (the default decides by the graph's rows)."""
        self.file = ModelFile(path)
        spec = self.file.graphs[graph]
        c = spec["config"]
        self.c = c
        self.rows = spec["inputs"][0]["dims"][0]
        self.round_activations = self.rows <= 4 if round_activations is None else round_activations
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

    def linear(self, x, name):
        """x [R, in] times the transposed matrix `name`."""
        if self.round_activations and self.file.blobs[name]["type"] == "i8":
            x = round_int16_rows(x)
        return x @ self.w(name).T

    def head_dim(self, i):
        return self.c["global_head_dim"] if self.full[i] else self.c["head_dim"]

    def source(self, i):
        """The layer whose keys and values layer i reads."""
        if i < self.kv_layers:
            return i
        return max(s for s in range(self.kv_layers) if self.full[s] == self.full[i])

    def per_layer_inputs(self, x, ids):
        """The per-layer inputs [R, layers, P] of rows x [R, H] with ids [R]."""
        c = self.c
        R, H, L, P = x.shape[0], c["hidden_size"], self.layers, c["hidden_size_per_layer_input"]
        ctx = self.linear(x, "per_layer_model_projection") * (H ** -0.5)
        ctx = rms_norm(ctx.reshape(R, L, P), self.w("per_layer_projection_norm"), self.eps)
        table = self.w("embed_tokens_per_layer")
        rows = np.where((ids >= 0) & (ids < table.shape[0]), ids, 0)
        tok = table[rows].reshape(R, L, P) * math.sqrt(P)
        return (ctx + tok) * (2.0 ** -0.5)

    def layer(self, i, x, ple, positions, attention):
        """Decoder layer i over rows x [R, H]. attention(i, q, k_new, v_new)
        returns the attention output [R, heads, hd] for queries q; k_new and
        v_new are this layer's new key and value rows as int8 values (None
        for a layer that keeps none)."""
        R = x.shape[0]
        n = f"layers.{i}."
        hd = self.head_dim(i)
        rope = self.full_rope if self.full[i] else self.sliding_rope
        h = rms_norm(x, self.w(n + "input_layernorm"), self.eps)
        q = self.linear(h, n + "self_attn.q_proj").reshape(R, self.c["num_attention_heads"], hd)
        q = rope.apply(rms_norm(q, self.w(n + "self_attn.q_norm"), self.eps), positions)
        k_new = v_new = None
        if i < self.kv_layers:
            kk = rms_norm(self.linear(h, n + "self_attn.k_proj"), self.w(n + "self_attn.k_norm"), self.eps)
            kk = rope.apply(kk, positions)
            vv = rms_norm(self.linear(h, n + "self_attn.v_proj"), None, self.eps)
            k_new = quantize(kk, self.kv_scales(i)[0], -127, 127)
            v_new = quantize(vv, self.kv_scales(i)[1], -127, 127)
        attn = attention(i, q, k_new, v_new).reshape(R, -1)
        o = rms_norm(self.linear(attn, n + "self_attn.o_proj"), self.w(n + "post_attention_layernorm"), self.eps)
        x = x + o

        h = rms_norm(x, self.w(n + "pre_feedforward_layernorm"), self.eps)
        m = gelu_tanh(self.linear(h, n + "mlp.gate_proj")) * self.linear(h, n + "mlp.up_proj")
        m = rms_norm(self.linear(m, n + "mlp.down_proj"), self.w(n + "post_feedforward_layernorm"), self.eps)
        x = x + m

        g = gelu_tanh(self.linear(x, n + "per_layer_input_gate")) * ple[:, i, :]
        g = rms_norm(self.linear(g, n + "per_layer_projection"), self.w(n + "post_per_layer_input_norm"), self.eps)
        return (x + g) * self.w(n + "layer_scalar")[0]

    def kv_scales(self, s):
        """The key and value dequantisation scales of K/V layer s."""
        return (self.w(f"layers.{s}.self_attn.k_cache_scale")[0],
                self.w(f"layers.{s}.self_attn.v_cache_scale")[0])

    def logits(self, x):
        """Final norm, tied head and soft-cap: (int16 logits, float logits)."""
        x = rms_norm(x, self.w("norm"), self.eps)
        logits = self.linear(x, "embed_tokens")
        cap = self.c["final_logit_softcapping"]
        if cap > 0:
            logits = cap * np.tanh(logits / cap)
        scale = float(np.float32(self.c["logits_scale"]))
        return quantize(logits, scale, -32768, 32767).astype(np.int16), logits

    def run(self, hidden, ids, positions, full_mask, sliding_mask, k_caches, v_caches,
            attend_k=None, attend_v=None):
        """One run. attend_k / attend_v, when given, are the new rows the
        attention reads instead of this run's own (to check the rest of a run
        given another implementation's key/value rows, which may differ by one
        rounding step); the returned rows are always this run's own."""
        R, W, H = self.rows, self.window, self.c["hidden_size"]
        x = np.asarray(hidden, dtype=np.float32).astype(np.float64).reshape(R, H)
        ids = np.asarray(ids, dtype=np.int64)
        positions = np.asarray(positions, dtype=np.int32)
        ple = self.per_layer_inputs(x, ids)
        k_new, v_new = [], []  # int8-valued float arrays [R, hd]

        def attention(i, q, kk, vv):
            if kk is not None:
                k_new.append(kk)
                v_new.append(vv)
            s = self.source(i)
            ks, vs = self.kv_scales(s)
            own_k = k_new[s] if attend_k is None else np.asarray(attend_k[s], dtype=np.float64)
            own_v = v_new[s] if attend_v is None else np.asarray(attend_v[s], dtype=np.float64)
            keys = np.concatenate([np.asarray(k_caches[s], dtype=np.float64)[R:], own_k]) * ks
            values = np.concatenate([np.asarray(v_caches[s], dtype=np.float64)[R:], own_v]) * vs
            mask = np.asarray(full_mask if self.full[i] else sliding_mask, dtype=np.float64).reshape(R, W)
            return attend(q, keys, values, mask, mask > -32768.0)

        for i in range(self.layers):
            x = self.layer(i, x, ple, positions, attention)
        q_logits, logits = self.logits(x)
        return (q_logits, logits,
                [k.astype(np.int8) for k in k_new], [v.astype(np.int8) for v in v_new])


def attend(q, keys, values, bias, allowed):
    """Softmax attention of queries q [R, heads, hd] over keys and values
    [C, hd] with additive bias [R, C]; columns not allowed get no weight (a
    row allowed nothing gives zeros)."""
    scores = np.einsum("rhd,cd->rhc", q, keys) + bias[:, None, :]
    scores = np.where(allowed[:, None, :], scores, -np.inf)
    top = np.max(scores, axis=-1, keepdims=True)
    top = np.where(np.isfinite(top), top, 0.0)
    p = np.where(allowed[:, None, :], np.exp(scores - top), 0.0)
    total = p.sum(axis=-1, keepdims=True)
    p = np.divide(p, total, out=np.zeros_like(p), where=total > 0)
    return np.einsum("rhc,cd->rhd", p, values)


# The host's side of the graph contract. The C++ code declares these numbers
# once, in vlm/platform/npu/gemma4_graph_contract.h; this reference keeps its
# own copies so that it stays independent of the code it checks.
IMAGE_TOKEN = 249560   # the prompt's image placeholder id
END_IDS = (1, 106)     # generation stops after either
SLIDING_WINDOW = 512   # a sliding layer's query sees itself and the 511 before
HOST_VOCAB = 262144    # rows of the host's token embedding table


class Sequence:
    """One token sequence run through the decoder as a whole, the way the
    architecture describes it: every position attends to every earlier
    position and itself (full layers) or to itself and the 511 before it
    (sliding layers), with keys and values through the int8 round trip, and
    nothing else: no window of columns, no chunks, no rolling.

    Rows can be added in steps (the prompt, then each generated token);
    because attention is causal, adding rows never changes earlier ones, so
    this is the same computation as running the finished sequence at once.
    """

    def __init__(self, graph, embeddings_path, given_kv=None):
        """given_kv, when not None, is (keys, values): per K/V layer, int8
        rows of the first positions that attention reads instead of the rows
        this reference computes (which are kept in own_keys / own_values for
        comparison). Another implementation's rows may differ from these by
        one rounding step, and such a step would otherwise change every later
        layer and position; with its rows given, what is compared is the rest
        of the computation."""
        self.g = graph
        H = graph.c["hidden_size"]
        size = os.path.getsize(embeddings_path)
        dtype = np.float16 if size == HOST_VOCAB * H * 2 else np.float32
        self.table = np.memmap(embeddings_path, dtype=dtype, mode="r").reshape(-1, H)
        kv = graph.kv_layers
        self.own_keys = [np.zeros((0, graph.head_dim(s))) for s in range(kv)]
        self.own_values = [np.zeros((0, graph.head_dim(s))) for s in range(kv)]
        self.given = given_kv
        self.keys, self.values = list(self.own_keys), list(self.own_values)
        self.ids = []

    def embed(self, ids):
        """Input hidden states of ids: the host table's rows, id 0 for the
        image placeholder."""
        ids = np.where(np.asarray(ids) == IMAGE_TOKEN, 0, ids)
        return self.table[ids].astype(np.float32).astype(np.float64)

    def extend(self, ids, hidden=None):
        """Adds ids (with their input hidden states, by default their
        embeddings) at the next positions; returns the last row's int16 and
        float logits."""
        g = self.g
        start = len(self.ids)
        ids = np.asarray(ids, dtype=np.int64)
        x = self.embed(ids) if hidden is None else np.asarray(hidden, dtype=np.float64)
        positions = np.arange(start, start + len(ids), dtype=np.int32)
        self.ids.extend(int(i) for i in ids)
        ple = g.per_layer_inputs(x, np.where(ids == IMAGE_TOKEN, 0, ids))
        cols = np.arange(start + len(ids))

        def attention(i, q, kk, vv):
            if kk is not None:
                self.own_keys[i] = np.concatenate([self.own_keys[i], kk])
                self.own_values[i] = np.concatenate([self.own_values[i], vv])
                self.keys[i], self.values[i] = self.own_keys[i], self.own_values[i]
                if self.given is not None:
                    n = min(len(self.own_keys[i]), len(self.given[0][i]))
                    self.keys[i] = np.concatenate([self.given[0][i][:n], self.own_keys[i][n:]])
                    self.values[i] = np.concatenate([self.given[1][i][:n], self.own_values[i][n:]])
            s = g.source(i)
            ks, vs = g.kv_scales(s)
            allowed = cols[None, :] <= positions[:, None]
            if not g.full[i]:
                allowed &= cols[None, :] > positions[:, None] - SLIDING_WINDOW
            bias = np.zeros(allowed.shape)
            return attend(q, self.keys[s] * ks, self.values[s] * vs, bias, allowed)

        for i in range(g.layers):
            x = g.layer(i, x, ple, positions, attention)
        q_logits, logits = g.logits(x[-1:])
        return q_logits[0], logits[0]


def prompt_hidden(seq, ids, features):
    """The prompt's input hidden states: embeddings, with every run of image
    placeholders replaced by the image's feature rows."""
    hidden = seq.embed(ids)
    ids = np.asarray(ids)
    r = 0
    while r < len(ids):
        if ids[r] != IMAGE_TOKEN:
            r += 1
            continue
        end = r
        while end < len(ids) and ids[end] == IMAGE_TOKEN:
            end += 1
        if end - r != features.shape[0]:
            raise ValueError(f"image placeholder run of {end - r}, features have {features.shape[0]} rows")
        hidden[r:end] = features
        r = end
    return hidden


def greedy(model, embeddings, ids, max_new, features=None, recompute=False, forced=None,
           given_kv=None):
    """Greedy generation after the prompt ids: the id of the largest int16
    logit (the lowest on ties) until an end id or max_new ids. Returns the
    ids, for each the gap between the two largest float logits, and each
    step's int16 logits. With `forced`, those ids are fed instead of the
    reference's own choices (the logits of each step are then the
    reference's for the forced history). given_kv: see Sequence. The last
    value returned is the Sequence itself."""
    # Whole-sequence mode: prompts and generated ids alike are multiplied in
    # float64, whichever graph the engine ran them through.
    graph = TextGraph(model, "decode", round_activations=False)
    seq = Sequence(graph, embeddings, given_kv)
    hidden = None if features is None else prompt_hidden(seq, ids, features)
    q, f = seq.extend(ids, hidden)
    out, gaps, logits = [], [], []
    while True:
        token = int(np.argmax(q))
        top2 = np.sort(f)[-2:]
        out.append(token)
        gaps.append(float(top2[1] - top2[0]))
        logits.append(q)
        fed = token if forced is None else int(forced[len(out) - 1])
        if forced is not None and len(out) == len(forced):
            return out, gaps, logits, seq
        if forced is None and (token in END_IDS or len(out) == max_new):
            return out, gaps, logits, seq
        if recompute:
            # The literal definition: the whole sequence from scratch.
            again = Sequence(graph, embeddings, given_kv)
            full = list(ids) + (out[:-1] + [fed] if forced is None else list(forced[:len(out)]))
            h = again.embed(full)
            if hidden is not None:
                h[:len(ids)] = hidden
            q, f = again.extend(full, h)
            seq = again
        else:
            q, f = seq.extend([fed])


def generate_main(argv):
    """gemma4_text.py generate MODEL EMBEDDINGS IDS MAX_NEW OUT [FEATURES]
                             [--kv=DIR] [--forced=FILE] [--recompute]

    Greedy generation by the whole-sequence reference (class Sequence).
    IDS holds the prompt ids (int64), FEATURES the image features (float32
    [tokens, hidden]) written over each run of placeholders. OUT receives a
    JSON object {"ids": [...], "gaps": [...]}: the generated ids (an end id
    included) and the gap between the two largest logits at each step, and
    OUT.logits each step's int16 logits.

    --kv=DIR: DIR holds k_I.bin and v_I.bin (int8 [positions, head_dim] per
    K/V layer I), key and value rows that attention reads instead of the
    reference's own for those positions (see Sequence); OUT then also holds
    "kv_max_diff", the largest difference between those rows and the
    reference's own, and "kv_rows", how many positions were given.
    --forced=FILE: feed these ids (int64) instead of the reference's choices.
    --recompute: run the whole sequence from scratch for every new id.
    """
    recompute = "--recompute" in argv
    forced_path = kv_dir = None
    args = []
    for a in argv:
        if a.startswith("--forced="):
            forced_path = a[len("--forced="):]
        elif a.startswith("--kv="):
            kv_dir = a[len("--kv="):]
        elif a != "--recompute":
            args.append(a)
    if len(args) not in (6, 7):
        print(generate_main.__doc__, file=sys.stderr)
        return 2
    model, embeddings, ids_path, max_new, out_path = args[1:6]
    ids = np.fromfile(ids_path, dtype="<i8")
    features = None
    if len(args) == 7:
        H = TextGraph(model, "decode").c["hidden_size"]
        features = np.fromfile(args[6], dtype="<f4").astype(np.float64).reshape(-1, H)
    forced = None if forced_path is None else np.fromfile(forced_path, dtype="<i8")
    given = None
    if kv_dir is not None:
        graph = TextGraph(model, "decode")
        given = tuple([np.fromfile(os.path.join(kv_dir, f"{kind}_{s}.bin"), dtype=np.int8)
                       .astype(np.float64).reshape(-1, graph.head_dim(s))
                       for s in range(graph.kv_layers)] for kind in ("k", "v"))
    out, gaps, logits, seq = greedy(model, embeddings, ids, int(max_new), features, recompute,
                                    forced, given)
    result = {"ids": out, "gaps": gaps}
    if given is not None:
        # The largest difference between the given rows and this reference's
        # own, over every layer, position and element.
        diff = 0.0
        for own, giv in ((seq.own_keys, given[0]), (seq.own_values, given[1])):
            for s in range(len(own)):
                n = min(len(own[s]), len(giv[s]))
                if n:
                    diff = max(diff, float(np.max(np.abs(own[s][:n] - giv[s][:n]))))
        result["kv_max_diff"] = diff
        result["kv_rows"] = min(len(k) for k in given[0])
    with open(out_path, "w") as f:
        json.dump(result, f)
    np.asarray(logits, dtype="<i2").tofile(out_path + ".logits")
    return 0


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
    if len(sys.argv) > 1 and sys.argv[1] == "generate":
        sys.exit(generate_main(sys.argv[1:]))
    sys.exit(main(sys.argv))

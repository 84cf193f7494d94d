#!/usr/bin/python3
"""Writes a random Gemma 4 checkpoint in the published Hugging Face layout.

The directory holds what the published instruction-tuned E2B release holds and
what `gemma4_model_tool convert` reads: config.json (Gemma4ForConditionalGeneration,
with text, vision and audio sub-configurations), model.safetensors (bfloat16,
the published tensor names, the audio tower's tensors included so that a
reader must skip them), tokenizer.json and tokenizer_config.json (copied from
the tokenizer directory given, by default the tests' fixture).

Presets:
  tiny  for tests: the sizes the service's graphs fix (hidden 1536, vocabulary
        262144, per-layer input 256, 15 key/value layers of head size 256 and
        512) with everything else cut down: 20 layers (the last 5 share keys
        and values, both attention types among them), 2 query heads, MLP
        width 64 (128 in the shared layers), a per-layer embedding table of
        4096 ids, 2 vision layers of width 64. About 0.9 GB, nearly all of it
        the 262144 x 1536 embedding table.
  e2b   the published shapes (about 10 GB), for the conversion benchmark.
        Written tensor by tensor in bounded memory; write it to a temporary
        directory, never into the source tree.

The values are random but shaped like a trained model's where the output
depends on it: embedding rows of unequal length and a strong final norm give
the top logits clear gaps, so two implementations that agree on the greedy
ids agree for a reason.

Python 3 with numpy only; safetensors is written by hand (an 8-byte
little-endian header length, the JSON header, then the tensors' bytes).
"""

import argparse
import json
import math
import os
import shutil
import struct
import sys

import numpy as np

HIDDEN = 1536
VOCAB = 262144
PER_LAYER = 256
SLIDING_HEAD = 256
FULL_HEAD = 512

PRESETS = {
    "tiny": dict(layers=20, shared=5, heads=2, intermediate=64, ple_vocab=4096,
                 v_layers=2, v_hidden=64, v_heads=2, v_head=32, v_intermediate=128,
                 v_positions=64, audio_hidden=64),
    "e2b": dict(layers=35, shared=20, heads=8, intermediate=6144, ple_vocab=VOCAB,
                v_layers=16, v_hidden=768, v_heads=12, v_head=64, v_intermediate=3072,
                v_positions=10240, audio_hidden=1024),
}


def layer_types(n):
    return ["full_attention" if i % 5 == 4 else "sliding_attention" for i in range(n)]


def make_config(p):
    text = {
        "model_type": "gemma4_text",
        "hidden_size": HIDDEN,
        "num_hidden_layers": p["layers"],
        "num_attention_heads": p["heads"],
        "num_key_value_heads": 1,
        "num_global_key_value_heads": None,
        "head_dim": SLIDING_HEAD,
        "global_head_dim": FULL_HEAD,
        "intermediate_size": p["intermediate"],
        "use_double_wide_mlp": True,
        "num_kv_shared_layers": p["shared"],
        "layer_types": layer_types(p["layers"]),
        "sliding_window": 512,
        "rope_parameters": {
            "sliding_attention": {"rope_type": "default", "rope_theta": 10000.0},
            "full_attention": {"rope_type": "proportional", "partial_rotary_factor": 0.25,
                               "rope_theta": 1000000.0},
        },
        "rms_norm_eps": 1e-06,
        "vocab_size": VOCAB,
        "vocab_size_per_layer_input": p["ple_vocab"],
        "hidden_size_per_layer_input": PER_LAYER,
        "hidden_activation": "gelu_pytorch_tanh",
        "final_logit_softcapping": 30.0,
        "attention_k_eq_v": False,
        "enable_moe_block": False,
        "use_bidirectional_attention": None,
        "tie_word_embeddings": True,
        "max_position_embeddings": 131072,
        "pad_token_id": 0,
        "bos_token_id": 2,
        "eos_token_id": 1,
        "attention_bias": False,
        "attention_dropout": 0.0,
        "dtype": "bfloat16",
    }
    vision = {
        "model_type": "gemma4_vision",
        "hidden_size": p["v_hidden"],
        "intermediate_size": p["v_intermediate"],
        "num_hidden_layers": p["v_layers"],
        "num_attention_heads": p["v_heads"],
        "num_key_value_heads": p["v_heads"],
        "head_dim": p["v_head"],
        "hidden_activation": "gelu_pytorch_tanh",
        "rms_norm_eps": 1e-06,
        "patch_size": 16,
        "pooling_kernel_size": 3,
        "position_embedding_size": p["v_positions"],
        "rope_parameters": {"rope_type": "default", "rope_theta": 100.0},
        "use_clipped_linears": True,
        "standardize": False,
        "dtype": "bfloat16",
    }
    audio = {"model_type": "gemma4_audio", "hidden_size": p["audio_hidden"],
             "num_hidden_layers": 1, "output_proj_dims": HIDDEN}
    return {
        "architectures": ["Gemma4ForConditionalGeneration"],
        "model_type": "gemma4",
        "text_config": text,
        "vision_config": vision,
        "audio_config": audio,
        "boi_token_id": 255999,
        "eoi_token_id": 258882,
        "image_token_id": 258880,
        "video_token_id": 258884,
        "boa_token_id": 256000,
        "eoa_token_index": 258883,
        "audio_token_id": 258881,
        "eos_token_id": [1, 106],
        "pad_token_id": 0,
        "bos_token_id": 2,
        "vision_soft_tokens_per_image": 280,
        "tie_word_embeddings": True,
        "dtype": "bfloat16",
    }


class Values:
    """How a tensor's values are drawn: center + std * N(0, 1), optionally
    with each row scaled by its own factor (log-normal, sigma row_sigma)."""

    def __init__(self, std, center=0.0, row_sigma=0.0):
        self.std, self.center, self.row_sigma = std, center, row_sigma


def tensor_list(p):
    """(name, shape, Values) in the order they are written."""
    t = []
    lm = "model.language_model."
    lp = p["layers"] * PER_LAYER
    inv_h = 1.0 / math.sqrt(HIDDEN)
    # Rows of unequal length (log-normal factors) give the tied LM head's top
    # logits gaps well above rounding noise.
    t.append((lm + "embed_tokens.weight", (VOCAB, HIDDEN), Values(0.03, row_sigma=0.35)))
    t.append((lm + "embed_tokens_per_layer.weight", (p["ple_vocab"], lp), Values(0.06)))
    t.append((lm + "per_layer_model_projection.weight", (lp, HIDDEN), Values(inv_h)))
    t.append((lm + "per_layer_projection_norm.weight", (PER_LAYER,), Values(0.1, 1.0)))
    # With these rows, a final norm near 3 puts the top logit near 25 (below
    # the soft-cap's flat part) with a median gap of about 0.7 to the next.
    t.append((lm + "norm.weight", (HIDDEN,), Values(0.3, 3.0)))
    kv_layers = p["layers"] - p["shared"]
    for i, kind in enumerate(layer_types(p["layers"])):
        n = lm + "layers.%d." % i
        hd = FULL_HEAD if kind == "full_attention" else SLIDING_HEAD
        qw = p["heads"] * hd
        mlp = p["intermediate"] * (2 if i >= kv_layers else 1)
        qk = math.sqrt(2.0) / hd ** 0.25
        for norm in ("input_layernorm", "post_attention_layernorm",
                     "pre_feedforward_layernorm", "post_feedforward_layernorm"):
            t.append((n + norm + ".weight", (HIDDEN,), Values(0.1, 1.0)))
        t.append((n + "self_attn.q_proj.weight", (qw, HIDDEN), Values(inv_h)))
        # Shared layers never use their key/value weights, but the published
        # files hold them: a converter must skip them.
        t.append((n + "self_attn.k_proj.weight", (hd, HIDDEN), Values(inv_h)))
        t.append((n + "self_attn.v_proj.weight", (hd, HIDDEN), Values(inv_h)))
        t.append((n + "self_attn.o_proj.weight", (HIDDEN, qw), Values(1.0 / math.sqrt(qw))))
        t.append((n + "self_attn.q_norm.weight", (hd,), Values(0.1 * qk, qk)))
        t.append((n + "self_attn.k_norm.weight", (hd,), Values(0.1 * qk, qk)))
        t.append((n + "mlp.gate_proj.weight", (mlp, HIDDEN), Values(inv_h)))
        t.append((n + "mlp.up_proj.weight", (mlp, HIDDEN), Values(inv_h)))
        t.append((n + "mlp.down_proj.weight", (HIDDEN, mlp), Values(1.0 / math.sqrt(mlp))))
        t.append((n + "per_layer_input_gate.weight", (PER_LAYER, HIDDEN), Values(inv_h)))
        t.append((n + "per_layer_projection.weight", (HIDDEN, PER_LAYER),
                  Values(1.0 / math.sqrt(PER_LAYER))))
        t.append((n + "post_per_layer_input_norm.weight", (HIDDEN,), Values(0.1, 1.0)))
        t.append((n + "layer_scalar", (1,), Values(0.04, 0.92)))

    vt = "model.vision_tower."
    vh, vi = p["v_hidden"], p["v_intermediate"]
    vq = p["v_heads"] * p["v_head"]
    t.append((vt + "patch_embedder.input_proj.weight", (vh, 768), Values(1.0 / math.sqrt(768))))
    t.append((vt + "patch_embedder.position_embedding_table", (2, p["v_positions"], vh),
              Values(0.3)))
    for i in range(p["v_layers"]):
        n = vt + "encoder.layers.%d." % i
        linears = [("self_attn.q_proj", (vq, vh)), ("self_attn.k_proj", (vq, vh)),
                   ("self_attn.v_proj", (vq, vh)), ("self_attn.o_proj", (vh, vq)),
                   ("mlp.gate_proj", (vi, vh)), ("mlp.up_proj", (vi, vh)),
                   ("mlp.down_proj", (vh, vi))]
        for name, shape in linears:
            t.append((n + name + ".linear.weight", shape, Values(1.0 / math.sqrt(shape[1]))))
            # Bounds wide enough for most values and narrow enough that a few
            # activations are clipped, so that an ignored clamp shows.
            for bound, center in (("input_min", -6.0), ("input_max", 6.0),
                                  ("output_min", -5.0), ("output_max", 5.0)):
                t.append((n + name + "." + bound, (), Values(0.5, center)))
        hd = p["v_head"]
        t.append((n + "self_attn.q_norm.weight", (hd,), Values(0.1, 1.0)))
        t.append((n + "self_attn.k_norm.weight", (hd,), Values(0.1, 1.0)))
        for norm in ("input_layernorm", "post_attention_layernorm",
                     "pre_feedforward_layernorm", "post_feedforward_layernorm"):
            t.append((n + norm + ".weight", (vh,), Values(0.1, 1.0)))
    # Feature rows of standard deviation near 0.8 after the scale-free norm.
    t.append(("model.embed_vision.embedding_projection.weight", (HIDDEN, vh),
              Values(0.8 / math.sqrt(vh))))

    # A little of the audio tower: present in the published file, unused here.
    ah = p["audio_hidden"]
    at = "model.audio_tower."
    t.append((at + "subsample_conv_projection.input_proj_linear.weight", (ah, 1024),
              Values(0.02)))
    t.append((at + "layers.0.feed_forward1.ffw_layer_1.linear.weight", (4 * ah, ah),
              Values(0.02)))
    t.append((at + "layers.0.feed_forward1.ffw_layer_1.input_max", (), Values(0.0, 8.0)))
    t.append((at + "output_proj.weight", (HIDDEN, ah), Values(0.02)))
    t.append(("model.embed_audio.embedding_projection.weight", (HIDDEN, HIDDEN), Values(0.02)))
    return t


def to_bf16(x):
    """float32 array -> uint16 bfloat16 bits, rounded to nearest even."""
    u = np.ascontiguousarray(x, dtype=np.float32).view(np.uint32)
    u = u + (np.uint32(0x7FFF) + ((u >> np.uint32(16)) & np.uint32(1)))
    return (u >> np.uint32(16)).astype(np.uint16)


class Writer:
    """Draws values from a fixed pool of normals at random offsets: far
    faster than fresh draws for gigabytes, and still a different pattern for
    every chunk of every tensor."""

    POOL = 1 << 22

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.pool = self.rng.standard_normal(2 * self.POOL, dtype=np.float32)

    def normals(self, n):
        out = np.empty(n, dtype=np.float32)
        done = 0
        while done < n:
            k = min(n - done, self.POOL)
            at = int(self.rng.integers(0, self.POOL))
            out[done:done + k] = self.pool[at:at + k]
            done += k
        return out

    def write_tensor(self, f, shape, values):
        n = int(np.prod(shape)) if shape else 1
        cols = shape[-1] if shape else 1
        rows_per_chunk = max(1, (8 << 20) // cols)
        rows = n // cols
        for r0 in range(0, rows, rows_per_chunk):
            k = min(rows_per_chunk, rows - r0)
            x = self.normals(k * cols).reshape(k, cols) * np.float32(values.std)
            if values.row_sigma:
                x *= np.exp(self.rng.standard_normal((k, 1), dtype=np.float32)
                            * np.float32(values.row_sigma))
            x += np.float32(values.center)
            f.write(to_bf16(x).tobytes())


def write_safetensors(path, tensors, seed):
    header = {"__metadata__": {"format": "pt"}}
    offset = 0
    for name, shape, _ in tensors:
        size = 2 * (int(np.prod(shape)) if shape else 1)
        header[name] = {"dtype": "BF16", "shape": list(shape),
                        "data_offsets": [offset, offset + size]}
        offset += size
    blob = json.dumps(header, separators=(",", ":")).encode()
    blob += b" " * (-len(blob) % 8)
    w = Writer(seed)
    partial = path + ".partial"
    with open(partial, "wb") as f:
        f.write(struct.pack("<Q", len(blob)))
        f.write(blob)
        for i, (name, shape, values) in enumerate(tensors):
            w.write_tensor(f, shape, values)
            if sys.stderr.isatty():
                sys.stderr.write("\r%d/%d tensors" % (i + 1, len(tensors)))
    if sys.stderr.isatty():
        sys.stderr.write("\n")
    os.replace(partial, path)
    return 8 + len(blob) + offset


def default_tokenizer():
    env = os.environ.get("TARN_TOKENIZER_FIXTURE")
    if env:
        return env
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    return os.path.join(root, ".cache", "tokenizer-gemma4")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", required=True, help="directory to write (created)")
    ap.add_argument("--preset", choices=sorted(PRESETS), default="tiny")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--tokenizer", default=None,
                    help="directory with tokenizer.json and tokenizer_config.json "
                         "(default: $TARN_TOKENIZER_FIXTURE or .cache/tokenizer-gemma4)")
    args = ap.parse_args()
    p = PRESETS[args.preset]
    tok = args.tokenizer or default_tokenizer()
    for name in ("tokenizer.json", "tokenizer_config.json"):
        if not os.path.isfile(os.path.join(tok, name)):
            sys.exit("write_gemma4_checkpoint: no %s in %s (scripts/fetch-tokenizer-fixture)"
                     % (name, tok))
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "config.json"), "w") as f:
        json.dump(make_config(p), f, indent=2)
        f.write("\n")
    for name in ("tokenizer.json", "tokenizer_config.json"):
        shutil.copyfile(os.path.join(tok, name), os.path.join(args.out, name))
    size = write_safetensors(os.path.join(args.out, "model.safetensors"), tensor_list(p),
                             args.seed)
    print("%s: %s checkpoint, %d bytes of tensors" % (args.out, args.preset, size))


if __name__ == "__main__":
    main()

"""Writes the seed inputs of the fuzz targets that need no project code:
GGUF and safetensors files, MP4 files (tools/image/mp4_fixtures.py), small
tokenizer.json documents with a text, JSON texts, ComfyUI messages and hub
records. Run by hand with /usr/bin/python3 (numpy) after a format changes:
    /usr/bin/python3 fuzz/make_seeds.py fuzz/corpus [group...]
(groups: the *_seeds functions below without "_seeds"; none: all of them)
The render, settings, PNG and service-record seeds come from fuzz_make_seeds.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "gguf"))
import gguf_numpy as g  # noqa: E402

corpus = sys.argv[1]


def put(target, name, data):
    folder = os.path.join(corpus, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def gguf_seeds():
    rng = np.random.default_rng(7)
    w = g.GgufWriter()
    w.add("general.architecture", "tiny")
    w.add("t.u32", 7, vtype=g.U32)
    w.add("t.i64", -5, vtype=g.I64)
    w.add("t.f32", 0.5, vtype=g.F32)
    w.add("t.bool", True, vtype=g.BOOL)
    w.add("t.strings", ["a", "bc"], vtype=g.ARRAY, element_type=g.STRING)
    w.add("t.nested", [[1, 2], [3]], vtype=g.ARRAY, element_type=g.ARRAY)
    w.add_tensor("f32", rng.standard_normal((2, 4)).astype(np.float32), "F32")
    w.add_tensor("f16", rng.standard_normal((3,)).astype(np.float32), "F16")
    w.add_tensor("q8", rng.standard_normal((2, 32)).astype(np.float32), "Q8_0")
    w.add_tensor("q4", rng.standard_normal((1, 32)).astype(np.float32), "Q4_0")
    put("gguf_file", "small_v3", w.to_bytes())
    w = g.GgufWriter(alignment=64, version=2)
    w.add_tensor("a", rng.standard_normal((3,)).astype(np.float32), "F32")
    w.add_tensor("b", rng.standard_normal((1, 32)).astype(np.float32), "Q5_1")
    put("gguf_file", "aligned_v2", w.to_bytes())
    for name in ["Q2_K", "Q3_K", "Q4_K", "Q5_K", "Q6_K", "Q4_1", "Q5_0", "BF16"]:
        w = g.GgufWriter()
        x = rng.standard_normal((1, 256)).astype(np.float32)
        w.add_raw_tensor("k", x.shape, name, g.encode_tensor(x, name))
        put("gguf_file", "type_" + name, w.to_bytes())


def chat_model(family, fmt="F32", layers=2, hidden=8, heads=2, kv_heads=1, head_dim=4, ffn=16, vocab=16,
               counts=None, gemma_scaling="linear"):
    """A tiny chat model of a family as its loader reads it: the "{arch}.*"
    keys and one block of tensors per layer (counts: keys written over)."""
    rng = np.random.default_rng(11)
    counts = counts or {}
    w = g.GgufWriter()
    w.add("general.architecture", family)
    keys = {"context_length": 64, "embedding_length": hidden, "block_count": layers, "feed_forward_length": ffn,
            "attention.head_count": heads, "attention.head_count_kv": kv_heads}
    if family != "qwen2":
        keys["attention.key_length"] = head_dim
    keys.update(counts)
    for key, value in keys.items():
        w.add(family + "." + key, value, vtype=g.U64 if value >= 1 << 32 else g.U32)
    w.add(family + ".attention.layer_norm_rms_epsilon", 1e-6, vtype=g.F32)
    w.add(family + ".rope.freq_base", 1000000.0, vtype=g.F32)
    if family == "gemma3":
        w.add("gemma3.attention.sliding_window", 4, vtype=g.U32)
        w.add("gemma3.rope.scaling.type", gemma_scaling)
        w.add("gemma3.rope.scaling.factor", 8.0, vtype=g.F32)
    qd, kvd = heads * head_dim, kv_heads * head_dim

    def matrix(name, rows, cols):
        w.add_tensor(name, (rng.standard_normal((rows, cols)) * 0.2).astype(np.float32), fmt)

    def vector(name, n):
        w.add_tensor(name, (1.0 + rng.standard_normal((n,)) * 0.1).astype(np.float32), "F32")

    matrix("token_embd.weight", vocab, hidden)
    vector("output_norm.weight", hidden)
    if family == "qwen2":
        matrix("output.weight", vocab, hidden)
    for i in range(layers):
        b = "blk.%d." % i
        vector(b + "attn_norm.weight", hidden)
        matrix(b + "attn_q.weight", qd, hidden)
        matrix(b + "attn_k.weight", kvd, hidden)
        matrix(b + "attn_v.weight", kvd, hidden)
        matrix(b + "attn_output.weight", hidden, qd)
        vector(b + "ffn_norm.weight", hidden)
        matrix(b + "ffn_gate.weight", ffn, hidden)
        matrix(b + "ffn_up.weight", ffn, hidden)
        matrix(b + "ffn_down.weight", hidden, ffn)
        if family == "qwen2":
            for name, n in (("attn_q.bias", qd), ("attn_k.bias", kvd), ("attn_v.bias", kvd)):
                vector(b + name, n)
        else:
            vector(b + "attn_q_norm.weight", head_dim)
            vector(b + "attn_k_norm.weight", head_dim)
        if family == "gemma3":
            vector(b + "post_attention_norm.weight", hidden)
            vector(b + "post_ffw_norm.weight", hidden)
    return w.to_bytes()


def chat_gguf_seeds():
    # a byte that picks the family (0 Qwen2, 1 Qwen3, 2 Gemma 3), then the file
    put("chat_gguf", "qwen2_f32", b"\x00" + chat_model("qwen2"))
    put("chat_gguf", "qwen3_f16", b"\x01" + chat_model("qwen3", "F16"))
    put("chat_gguf", "qwen3_q8_0", b"\x01" + chat_model("qwen3", "Q8_0", hidden=32, heads=2, kv_heads=1,
                                                        head_dim=16, ffn=32))
    put("chat_gguf", "gemma3_f32", b"\x02" + chat_model("gemma3", layers=7))
    put("chat_gguf", "gemma3_unscaled", b"\x02" + chat_model("gemma3", gemma_scaling="none"))
    # Counts past what the file holds: refused before they drive work.
    put("chat_gguf", "qwen3_many_blocks", b"\x01" + chat_model("qwen3", counts={"block_count": 1 << 40}))
    put("chat_gguf", "qwen3_missing_block", b"\x01" + chat_model("qwen3", counts={"block_count": 3}))
    put("chat_gguf", "qwen3_wide_heads", b"\x01" + chat_model("qwen3", counts={
        "attention.head_count": 1 << 32, "attention.head_count_kv": 1 << 32, "attention.key_length": 1 << 32}))

def safetensors(header, data=b""):
    text = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack("<Q", len(text)) + text + data


def safetensors_seeds():
    put("safetensors_header", "two_tensors", safetensors({
        "__metadata__": {"format": "pt"},
        "a": {"dtype": "F32", "shape": [2, 2], "data_offsets": [0, 16]},
        "b": {"dtype": "BF16", "shape": [3], "data_offsets": [16, 22]},
    }, bytes(22)))
    put("safetensors_header", "every_dtype", safetensors({
        name: {"dtype": name, "shape": [1], "data_offsets": [i * 8, i * 8 + size]}
        for i, (name, size) in enumerate([("BOOL", 1), ("U8", 1), ("I8", 1), ("F8_E4M3", 1), ("F8_E5M2", 1),
                                          ("I16", 2), ("U16", 2), ("F16", 2), ("I32", 4), ("U32", 4),
                                          ("I64", 8), ("U64", 8), ("F64", 8)])
    }, bytes(13 * 8)))
    put("safetensors_header", "empty_tensor", safetensors({
        "e": {"dtype": "F16", "shape": [0, 4], "data_offsets": [0, 0]},
        "s": {"dtype": "U8", "shape": [], "data_offsets": [0, 1]},
    }, bytes(1)))
    put("safetensors_header", "no_tensors", safetensors({}))


def mp4_seeds():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "image", "mp4_fixtures.py"), tmp], check=True)
        for name in sorted(os.listdir(tmp)):
            path = os.path.join(tmp, name)
            if 0 < os.path.getsize(path) <= 4096:
                shutil.copy(path, os.path.join(corpus, "mp4_metadata", name[:-4]))
    record = b'{"status":"FINISHED","pos":"a"}'
    with open(os.path.join(corpus, "mp4_metadata", "tkhd_version_1"), "rb") as f:
        base = f.read()
    put("mp4_metadata", "with_record", base + struct.pack(">I", 8 + len(record)) + b"JSNX" + record)


TEXT = "Hello, world! cats's caf\u00e9 \u4f60\u597d 123 <|endoftext|>"


def tokenizer(model, normalizer=None, pre_tokenizer=None, post_processor=None, decoder=None, added=None):
    return json.dumps({
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added or [],
        "normalizer": normalizer, "pre_tokenizer": pre_tokenizer, "post_processor": post_processor,
        "decoder": decoder, "model": model}, separators=(",", ":"), ensure_ascii=False)


def tokenizer_seeds():
    with open(os.path.join(ROOT, "platform", "tokenizer", "tests", "data", "clip_style_tokenizer.json")) as f:
        clip = json.dumps(json.load(f), separators=(",", ":"), ensure_ascii=False)
    put("tokenizer", "clip_style", clip + "\0" + TEXT)
    special = [{"id": 0, "content": "<s>", "single_word": False, "lstrip": False, "rstrip": False,
                "normalized": False, "special": True}]
    letters = {c: i + 1 for i, c in enumerate("abcdefghijklmnopqrstuvwxyz")}
    put("tokenizer", "byte_level_bpe", tokenizer(
        {"type": "BPE", "vocab": dict(letters, **{"he": 27, "ll": 28, "hell": 29, "\u0120": 30}),
         "merges": ["h e", "l l", "he ll"], "byte_fallback": False},
        pre_tokenizer={"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        decoder={"type": "ByteLevel"}, added=special,
        post_processor={"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                                                  {"Sequence": {"id": "A", "type_id": 0}}],
                        "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                        "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]}}}) + "\0hello world")
    put("tokenizer", "unigram_metaspace", tokenizer(
        {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0.0], ["\u2581", -1.0], ["\u2581a", -2.0], ["b", -3.0],
                                                   ["a", -3.5], ["ab", -1.5]], "byte_fallback": False},
        normalizer={"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]},
        pre_tokenizer={"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        decoder={"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}) + "\0ab a b")
    put("tokenizer", "wordpiece_bert", tokenizer(
        {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 100,
         "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "hello": 3, "wor": 4, "##ld": 5, ",": 6}},
        normalizer={"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                    "strip_accents": None, "lowercase": True},
        pre_tokenizer={"type": "BertPreTokenizer"},
        post_processor={"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]},
        decoder={"type": "WordPiece", "prefix": "##", "cleanup": True}) + "\0Hello, world")
    put("tokenizer", "wordlevel_split", tokenizer(
        {"type": "WordLevel", "vocab": {"<unk>": 0, "a": 1, "b": 2, "1": 3}, "unk_token": "<unk>"},
        pre_tokenizer={"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"}, {"type": "Digits", "individual_digits": True},
            {"type": "Split", "pattern": {"Regex": "[ab]"}, "behavior": "Isolated", "invert": False},
            {"type": "Punctuation", "behavior": "Isolated"}]},
        decoder={"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "a"}, "content": "b"},
                                                   {"type": "Strip", "content": " ", "start": 1, "stop": 0}]})
        + "\0ab 12, b")


def json_seeds():
    put("json_text", "object", '{"a":[1,-2,3.5e-3,true,false,null],"b":{"c":"d\\u00e9\\n\\ud83d\\ude00"},"":0}')
    put("json_text", "numbers", "[0,-0,18446744073709551615,-9223372036854775808,1e308,123456789012345678901234,0.1]")
    put("json_text", "nested", "[[[[{\"x\":[{}]}]]]]")
    put("json_text", "string", '"plain \\"quoted\\" \\\\ \\/ \\b\\f\\r\\t caf\u00e9"')
    put("json_text", "duplicate", '{"k":1,"k":2}')


def comfyui_seeds():
    messages = {
        "status": {"type": "status", "data": {"status": {"exec_info": {"queue_remaining": 2}}}, "sid": "s1"},
        "progress": {"type": "progress", "data": {"value": 3, "max": 20, "prompt_id": "p", "node": "3"}},
        "progress_state": {"type": "progress_state", "data": {"prompt_id": "p", "nodes": {"3": {"x": 1}}}},
        "executing": {"type": "executing", "data": {"node": None, "prompt_id": "p"}},
        "executed": {"type": "executed", "data": {"node": "9", "prompt_id": "p", "output": {
            "images": [{"filename": "b.png", "subfolder": "", "type": "temp"}], "gifs": [1]}}},
        "execution_start": {"type": "execution_start", "data": {"prompt_id": "p", "timestamp": 1}},
        "execution_error": {"type": "execution_error", "data": {
            "prompt_id": "p", "node_id": "3", "node_type": "K", "executed": [], "exception_message": "m",
            "exception_type": "E", "traceback": ["t"], "current_inputs": {}, "current_outputs": {}}},
        "execution_cached": {"type": "execution_cached", "data": {"nodes": ["1"], "prompt_id": "p", "timestamp": 1}},
        "execution_interrupted": {"type": "execution_interrupted", "data": {
            "prompt_id": "p", "node_id": "3", "node_type": "K", "executed": ["1"]}},
        "execution_success": {"type": "execution_success", "data": {"prompt_id": "p"}},
        "prompt_status": {"prompt_id": "p1", "number": 4, "node_errors": {"3": {"errors": []}}},
    }
    for name, message in messages.items():
        put("comfyui_messages", name, json.dumps(message, separators=(",", ":")))
    put("comfyui_messages", "array_form", '["progress",[1,2,null]]')


def hub_seeds():
    put("hub_records", "model_info", json.dumps({
        "_id": "x", "id": "org/model", "author": "org", "sha": "c1", "createdAt": "2024-01-01T00:00:00.000Z",
        "lastModified": "2024-01-02T00:00:00.000Z", "private": False, "disabled": False, "downloads": 5,
        "downloadsAllTime": 3000000000, "gated": "manual", "likes": 2, "library_name": "diffusers",
        "tags": ["a", "b"], "pipeline_tag": "text-to-image", "cardData": {"license": "x"},
        "siblings": [{"rfilename": "a.bin", "size": 5, "blobId": "b1",
                      "lfs": {"size": 5, "sha256": "abc", "pointerSize": 130}}, {"rfilename": "README.md"}],
        "spaces": ["s"], "safetensors": {"parameters": {"F16": 10}, "total": 10}, "trendingScore": 1,
        "config": {"architectures": ["X"]}}, separators=(",", ":")))
    put("hub_records", "listing", '{"sha":"c1","siblings":[{"rfilename":"z.txt"},{"rfilename":"a/b.bin"}]}')
    put("hub_records", "array_form", '[{"rfilename":"a.bin","size":5,"blob_id":"b1","lfs":{"size":5,"sha256":"abc","pointer_size":130}}]')


def service_seeds():
    put("service_records", "worker_full",
        '{"id":"w1","created_at":1,"updated_at":2,"status":"ASSIGNED","kind":"CLOUD","status_comfy":"ERROR",'
        '"user_id":"u1","machine_id":"m1","name":"box","farm_id":"f1",'
        '"farm":{"id":"f1","created_at":1,"updated_at":2,"status":"ACTIVE","name":"N","user_ids":[],'
        '"farm_access":[],"worker_ids":[]},"memory":24.5,"gpu":"RTX",'
        '"cloud_config":{"status":"DESTROY","id":"c1","gpu":"H100","ram":80.0},'
        '"peer_config":{"serve_cloud":true},"price_per_hour":1.25}')


def service_reply_seeds():
    # content-disposition NUL content-type NUL body
    def reply(disposition, content_type, body):
        return disposition.encode() + b"\0" + content_type.encode() + b"\0" + body

    put("service_reply", "download", reply('attachment; filename="render 1.png"', "image/png", b""))
    put("service_reply", "extended_name",
        reply("attachment; filename=\"fallback.png\"; filename*=UTF-8''%E2%82%AC%20rates%2F..%2Fx.png",
              "application/octet-stream", b""))
    put("service_reply", "latin1_name", reply("attachment; filename*=iso-8859-1'en'%A3%20rates.mp4", "video/mp4", b""))
    put("service_reply", "error_record",
        reply("", "application/json; charset=utf-8", b'{"message":"worker not found"}'))
    put("service_reply", "error_text", reply("", "application/json", b'"not allowed"'))
    put("service_reply", "error_latin1", reply("", "text/plain; charset=\"ISO-8859-1\"", b"caf\xe9 \x80 closed"))
    put("service_reply", "error_html",
        reply("", "text/html", b"<html><body><h1>502 Bad Gateway</h1>\r\n" + b"<p>" + b"x" * 2000 + b"</p></body></html>"))


def self_update_seeds():
    # description NUL public key NUL signature file NUL data, signed by a key
    # made here with the minisign program (prehashed and legacy signatures).
    import base64
    with tempfile.TemporaryDirectory() as tmp:
        pub, key, data = (os.path.join(tmp, n) for n in ("k.pub", "k.key", "data"))
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", pub, "-s", key], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        payload = b"\x1f\x8b\x08\x00" + bytes(range(64))
        with open(data, "wb") as f:
            f.write(payload)
        signatures = {}
        for name, extra in (("prehashed", []), ("legacy", ["-l"])):
            subprocess.run(["minisign", "-S", *extra, "-s", key, "-m", data, "-x", data + ".minisig",
                            "-t", "kivo 0.11.17"], check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(data + ".minisig", "rb") as f:
                signatures[name] = f.read()
        with open(pub, "rb") as f:
            public_key = f.read()

    def manifest(signature, notes="Fixes and speed-ups."):
        return json.dumps({"version": "0.11.17", "notes": notes, "pub_date": "2025-06-01T12:00:00Z",
                           "url": "https://updates.example/kivo-0.11.17.gz",
                           "signature": base64.b64encode(signature).decode()}).encode()

    for name, signature in signatures.items():
        put("self_update", name, manifest(signature) + b"\0" + public_key + b"\0" + signature + b"\0" + payload)
    put("self_update", "key_as_base64", manifest(signatures["prehashed"]) + b"\0" +
        base64.b64encode(public_key) + b"\0" + signatures["prehashed"] + b"\0" + payload)
    put("self_update", "long_notes", manifest(signatures["prehashed"], "- a change\n" * 600) + b"\0v1.2.3-rc.1\0" +
        b"1.2.3+build.5")
    put("self_update", "not_newer", b'{"version":"0.11.16","url":"https://x/y.gz","signature":""}')


def hub_answers_seeds():
    # first head NUL second head NUL model search answer
    commit = "c6c8a1b2d3e4f5061728394a5b6c7d8e9f0a1b2c"
    sha = "4d5f5e0a7b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e"
    redirect = ("302 https://huggingface.co/org/model/resolve/main/unet/model.safetensors\n"
                "Location: https://cas-bridge.xethub.hf.co/xet-bridge-us/abc/" + sha + "?X-Amz-Expires=3600\n"
                "X-Repo-Commit: " + commit + "\nX-Linked-Etag: \"" + sha + "\"\n"
                "X-Linked-Size: 5135149760\nETag: \"W/1f2e3d\"\nContent-Length: 1391\n")
    content = ("206 https://cas-bridge.xethub.hf.co/xet-bridge-us/abc/" + sha + "\n"
               "Content-Range: bytes 0-0/5135149760\nContent-Length: 1\nAccept-Ranges: bytes\n")
    same_site = ("206 https://huggingface.co/org/model/resolve/main/config.json\n"
                 "x-repo-commit: " + commit + "\netag: \"b0e9f4f3c2d1\"\ncontent-range: bytes 0-0/741\n")
    empty_file = ("416 https://huggingface.co/org/model/resolve/main/empty.txt\nX-Repo-Commit: " + commit +
                  "\nETag: \"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\"\nContent-Range: bytes */0\n")

    def model(i, full):
        m = {"_id": "65f%021x" % i, "id": "org%d/model-%d" % (i % 7, i), "likes": i * 3, "downloads": i * 101,
             "private": False, "tags": ["diffusers", "safetensors", "text-to-image"],
             "pipeline_tag": "text-to-image", "library_name": "diffusers",
             "createdAt": "2024-05-0%dT10:00:00.000Z" % (1 + i % 9)}
        if full:
            m.update({"author": "org%d" % (i % 7), "sha": commit, "lastModified": "2025-01-02T00:00:00.000Z",
                      "gated": False, "disabled": False,
                      "config": {"diffusers": {"_class_name": "StableDiffusionXLPipeline"}},
                      "siblings": [{"rfilename": n} for n in ("README.md", "model_index.json",
                                                              "unet/config.json", "unet/model.safetensors",
                                                              "vae/config.json", "vae/model.safetensors")]})
        return m

    small = json.dumps([model(i, False) for i in range(3)], separators=(",", ":"))
    put("hub_answers", "redirect", redirect + "\0" + content + "\0" + small)
    put("hub_answers", "same_site", same_site + "\0\0[]")
    put("hub_answers", "empty_file", empty_file + "\0\0" + json.dumps([model(1, True)]))
    # A full search answer as the interface asks for it, near the longest
    # input the short pass tries.
    full = [model(i, True) for i in range(60)]
    put("hub_answers", "full_search", "\0\0" + json.dumps(full, separators=(",", ":")))


def diffusers_progress_seeds():
    # first byte: the size of the pieces the output arrives in; then stdout
    def line(**fields):
        return json.dumps(fields) + "\n"

    steps = "".join(line(step=i, steps=8, timestep=999.0 - i * 124.875, status="RENDERING") for i in range(1, 9))
    put("diffusers_progress", "render", b"\x07" + (line(status="LOADING", message="loading pipeline") +
                                                   "Loading checkpoint shards: 100%|##########| 3/3\r\n" + steps +
                                                   line(status="FINISHED", final_path="/tmp/out/render.png")).encode())
    put("diffusers_progress", "positional", b"\x20" + b'[4, 20, 0.5, "LOADING", null, "/tmp/p.png", "hi"]\r\n' +
        b"{\"step\": 1e3}\n\xff\xfe not text\n{\"step\": 2}")
    # A warning dump without line feeds, longer than the small bound.
    put("diffusers_progress", "long_raw", b"\x3f" + b"UserWarning: " + b"x" * 4000 + b"\n" + line(step=1).encode())


def bridge_command_seeds():
    # request target NUL body
    def request(target, body):
        return target.encode() + b"\0" + (body if isinstance(body, bytes) else json.dumps(body).encode())

    put("bridge_command", "scalars", request("/invoke/check_scalars", {
        "nheight": 1024, "seed": -42, "eventId": 18446744073709551615, "strength": 0.75,
        "path": "/home/u/Pictures/r\u00e9sum\u00e9 1.png", "paths": ["/a.png", "/b.mp4"], "full": True,
        "reader": "__CHANNEL__:3"}))
    put("bridge_command", "hf_list_models", request("/invoke/hf_list_models", {
        "params": {"search": "flux", "author": None, "filter": "diffusers", "sort": "downloads", "direction": "-1",
                   "limit": 50, "full": True, "config": False}}))
    put("bridge_command", "positional_params", request("/invoke/hf_list_models",
                                                        {"params": ["sdxl", None, None, None, None, 10, None, None]}))
    put("bridge_command", "escaped_path", request("/invoke/open%5Ffile?path=%2Ftmp%2Fa%20b.png&x=%ZZ",
                                                  {"path": "/tmp/a", "subDir": "out"}))
    put("bridge_command", "asset_path", request("/assets/index-%E2%82%AC.js/", b""))
    put("bridge_command", "bytes_body", request("/invoke/resize", b"\x89PNG\r\n\x1a\n\x00\x00"))


def http_request(method, target, *fields, body=b"", host="@host"):
    lines = ["%s %s HTTP/1.1" % (method, target)] + (["Host: " + host] if host else []) + list(fields)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def bridge_head_seeds():
    # A request's head (and maybe body bytes) to a bridge; @host, @port, @sid, @now, @old, @spent and @key stand for
    # the bridge's address and port, its port, the live session's id, the time now, a time out of the window, a
    # nonce already spent and the launch secret (fuzz/opened_bridge.h).
    nonce, masked = "5f" * 16, "a7" * 32
    head = http_request

    def proof(sid="@sid", time="@now", n=nonce):
        return "X-Kivo-Auth: v1 %s %s %s %s" % (sid, time, n, masked)

    origin = "Origin: http://@host"
    put("bridge_head", "large_body", head("POST", "/invoke/save_image", origin, proof(), "Content-Length: 1048576",
                                          "Content-Type: application/octet-stream", body=b"\x89PNG\r\n"))
    put("bridge_head", "chunked_body", head("POST", "/invoke/save_image", origin, proof(),
                                            "Transfer-Encoding: chunked", body=b"100000\r\nabc"))
    put("bridge_head", "continue", head("POST", "/invoke/x", "Origin: http://localhost:@port", proof(),
                                        "Expect: 100-continue", "Content-Length: 67108864", host="LOCALHOST:@port"))
    put("bridge_head", "past_the_largest", head("POST", "/invoke/x", origin, proof(), "Content-Length: 67108865"))
    put("bridge_head", "stale_proof", head("POST", "/invoke/x", origin, proof(time="@old"),
                                           "Content-Length: 1000000000000", body=b"{}"))
    put("bridge_head", "spent_nonce", head("POST", "/invoke/x", origin, proof(n="@spent"), "Content-Length: 200000"))
    put("bridge_head", "unknown_session", head("POST", "/invoke/x", origin, proof(sid="0c" * 16),
                                               "Transfer-Encoding: chunked", body=b"ffffffffff\r\n"))
    put("bridge_head", "no_origin", head("POST", "/invoke/x", proof(), "Content-Length: 900000"))
    put("bridge_head", "foreign_origin", head("POST", "/invoke/x", "Origin: http://127.0.0.1:8080", proof(),
                                              "Content-Length: 900000"))
    put("bridge_head", "foreign_host", head("POST", "/invoke/x", origin, proof(), "Content-Length: 900000",
                                            host="evil.example:@port"))
    put("bridge_head", "launch_secret", head("POST", "/invoke/x", "X-Kivo-Secret: @key", "Content-Length: 2097152"))
    put("bridge_head", "wrong_secret", head("POST", "/invoke/x", "X-Kivo-Secret: " + "0" * 64, proof(), origin,
                                            "Content-Length: 2097152"))
    put("bridge_head", "events", head("GET", "/events?after=3&wait_ms=0", proof()))
    put("bridge_head", "asset", head("GET", "/asset?path=%2Ftmp%2Fa.png&exp=1&sig=00", "Range: bytes=0-1"))
    put("bridge_head", "reopen", head("POST", "/reopen", origin, proof(), "Content-Length: 100000",
                                      body=b'{"token":"' + b"ab" * 16 + b'"}'))
    put("bridge_head", "reopen_no_origin", head("POST", "/reopen", proof(), "Content-Length: 43"))
    put("bridge_head", "two_lengths", head("POST", "/invoke/x", origin, proof(), "Content-Length: 10",
                                           "Content-Length: 1048576"))
    put("bridge_head", "huge_length", head("POST", "/invoke/x", origin, proof(),
                                           "Content-Length: 99999999999999999999999"))
    put("bridge_head", "encoded_path", head("POST", "/%69nvoke/x?y=1", origin, proof(), "Content-Length: 1048576"))
    put("bridge_head", "open", head("GET", "/open?token=" + "cd" * 32))
    # Names of the bridge other than its own address and port: the served bridge's random address takes none.
    put("bridge_head", "loopback_on_port", head("POST", "/invoke/x", "X-Kivo-Secret: @key", "Content-Length: 900000",
                                                host="127.0.0.1:@port"))
    put("bridge_head", "localhost_on_port", head("POST", "/invoke/x", "Origin: http://localhost:@port", proof(),
                                                 "Content-Length: 900000", host="localhost:@port"))
    put("bridge_head", "loopback_origin", head("POST", "/invoke/x", "Origin: http://127.0.0.1:@port", proof(),
                                               "Content-Length: 900000"))
    put("bridge_head", "loopback_default_port", head("GET", "/session", proof(), host="127.0.0.1"))
    put("bridge_head", "other_port", head("POST", "/invoke/x", "X-Kivo-Secret: @key", "Content-Length: 900000",
                                          host="@host1"))
    put("bridge_head", "ours_then_foreign_host", head("POST", "/invoke/x", "Host: evil.example:@port",
                                                      "X-Kivo-Secret: @key", "Content-Length: 900000"))
    put("bridge_head", "foreign_then_ours_host", head("POST", "/invoke/x", "Host: @host", "X-Kivo-Secret: @key",
                                                      "Content-Length: 900000", host="evil.example:@port"))
    put("bridge_head", "no_host", head("POST", "/invoke/x", "X-Kivo-Secret: @key", "Content-Length: 900000",
                                       host=None))
    put("bridge_head", "host_with_blanks", head("GET", "/session", proof(), host=" @host\t"))


def bridge_body_seeds():
    # The bytes of a connection to the bridge (stand-ins as for bridge_head), or a NUL, a byte that picks how and the
    # text for a round trip through the command "echo" (fuzz/bridge_body.cpp).
    key = "X-Kivo-Secret: @key"
    echo = b'{"text":"hello"}'

    def chunked(*pieces, ext=b"", trailer=b""):
        out = b""
        for piece in pieces:
            out += b"%x" % len(piece) + ext + b"\r\n" + piece + b"\r\n"
        return out + b"0\r\n" + trailer + b"\r\n"

    req = http_request
    put("bridge_body", "length", req("POST", "/invoke/echo", key, "Content-Length: %d" % len(echo), body=echo))
    put("bridge_body", "chunked", req("POST", "/invoke/echo", key, "Transfer-Encoding: chunked",
                                      body=chunked(echo[:5], echo[5:])))
    put("bridge_body", "chunked_ext_trailer", req("POST", "/invoke/echo", key, "Transfer-Encoding: chunked",
                                                  body=chunked(echo[:3], echo[3:], ext=b';a="b c";d',
                                                               trailer=b"X-Note: 1\r\n")))
    put("bridge_body", "pipelined", req("POST", "/invoke/echo", key, "Content-Length: %d" % len(echo), body=echo) +
        req("POST", "/invoke/echo", key, "Transfer-Encoding: chunked", body=chunked(echo)) +
        req("GET", "/session", key) + req("GET", "/events?after=0&wait_ms=60000", key) +
        req("GET", "/asset?path=%2Fetc%2Fpasswd", key, "Range: bytes=0-3"))
    put("bridge_body", "declared_large_short", req("POST", "/invoke/echo", key, "Content-Length: 67108864",
                                                   body=echo))
    put("bridge_body", "declared_past_bound", req("POST", "/invoke/echo", key, "Content-Length: 67108865",
                                                  body=echo))
    put("bridge_body", "no_credential_large", req("POST", "/invoke/echo", "Content-Length: 1048576", body=echo))
    put("bridge_body", "huge_chunk", req("POST", "/invoke/echo", key, "Transfer-Encoding: chunked",
                                         body=b"ffffffffffffffff\r\n" + echo))
    put("bridge_body", "chunk_past_bound", req("POST", "/invoke/echo", key, "Transfer-Encoding: chunked",
                                               body=b"4000001\r\n" + echo))
    put("bridge_body", "length_and_chunked", req("POST", "/invoke/echo", key, "Content-Length: 4",
                                                 "Transfer-Encoding: chunked", body=chunked(echo)))
    put("bridge_body", "gzip_chunked", req("POST", "/invoke/echo", key, "Transfer-Encoding: gzip, chunked",
                                           body=chunked(echo)))
    put("bridge_body", "continue", req("POST", "/invoke/echo", key, "Expect: 100-continue",
                                       "Content-Length: %d" % len(echo), body=echo))
    put("bridge_body", "bytes_body", req("POST", "/invoke/echo", key, "Content-Type: application/octet-stream",
                                         "Content-Length: 6", body=b"\x89PNG\r\n"))
    put("bridge_body", "bad_json", req("POST", "/invoke/echo", key, "Content-Length: 9", body=b'{"text":['))
    put("bridge_body", "deep_json", req("POST", "/invoke/echo", key, "Content-Length: 4000", body=b"[" * 4000))
    put("bridge_body", "proof_over_other_body", req("POST", "/invoke/echo", "Origin: http://@host",
                                                    "X-Kivo-Auth: v1 @sid @now " + "5f" * 16 + " " + "a7" * 32,
                                                    "Content-Length: %d" % len(echo), body=echo))
    put("bridge_body", "reopen", req("POST", "/reopen", "Origin: http://@host",
                                     "X-Kivo-Auth: v1 @sid @now " + "5e" * 16 + " " + "a7" * 32,
                                     "Transfer-Encoding: chunked", body=chunked(b'{"token":"' + b"ab" * 16 + b'"}')))
    put("bridge_body", "http10_body", b"POST /invoke/echo HTTP/1.0\r\nHost: @host\r\n" + key.encode() +
        b"\r\nContent-Length: %d\r\n\r\n" % len(echo) + echo + b"GET / HTTP/1.0\r\n\r\n")
    put("bridge_body", "refused_then_more", req("POST", "/invoke/echo", "Content-Length: %d" % len(echo),
                                                body=echo) + req("GET", "/session", key))
    for name, how, text in [("trip_proof_length", 0x00, b"hello"), ("trip_key_length", 0x01, b"\x00\xff"),
                            ("trip_proof_chunked", 0x06, b"a longer text, cut in pieces"),
                            ("trip_key_chunked_ext", 0x23, b"x" * 300), ("trip_continue", 0x43, b"c"),
                            ("trip_large_proof", 0x9e, b"large"), ("trip_large_key", 0x81, b""),
                            ("trip_empty", 0x02, b"")]:
        put("bridge_body", name, bytes([0, how]) + text)


def interface_sessions_seeds():
    # The bridge's kept sessions file, as written at a planned restart.
    h = lambda c: c * 64
    put("interface_sessions", "kept", json.dumps({
        "port": 43123, "address": "127.34.5.6", "ports": [40001, 43123], "floor": 1765000000000,
        "openings": [{"token": h("a"), "key": h("b"), "port": 43123, "secrets": [h("c"), h("d")]},
                     {"token": h("e"), "key": h("f"), "port": 40001, "secrets": []}]}))
    put("interface_sessions", "older_forms", json.dumps({
        "port": 43123, "ports": [0, 65536, -1, 43123, "x", 1.5], "floor": -9223372036854775808,
        "openings": [{"token": h("a"), "secrets": [h("c")]}, {"token": h("A"), "key": h("b"), "port": 1},
                     {"token": h("a"), "key": h("b"), "port": 70000}, 3, None]}))
    put("interface_sessions", "foreign_address", json.dumps({"port": 1, "address": "10.0.0.1", "floor": 1.5e300}))
    # Past every bound the reader keeps: used ports, openings, secrets of one opening.
    put("interface_sessions", "many", json.dumps({
        "port": 2, "address": "127.255.255.254", "ports": list(range(1, 1100)),
        "openings": [{"token": h("%x" % (i % 16)), "key": h("1"), "port": 2, "secrets": [h("2")] * (40 if i == 69 else 1)}
                     for i in range(70)]}, separators=(",", ":")))
    put("interface_sessions", "not_an_object", b'["port", 1]')
    put("interface_sessions", "cut", b'{"port": 43123, "openings": [{"token": "')


def instance_messages_seeds():
    # A byte that picks the kind (0 a second launch's message, 1 a deep-link payload, 2 the program's own
    # arguments with NULs between them, 3 launches kept through a relaunch), then the input.
    put("instance_messages", "second_launch", b"\x00" + json.dumps(
        {"args": ["/usr/bin/kivo", "kivo://model/org/name", "--x"], "cwd": "/home/u/r\u00e9sum\u00e9"}).encode())
    put("instance_messages", "second_launch_odd", b"\x00" + json.dumps(
        {"args": ["kivo://a b", "kivo://\u0000", "kivo://\ud83d\ude00"], "cwd": 3}).encode())
    put("instance_messages", "second_launch_no_args", b'\x00{"cwd":"/"}')
    put("instance_messages", "payload", b'\x01["kivo://model/a/b","https://example.com/x"]')
    put("instance_messages", "payload_not_urls", b'\x01["kivo://a", 3, "not a url"]')
    put("instance_messages", "own_arguments", b"\x02/usr/bin/kivo\0kivo://model/a\xff\xfe\0--headless\0kivo://ok")
    put("instance_messages", "own_arguments_blank", b"\x02kivo://a b\0KIVO://x\0kivo://\x7f")
    # 3: the launches a relaunching copy kept for the next image, each framed by its length.
    def framed(launch):
        body = json.dumps(launch).encode()
        return len(body).to_bytes(4, "little") + body
    put("instance_messages", "held_launches", b"\x03" + framed({"args": ["/usr/bin/kivo", "kivo://model/a/b"], "cwd": "/"})
        + framed({"args": [], "cwd": "/home/u"}))
    put("instance_messages", "held_launches_cut", b"\x03" + framed({"args": ["/kivo"]})[:-2])


def job_journal_seeds():
    # The worker's job journal file.
    def journal(**fields):
        record = {"network_render_id": "nr-1", "phase": "rendering", "output": "", "upload_attempts": 0,
                  "final_status": "", "message": "", "step": 0, "source_folders": []}
        record.update(fields)
        return json.dumps(record)

    put("job_journal", "rendering", journal(source_folders=["/app/network-img2img/nr-src-1"]))
    put("job_journal", "uploading", journal(phase="uploading", output="/app/outputs/a.png", upload_attempts=2))
    put("job_journal", "final", journal(phase="final", final_status="FINISHED", step=30))
    put("job_journal", "final_error", journal(phase="final", final_status="ERROR", message="stopped \u00e9"))
    put("job_journal", "fraction_counts", journal(phase="uploading", upload_attempts=1e300, step=-1e300))
    put("job_journal", "most_attempts", journal(phase="uploading", upload_attempts=2147483647))
    put("job_journal", "negative_attempts", journal(upload_attempts=-1))
    put("job_journal", "large_step", journal(step=18446744073709551615))
    put("job_journal", "unknown_phase", journal(phase="sending"))
    put("job_journal", "no_id", journal(network_render_id=""))
    put("job_journal", "wrong_types", journal(source_folders="x", output=1))


def weights_config_seeds():
    # a byte that picks the reader (0 index, 1 T5, 2 Qwen3, 3 Z-Image), then the JSON text
    weight_map = {}
    for layer in range(24):
        shard = "model-%05d-of-00003.safetensors" % (1 + layer // 9)
        for name in ("self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
                     "self_attn.o_proj.weight", "mlp.gate_proj.weight", "mlp.up_proj.weight",
                     "mlp.down_proj.weight", "input_layernorm.weight", "post_attention_layernorm.weight"):
            weight_map["model.layers.%d.%s" % (layer, name)] = shard
    put("weights_config", "index", b"\x00" + json.dumps({"metadata": {"total_size": 8044936192}, "weight_map": weight_map},
                                              indent=2).encode())
    put("weights_config", "t5_config", b"\x01" + json.dumps({
        "architectures": ["T5EncoderModel"], "d_ff": 10240, "d_kv": 64, "d_model": 4096, "dense_act_fn": "gelu_new",
        "dropout_rate": 0.1, "eos_token_id": 1, "feed_forward_proj": "gated-gelu", "initializer_factor": 1.0,
        "is_encoder_decoder": True, "is_gated_act": True, "layer_norm_epsilon": 1e-06, "model_type": "t5",
        "num_decoder_layers": 24, "num_heads": 64, "num_layers": 24, "output_past": True, "pad_token_id": 0,
        "relative_attention_max_distance": 128, "relative_attention_num_buckets": 32, "tie_word_embeddings": False,
        "torch_dtype": "float16", "transformers_version": "4.43.3", "use_cache": True, "vocab_size": 32128}, indent=2).encode())
    put("weights_config", "qwen3_config", b"\x02" + json.dumps({
        "architectures": ["Qwen3ForCausalLM"], "attention_bias": False, "attention_dropout": 0.0,
        "bos_token_id": 151643, "eos_token_id": 151645, "head_dim": 128, "hidden_act": "silu", "hidden_size": 2560,
        "initializer_range": 0.02, "intermediate_size": 9728, "max_position_embeddings": 40960,
        "max_window_layers": 36, "model_type": "qwen3", "num_attention_heads": 32, "num_hidden_layers": 36,
        "num_key_value_heads": 8, "rms_norm_eps": 1e-06, "rope_scaling": None, "rope_theta": 1000000,
        "sliding_window": None, "tie_word_embeddings": True, "torch_dtype": "bfloat16", "use_cache": True,
        "use_sliding_window": False, "vocab_size": 151936}, indent=2).encode())
    put("weights_config", "z_image_config", b"\x03" + json.dumps({
        "_class_name": "ZImageTransformer2DModel", "_diffusers_version": "0.36.0.dev0", "all_f_patch_size": [1],
        "all_patch_size": [2], "axes_dims": [32, 48, 48], "axes_lens": [1536, 512, 512], "cap_feat_dim": 2560,
        "dim": 3840, "in_channels": 16, "n_heads": 30, "n_kv_heads": 30, "n_layers": 30, "n_refiner_layers": 2,
        "norm_eps": 1e-05, "qk_norm": True, "rope_theta": 256.0, "t_scale": 1000.0}, indent=2).encode())


groups = {name[:-len("_seeds")]: f for name, f in list(globals().items()) if name.endswith("_seeds")}
for name in sys.argv[2:] or list(groups):
    groups[name]()

"""Writes the seed inputs of the fuzz targets that need no project code:
GGUF and safetensors files, MP4 files (tools/image/mp4_fixtures.py), small
tokenizer.json documents with a text, JSON texts, ComfyUI messages and hub
records. Run by hand with /usr/bin/python3 (numpy) after a format changes:
    /usr/bin/python3 fuzz/make_seeds.py fuzz/corpus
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


gguf_seeds()
safetensors_seeds()
mp4_seeds()
tokenizer_seeds()
json_seeds()
comfyui_seeds()
hub_seeds()
service_seeds()

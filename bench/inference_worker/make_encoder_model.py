"""Writes a BERT-like encoder of realistic width for the worker benchmark:
token embeddings, LAYERS pre-norm transformer layers (12 heads, GELU
feed-forward of 4x the hidden width) and the normalised first position as
"dense_vecs". Random weights: only the amount of work matters.

Run with Debian's /usr/bin/python3 (python3-onnx)."""

import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def build(layers, hidden, heads, vocab, seed):
    rng = np.random.default_rng(seed)
    inits, nodes = [], []

    def weight(name, shape, scale=0.02):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def const(name, values, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.array(values, dtype=dtype), name))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    head = hidden // heads
    const("ones", np.ones(hidden))
    const("zeros", np.zeros(hidden))
    const("axes12", [1, 2], np.int64)
    const("one", 1.0)
    const("neg_big", -10000.0)
    const("scale", 1.0 / np.sqrt(head))
    const("split_heads", [0, 0, heads, head], np.int64)
    const("join_heads", [0, 0, hidden], np.int64)
    const("half", 0.5)
    const("sqrt2", np.sqrt(2.0))
    const("first", 0, np.int64)
    const("last_axis", [-1], np.int64)

    x = node("Gather", [weight("embeddings", (vocab, hidden)), "input_ids"], "x0", axis=0)
    mask = node("Cast", ["attention_mask"], "mask_f", to=TensorProto.FLOAT)
    mask = node("Unsqueeze", [mask, "axes12"], "mask_4d")
    mask = node("Sub", ["one", mask], "mask_inv")
    mask = node("Mul", [mask, "neg_big"], "mask_add")
    for i in range(layers):
        p = f"l{i}_"

        def linear(inp, name, n_in, n_out):
            out = node("MatMul", [inp, weight(p + name + "_w", (n_in, n_out))], p + name + "_mm")
            return node("Add", [out, const(p + name + "_b", np.zeros(n_out))], p + name)

        ln1 = node("LayerNormalization", [x, "ones", "zeros"], p + "ln1", axis=-1)
        q = node("Transpose", [node("Reshape", [linear(ln1, "q", hidden, hidden), "split_heads"], p + "q4")], p + "qt",
                 perm=[0, 2, 1, 3])
        k = node("Transpose", [node("Reshape", [linear(ln1, "k", hidden, hidden), "split_heads"], p + "k4")], p + "kt",
                 perm=[0, 2, 3, 1])
        v = node("Transpose", [node("Reshape", [linear(ln1, "v", hidden, hidden), "split_heads"], p + "v4")], p + "vt",
                 perm=[0, 2, 1, 3])
        scores = node("Mul", [node("MatMul", [q, k], p + "qk"), "scale"], p + "scaled")
        probs = node("Softmax", [node("Add", [scores, mask], p + "masked")], p + "probs", axis=-1)
        ctx = node("Transpose", [node("MatMul", [probs, v], p + "ctx4")], p + "ctxt", perm=[0, 2, 1, 3])
        ctx = node("Reshape", [ctx, "join_heads"], p + "ctx")
        x = node("Add", [x, linear(ctx, "o", hidden, hidden)], p + "attn_out")
        ln2 = node("LayerNormalization", [x, "ones", "zeros"], p + "ln2", axis=-1)
        up = linear(ln2, "up", hidden, 4 * hidden)
        erf = node("Erf", [node("Div", [up, "sqrt2"], p + "scaled_up")], p + "erf")
        gelu = node("Mul", [node("Mul", [up, "half"], p + "half_up"), node("Add", [erf, "one"], p + "erf1")], p + "gelu")
        x = node("Add", [x, linear(gelu, "down", 4 * hidden, hidden)], p + "ffn_out")
    x = node("LayerNormalization", [x, "ones", "zeros"], "final_ln", axis=-1)
    cls = node("Gather", [x, "first"], "cls", axis=1)
    norm = node("Sqrt", [node("ReduceSum", [node("Mul", [cls, cls], "sq"), "last_axis"], "sumsq", keepdims=1)], "norm")
    node("Div", [cls, norm], "dense_vecs")

    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "seq"])]
    outputs = [helper.make_tensor_value_info("dense_vecs", TensorProto.FLOAT, ["batch", hidden])]
    graph = helper.make_graph(nodes, "bench_encoder", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--layers", type=int, default=6)
    parser.add_argument("--hidden", type=int, default=384)
    parser.add_argument("--heads", type=int, default=12)
    parser.add_argument("--vocab", type=int, default=8000)
    args = parser.parse_args()
    onnx.save(build(args.layers, args.hidden, args.heads, args.vocab, 7), args.out)


if __name__ == "__main__":
    main()
